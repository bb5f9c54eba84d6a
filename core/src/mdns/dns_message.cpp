/*
 * Converts DNS messages between wire bytes and structures, and names between label lists and
 * escaped text. Reading moves one cursor through the packet: header, questions, then the three
 * record sections, stopping with a reason at the first malformed piece. Writing appends to one
 * buffer and remembers where each name suffix went, so later names can point back to it; those
 * offsets count from the start of the buffer, which therefore has to begin with the message
 * header. The comparison functions ignore ASCII case in names, and the size limits for labels and
 * names are checked in both directions.
 */
#include "mdns/dns_message.h"

#include <algorithm>
#include <unordered_map>

namespace lumidock::mdns {
namespace {

// Independent of the locale and limited to A to Z. Bytes of multi-byte UTF-8 characters pass
// unchanged, so "Ü" and "ü" stay different names.
char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_label(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower_char(x) == ascii_lower_char(y); });
}

// One length byte per label plus the closing zero byte: "_http._tcp.local." takes 6 + 5 + 6 + 1 =
// 18 bytes, the root name 1.
std::size_t wire_size(const DnsName& name) {
    std::size_t size = 1;
    for (const auto& label : name.labels) size += 1 + label.size();
    return size;
}

// Returning the bare unexpected lets one helper serve functions with different expected value
// types.
std::unexpected<std::string> fail(std::string reason) { return std::unexpected(std::move(reason)); }

// ---- reading -------------------------------------------------------------

class Reader {
public:
    // The packet is viewed, not copied, so it has to outlive the reader. What the reader returns
    // is copied out of it.
    explicit Reader(std::span<const std::uint8_t> packet) : packet_(packet) {}

    std::size_t position() const { return pos_; }
    // Takes the position unchecked. It must not lie beyond the packet's end, or the subtraction in
    // has() would wrap around.
    void seek(std::size_t pos) { pos_ = pos; }
    // Compares with the bytes left instead of adding to the position, so a large n cannot
    // overflow. Relies on pos_ not exceeding the packet size.
    bool has(std::size_t n) const { return n <= packet_.size() - pos_; }

