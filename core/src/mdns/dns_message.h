#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The DNS message format as multicast DNS uses it: names as label lists,
// the few record types a DNS-SD responder deals in, a parser for packets
// that arrive from the network and an encoder with name compression.
namespace lumidock::mdns {

// A domain name as its labels. A label is raw bytes: DNS-SD instance labels
// may hold dots, backslashes, spaces and UTF-8.
struct DnsName {
    std::vector<std::string> labels;
    friend bool operator==(const DnsName&, const DnsName&) = default;
};

inline constexpr std::size_t max_label_size = 63;
inline constexpr std::size_t max_name_wire_size = 255;
// The largest message multicast DNS allows on the wire.
inline constexpr std::size_t max_message_size = 9000;

// Names compare without regard to ASCII case, and only ASCII case.
bool same_name(const DnsName& a, const DnsName& b);

// A backslash before every "." and "\" of the label, as DNS-SD writes
// instance names in text.
std::string escape_label(std::string_view label);
// The text form with a trailing dot ("Mein\.PC._mervanto._tcp.local.").
std::string name_to_text(const DnsName& name);

enum class LongLabels { Refuse, Shorten };
// Reads the text form (not empty): labels split at unescaped dots, "\x" stands for x and
// "\DDD" for the byte DDD. Empty labels and names longer than the wire allows
// are refused; a label over 63 bytes is refused or shortened.
std::expected<DnsName, std::string> parse_name_text(std::string_view text,
                                                    LongLabels long_labels = LongLabels::Refuse);
// Cuts a label to at most 63 bytes without splitting a UTF-8 sequence.
std::string shorten_label(std::string_view label);

inline constexpr std::uint16_t type_a = 1;
inline constexpr std::uint16_t type_ptr = 12;
inline constexpr std::uint16_t type_txt = 16;
inline constexpr std::uint16_t type_aaaa = 28;
inline constexpr std::uint16_t type_srv = 33;
inline constexpr std::uint16_t type_nsec = 47;
inline constexpr std::uint16_t type_any = 255;
inline constexpr std::uint16_t class_in = 1;
inline constexpr std::uint16_t class_any = 255;

inline constexpr std::uint16_t flag_response = 0x8000;
inline constexpr std::uint16_t flag_authoritative = 0x0400;
inline constexpr std::uint16_t flag_truncated = 0x0200;

struct AData {
    std::array<std::uint8_t, 4> address{};
    friend bool operator==(const AData&, const AData&) = default;
};
struct PtrData {
    DnsName target;
};
struct SrvData {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    DnsName target;
};
struct TxtData {
    std::vector<std::string> strings;
};
struct NsecData {
    DnsName next;
    std::vector<std::uint16_t> types;  // ascending
};
// The data of any other type, kept as it came.
struct RawData {
    std::vector<std::uint8_t> bytes;
};
using RecordData = std::variant<RawData, AData, PtrData, SrvData, TxtData, NsecData>;

// Equal data; names inside compare as same_name does.
bool same_data(const RecordData& a, const RecordData& b);

struct Question {
    DnsName name;
    std::uint16_t type = 0;
    std::uint16_t qclass = class_in;
    bool unicast_response = false;  // the top bit of the class
};

struct ResourceRecord {
    DnsName name;
    std::uint16_t type = 0;
    std::uint16_t rclass = class_in;
    bool cache_flush = false;  // the top bit of the class
    std::uint32_t ttl = 0;
    RecordData data;
};

// The data as uncompressed wire bytes; empty where it cannot be encoded.
std::vector<std::uint8_t> record_data_bytes(const RecordData& data);

// Same owner, type, class and data: the identity of a record, TTL aside.
bool same_record(const ResourceRecord& a, const ResourceRecord& b);

struct DnsMessage {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<ResourceRecord> answers;
    std::vector<ResourceRecord> authorities;
    std::vector<ResourceRecord> additionals;

    bool is_response() const { return (flags & flag_response) != 0; }
    bool is_truncated() const { return (flags & flag_truncated) != 0; }
    unsigned opcode() const { return (flags >> 11) & 0xFu; }
    unsigned rcode() const { return flags & 0xFu; }
};

// Parses a packet from the network. Every length is checked against the
// packet, compression pointers must point strictly backwards (so a pointer
// loop cannot be followed), and the data of A, PTR, SRV, TXT and NSEC
// records must fill their data length exactly; anything else is an error
// with a short reason. An NSEC record whose type bitmap is malformed is kept
// as raw data.
std::expected<DnsMessage, std::string> parse_message(std::span<const std::uint8_t> packet);

// Encodes with name compression (owner names, PTR and SRV targets). Refuses
// what would go out malformed: an empty or over-long label, a name over 255
// bytes, a TXT string over 255 bytes, a message over 9000 bytes.
std::expected<std::vector<std::uint8_t>, std::string> encode_message(const DnsMessage& message);

}  // namespace lumidock::mdns