    // As with the other fixed-size reads, a failure leaves both the cursor and the output as they
    // were.
    bool u8(std::uint8_t& out) {
        if (!has(1)) return false;
        out = packet_[pos_++];
        return true;
    }
    // Network byte order, high byte first: 0x01 0x2C reads as 300.
    bool u16(std::uint16_t& out) {
        if (!has(2)) return false;
        out = static_cast<std::uint16_t>(packet_[pos_] << 8 | packet_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool u32(std::uint32_t& out) {
        if (!has(4)) return false;
        // Each byte is widened before the shift; as a plain int, a high byte of 0x80 or more would
        // be shifted into the sign bit.
        out = std::uint32_t{packet_[pos_]} << 24 | std::uint32_t{packet_[pos_ + 1]} << 16 |
              std::uint32_t{packet_[pos_ + 2]} << 8 | std::uint32_t{packet_[pos_ + 3]};
        pos_ += 4;
        return true;
    }
    bool bytes(std::size_t n, std::string& out) {
        if (!has(n)) return false;
        out.assign(reinterpret_cast<const char*>(packet_.data() + pos_), n);
        pos_ += n;
        return true;
    }

    // A pointer must point below the start of every label run read so far for
    // this name; offsets then fall with each jump, which ends every chain.
    std::expected<DnsName, std::string> name() {
        DnsName out;
        // `at` follows the pointers, while pos_ moves once, to just behind the first pointer or
        // the closing zero. The field after the name is read from there, however far the name
        // itself jumped.
        std::size_t at = pos_;
        std::size_t lowest = pos_;
        bool jumped = false;
        // Counts the name as expanded, starting with its closing zero, so the 255-byte limit also
        // holds for a name assembled from several places.
        std::size_t size = 1;
        for (;;) {
            if (at >= packet_.size()) return fail("name runs past the end of the packet");
            const std::uint8_t len = packet_[at];
            if ((len & 0xC0) == 0xC0) {
                if (at + 1 >= packet_.size()) return fail("compression pointer cut off");
                // The low 14 bits are an offset from the start of the packet: 0xC0 0x0C points to
                // byte 12, right behind the header.
                const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | packet_[at + 1];
                // With a name read at 40 that points to 12, the next pointer has to aim below 12;
                // one back to 12 would repeat the same labels and is refused.
                if (target >= lowest) return fail("compression pointer does not point backwards");
                if (!jumped) pos_ = at + 2;
                jumped = true;
                lowest = target;
                at = target;
                continue;
            }
            if ((len & 0xC0) != 0) return fail("unsupported label type");
            if (len == 0) {
                // After a jump the cursor already stands behind the first pointer and must stay
                // there.
                if (!jumped) pos_ = at + 1;
                return out;
            }
            if (packet_.size() - at - 1 < len) return fail("label runs past the end of the packet");
            size += 1 + std::size_t{len};
            if (size > max_name_wire_size) return fail("name longer than 255 bytes");
            out.labels.emplace_back(reinterpret_cast<const char*>(packet_.data() + at + 1), len);
            at += 1 + std::size_t{len};
        }
    }

private:
    std::span<const std::uint8_t> packet_;
    std::size_t pos_ = 0;
};

// Expects the cursor at the start of the data and `end` within the packet, which read_record has
// checked. That is why results of the fixed-size reads are ignored once the length is known to
// suffice. Whether the data was used up exactly is left to the caller.
std::expected<RecordData, std::string> read_data(Reader& in, std::uint16_t type, std::size_t end) {
    // A compressed name may take its labels from outside the record, but its own bytes have to end
    // within it. The check also keeps later `end - position` subtractions from wrapping.
    auto name_within = [&]() -> std::expected<DnsName, std::string> {
        auto n = in.name();
        if (n && in.position() > end) return fail("name runs past the record data");
        return n;
    };
    switch (type) {
        case type_a: {
            if (end - in.position() != 4) return fail("A record data is not 4 bytes");
            AData a;
            for (auto& b : a.address) in.u8(b);
            return a;
        }
        case type_ptr: {
            auto target = name_within();
            if (!target) return std::unexpected(target.error());
            return PtrData{std::move(*target)};
        }
        case type_srv: {
            SrvData srv;
            if (end - in.position() < 6) return fail("SRV record data too short");
            in.u16(srv.priority);
            in.u16(srv.weight);
            in.u16(srv.port);
            auto target = name_within();
            if (!target) return std::unexpected(target.error());
            srv.target = std::move(*target);
            return srv;
        }
        case type_txt: {
            TxtData txt;
            // Empty data gives an empty list; a single zero byte gives one empty string. same_data
            // treats the two as equal.
            while (in.position() < end) {
                std::uint8_t len = 0;
                in.u8(len);
                if (end - in.position() < len) return fail("TXT string runs past the record data");
                txt.strings.emplace_back();
                in.bytes(len, txt.strings.back());
            }
            return txt;
        }
        case type_nsec: {
            NsecData nsec;
            auto next = name_within();
            if (!next) return std::unexpected(next.error());
            nsec.next = std::move(*next);
            const std::size_t bitmap_start = in.position();
            // Some responders write a malformed type bitmap (python-zeroconf
            // puts its length behind an empty window). The record only says
            // which types a name lacks; it is kept as raw bytes, so that the
            // answers beside it still count. The next name goes in written
            // out: a compression pointer means nothing outside this packet.
            const auto kept_raw = [&]() -> RecordData {
                // Types collected before the malformed part are dropped with `nsec`, and the
                // bitmap is copied again from its first byte, so no half-decoded list remains.
                RawData raw{record_data_bytes(PtrData{nsec.next})};
                in.seek(bitmap_start);
                std::string bitmap;
                in.bytes(end - bitmap_start, bitmap);
                raw.bytes.insert(raw.bytes.end(), bitmap.begin(), bitmap.end());
                return raw;
            };
            while (in.position() < end) {
                std::uint8_t window = 0, len = 0;
                in.u8(window);
                if (in.position() >= end || !in.u8(len)) return kept_raw();
                // A window covers 256 types, one bit each, so its bitmap has at most 32 bytes.
                if (len == 0 || len > 32 || end - in.position() < len) return kept_raw();
                for (unsigned i = 0; i < len; ++i) {
                    std::uint8_t bits = 0;
                    in.u8(bits);
                    // The highest bit stands for the lowest type: 0x40 in byte 4 of window 0 is 0
                    // + 32 + 1 = 33, SRV.
                    for (unsigned bit = 0; bit < 8; ++bit)
                        if ((bits & (0x80u >> bit)) != 0)
                            nsec.types.push_back(static_cast<std::uint16_t>(window * 256u + i * 8u + bit));
                }
            }
            // Windows may repeat or come out of order; keep one sorted list.
            std::sort(nsec.types.begin(), nsec.types.end());
            nsec.types.erase(std::unique(nsec.types.begin(), nsec.types.end()), nsec.types.end());
            return nsec;
        }
        // Other types are kept byte for byte. A compression pointer inside such data is not
        // recognised or expanded.
        default: {
            RawData raw;
            std::string bytes;
            in.bytes(end - in.position(), bytes);
            raw.bytes.assign(bytes.begin(), bytes.end());
            return raw;
        }
    }
}

std::expected<ResourceRecord, std::string> read_record(Reader& in) {
    ResourceRecord rr;
    auto name = in.name();
    if (!name) return std::unexpected(name.error());
    rr.name = std::move(*name);
    std::uint16_t rclass = 0, length = 0;
    if (!in.u16(rr.type) || !in.u16(rclass) || !in.u32(rr.ttl) || !in.u16(length))
        return fail("record header cut off");
    // mDNS uses the top bit of the class as the cache-flush flag: 0x8001 is class 1 with the flag
    // set.
    rr.cache_flush = (rclass & 0x8000) != 0;
    rr.rclass = rclass & 0x7FFF;
    if (!in.has(length)) return fail("record data runs past the end of the packet");
    const std::size_t end = in.position() + length;
    auto data = read_data(in, rr.type, end);
    if (!data) return std::unexpected(data.error());
    // Catches bytes left behind a name in PTR or SRV data. Accepting them would put the next
    // record's start in doubt.
    if (in.position() != end) return fail("record data longer than its content");
    rr.data = std::move(*data);
    return rr;
}

// ---- writing -------------------------------------------------------------

class Writer {
public:
    // Public so that a finished message can be moved out instead of copied.
    std::vector<std::uint8_t> out;

    void u8(std::uint8_t v) { out.push_back(v); }
    void u16(std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void put(std::string_view bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

    // Writes labels until the remaining suffix is one already in the buffer, then a pointer to it.
    // With "a.local" written at 12, its "local" starts at 14, so "b.local" becomes the label "b"
    // and 0xC00E. The limits are checked before the first byte goes out, so a refused name leaves
    // the buffer unchanged.
    std::expected<void, std::string> name(const DnsName& name, bool compress) {
        for (const auto& label : name.labels) {
            if (label.empty()) return fail("empty label");
            if (label.size() > max_label_size) return fail("label longer than 63 bytes");
        }
        if (wire_size(name) > max_name_wire_size) return fail("name longer than 255 bytes");
        // Suffix keys from the last label forwards, case folded, each label
        // behind its length so that no two suffixes share a key.
        std::vector<std::string> keys(name.labels.size());
        std::string key;
        // For "a.local", keys[1] is 5 and "local", and keys[0] is 1, "a", 5, "local", with the
        // numbers as single bytes. Building from the end lets each key extend the one before.
        for (std::size_t i = name.labels.size(); i-- > 0;) {
            std::string label(1, static_cast<char>(name.labels[i].size()));
            for (char c : name.labels[i]) label += ascii_lower_char(c);
            key = label + key;
            keys[i] = key;
        }
        for (std::size_t i = 0; i < name.labels.size(); ++i) {
            if (compress) {
                if (auto it = offsets_.find(keys[i]); it != offsets_.end()) {
                    // The pointer stands for the whole rest of the name, so no closing zero
                    // follows.
                    u16(static_cast<std::uint16_t>(0xC000 | it->second));
                    return {};
                }
            }
            // A pointer holds 14 bits, so suffixes at 0x4000 or later are not remembered. emplace
            // keeps the earliest offset of a repeated suffix. Names written without compression
            // are remembered as well and can serve as targets.
            if (out.size() < 0x4000) offsets_.emplace(keys[i], static_cast<std::uint16_t>(out.size()));
            u8(static_cast<std::uint8_t>(name.labels[i].size()));
            put(name.labels[i]);
        }
        u8(0);
        return {};
    }

    // Writes the data without its length field, which record() fills in. This lets
    // record_data_bytes use it alone.
    std::expected<void, std::string> data(const RecordData& data) {
        return std::visit(
            [&](const auto& d) -> std::expected<void, std::string> {
                using T = std::decay_t<decltype(d)>;
                if constexpr (std::is_same_v<T, RawData>) {
                    out.insert(out.end(), d.bytes.begin(), d.bytes.end());
                } else if constexpr (std::is_same_v<T, AData>) {
                    out.insert(out.end(), d.address.begin(), d.address.end());
                } else if constexpr (std::is_same_v<T, PtrData>) {
                    return name(d.target, true);
                } else if constexpr (std::is_same_v<T, SrvData>) {
                    u16(d.priority);
                    u16(d.weight);
                    u16(d.port);
                    return name(d.target, true);
                } else if constexpr (std::is_same_v<T, TxtData>) {
                    // An empty TXT record still holds one (empty) string.
                    if (d.strings.empty()) u8(0);
                    for (const auto& s : d.strings) {
                        // The length goes into a single byte; a longer string would be written
                        // with a wrong length.
                        if (s.size() > 255) return fail("TXT string longer than 255 bytes");
                        u8(static_cast<std::uint8_t>(s.size()));
                        put(s);
                    }
                } else if constexpr (std::is_same_v<T, NsecData>) {
                    // The next-name field is written uncompressed, as NSEC asks.
                    if (auto r = name(d.next, false); !r) return r;
                    // Works on a sorted copy without duplicates, because the loop below needs the
                    // types of one window side by side and the highest one last.
                    std::vector<std::uint16_t> types = d.types;
                    std::sort(types.begin(), types.end());
                    types.erase(std::unique(types.begin(), types.end()), types.end());
                    std::size_t i = 0;
                    while (i < types.size()) {
                        const unsigned window = types[i] >> 8;
                        // Types 1 and 28 share window 0: type 1 sets 0x40 in byte 0, type 28 sets
                        // 0x08 in byte 3. `used` ends at 4, so 00 04 40 00 00 08 is written and
                        // the empty bytes behind are left out.
                        std::array<std::uint8_t, 32> bits{};
                        unsigned used = 0;
                        for (; i < types.size() && (types[i] >> 8) == window; ++i) {
                            const unsigned low = types[i] & 0xFFu;
                            bits[low / 8] |= static_cast<std::uint8_t>(0x80u >> (low % 8));
                            used = low / 8 + 1;
                        }
                        u8(static_cast<std::uint8_t>(window));
                        u8(static_cast<std::uint8_t>(used));
                        out.insert(out.end(), bits.begin(), bits.begin() + used);
                    }
                }
                return {};
            },
            data);
    }

    std::expected<void, std::string> record(const ResourceRecord& rr) {
        if (auto r = name(rr.name, true); !r) return r;
        u16(rr.type);
        u16(static_cast<std::uint16_t>((rr.rclass & 0x7FFF) | (rr.cache_flush ? 0x8000 : 0)));
        u32(rr.ttl);
        const std::size_t length_at = out.size();
        // Compression makes the data's size unknown beforehand, so two zero bytes hold the place
        // and are overwritten once the data is written.
        u16(0);
        if (auto r = data(rr.data); !r) return r;
        // The 2 takes the length field itself out of the count.
        const std::size_t length = out.size() - length_at - 2;
        if (length > 0xFFFF) return fail("record data too long");
        out[length_at] = static_cast<std::uint8_t>(length >> 8);
        out[length_at + 1] = static_cast<std::uint8_t>(length);
        return {};
    }

private:
    std::unordered_map<std::string, std::uint16_t> offsets_;
};

}  // namespace

// Compares label by label, so a dot inside a label is not confused with a separator, as it could
// be in unescaped text.
bool same_name(const DnsName& a, const DnsName& b) {
    return a.labels.size() == b.labels.size() &&
           std::equal(a.labels.begin(), a.labels.end(), b.labels.begin(),
                      [](const std::string& x, const std::string& y) { return same_label(x, y); });
}

// Makes "Room 2.1" into "Room 2\.1", which parse_name_text reads back as one label. Other bytes,
// including spaces and UTF-8, stay as they are.
std::string escape_label(std::string_view label) {
    std::string out;
    out.reserve(label.size());
    for (char c : label) {
        if (c == '.' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string name_to_text(const DnsName& name) {
    if (name.labels.empty()) return ".";
    std::string out;
    for (const auto& label : name.labels) {
        out += escape_label(label);
        out += '.';
    }
    return out;
}

std::string shorten_label(std::string_view label) {
    if (label.size() <= max_label_size) return std::string(label);
    std::size_t cut = max_label_size;
    // Step back over continuation bytes to the start of the cut sequence.
    while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) --cut;
    return std::string(label.substr(0, cut));
}

// The final dot is optional: "a.local" and "a.local." give the same labels. A leading dot or two
// dots in a row are refused as an empty label. LongLabels decides whether an overlong label is an
// error or is shortened.
std::expected<DnsName, std::string> parse_name_text(std::string_view text, LongLabels long_labels) {
    if (text.empty()) return fail("empty name");
    DnsName name;
    std::string label;
    bool label_started = false;
    auto finish_label = [&]() -> std::expected<void, std::string> {
        if (label.empty()) return fail("empty label in name");
        // Measured after unescaping, so the backslashes and digits of an escape do not count
        // towards the 63 bytes.
        if (label.size() > max_label_size) {
            if (long_labels == LongLabels::Refuse) return fail("label longer than 63 bytes");
            label = shorten_label(label);
        }
        name.labels.push_back(std::move(label));
        // A moved-from string has unspecified content, so it is cleared before the next label is
        // collected.
        label.clear();
        label_started = false;
        return {};
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            if (i + 1 >= text.size()) return fail("name ends in a backslash");
            const auto is_digit = [](char d) { return d >= '0' && d <= '9'; };
            // Three digits form one decimal byte: "\046" is a dot within the label. With fewer
            // digits the backslash just makes the next character literal, so "\4x" gives "4x".
            if (i + 3 < text.size() && is_digit(text[i + 1]) && is_digit(text[i + 2]) && is_digit(text[i + 3])) {
                const int value = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
                if (value > 255) return fail("escaped byte above 255");
                label += static_cast<char>(value);
                i += 3;
            } else {
                label += text[++i];
            }
            label_started = true;
        } else if (c == '.') {
            if (auto r = finish_label(); !r) return std::unexpected(r.error());
        } else {
            label += c;
            label_started = true;
        }
    }
    // Collects a last label that no dot follows. After a final dot nothing has been started, so no
    // empty label is reported.
    if (label_started)
        if (auto r = finish_label(); !r) return std::unexpected(r.error());
    // Applies after any shortening, so a name of many labels can still be refused under either
    // LongLabels choice.
    if (wire_size(name) > max_name_wire_size) return fail("name longer than 255 bytes");
    return name;
}

bool same_data(const RecordData& a, const RecordData& b) {
    // Ensures that std::get below finds the same alternative in `b` and cannot throw. It also
    // means that NSEC data kept raw does not equal decoded NSEC data.
    if (a.index() != b.index()) return false;
    return std::visit(
        [&](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            const auto& y = std::get<T>(b);
            if constexpr (std::is_same_v<T, RawData>) return x.bytes == y.bytes;
            else if constexpr (std::is_same_v<T, AData>) return x == y;
            else if constexpr (std::is_same_v<T, PtrData>) return same_name(x.target, y.target);
            else if constexpr (std::is_same_v<T, SrvData>)
                return x.priority == y.priority && x.weight == y.weight && x.port == y.port &&
                       same_name(x.target, y.target);
            else if constexpr (std::is_same_v<T, TxtData>) {
                // An empty TXT record and one holding a single empty string are
                // the same on the wire.
                const auto normal = [](const std::vector<std::string>& s) {
                    return s.empty() ? std::vector<std::string>{std::string()} : s;
                };
                return normal(x.strings) == normal(y.strings);
            } else
                return same_name(x.next, y.next) && x.types == y.types;
        },
        a);
}

std::vector<std::uint8_t> record_data_bytes(const RecordData& data) {
    // A writer of its own holds no earlier name to point back to, so nothing
    // in the data is compressed.
    Writer out;
    // Data that cannot be encoded, such as a TXT string above 255 bytes, gives an empty vector,
    // without a reason.
    if (!out.data(data)) return {};
    return std::move(out.out);
}

// The TTL and the cache-flush flag are left out, so a goodbye with TTL 0 still matches the record
// it withdraws.
bool same_record(const ResourceRecord& a, const ResourceRecord& b) {
    return a.type == b.type && a.rclass == b.rclass && same_name(a.name, b.name) && same_data(a.data, b.data);
}

// The entry counts come from the packet itself and no memory is reserved by them; a count higher
// than the content ends in an error at the first missing entry. Bytes behind the last counted
// record are ignored.
std::expected<DnsMessage, std::string> parse_message(std::span<const std::uint8_t> packet) {
    Reader in(packet);
    DnsMessage m;
    std::uint16_t counts[4] = {};
    if (!in.u16(m.id) || !in.u16(m.flags)) return fail("header cut off");
    for (auto& c : counts)
        if (!in.u16(c)) return fail("header cut off");
    for (unsigned i = 0; i < counts[0]; ++i) {
        Question q;
        auto name = in.name();
        if (!name) return std::unexpected(name.error());
        q.name = std::move(*name);
        std::uint16_t qclass = 0;
        if (!in.u16(q.type) || !in.u16(qclass)) return fail("question cut off");
        // In a question, mDNS uses the top class bit to ask for a unicast answer, so it is split
        // off before the class is stored.
        q.unicast_response = (qclass & 0x8000) != 0;
        q.qclass = qclass & 0x7FFF;
        m.questions.push_back(std::move(q));
    }
    // This is the order of the sections on the wire and of counts[1] to counts[3].
    std::vector<ResourceRecord>* sections[] = {&m.answers, &m.authorities, &m.additionals};
    for (int s = 0; s < 3; ++s) {
        for (unsigned i = 0; i < counts[s + 1]; ++i) {
            auto rr = read_record(in);
            if (!rr) return std::unexpected(rr.error());
            sections[s]->push_back(std::move(*rr));
        }
    }
    return m;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_message(const DnsMessage& m) {
    // Each count has 16 bits in the header; checking first keeps the casts below from cutting one
    // off.
    if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
        m.additionals.size() > 0xFFFF)
        return fail("too many entries");
    // One writer serves the whole message, so a record can point to names in the questions and in
    // earlier records.
    Writer out;
    out.u16(m.id);
    out.u16(m.flags);
    out.u16(static_cast<std::uint16_t>(m.questions.size()));
    out.u16(static_cast<std::uint16_t>(m.answers.size()));
    out.u16(static_cast<std::uint16_t>(m.authorities.size()));
    out.u16(static_cast<std::uint16_t>(m.additionals.size()));
    for (const auto& q : m.questions) {
        if (auto r = out.name(q.name, true); !r) return std::unexpected(r.error());
        out.u16(q.type);
        out.u16(static_cast<std::uint16_t>((q.qclass & 0x7FFF) | (q.unicast_response ? 0x8000 : 0)));
    }
    // Has to follow the order of the counts written above, since the sections carry no marker of
    // their own.
    for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
        for (const auto& rr : *section)
            if (auto r = out.record(rr); !r) return std::unexpected(r.error());
    // Checked on the finished bytes, as the size depends on how much compression saved.
    if (out.out.size() > max_message_size) return fail("message larger than 9000 bytes");
    return std::move(out.out);
}

}  // namespace lumidock::mdns
