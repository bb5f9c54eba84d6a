#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "mdns/dns_message.h"

// DNS-SD on top of the message codec: a described service, the records it
// stands for on one network link, and the answers to a query. No sockets and
// no clock here, so that every rule can be checked with plain values.
namespace lumidock::mdns {

// A responder failure; the text is shown as it is.
struct MdnsError {
    std::string text;
};

struct TxtProperty {
    std::string key;
    std::string value;
};

using Ipv4Address = std::array<std::uint8_t, 4>;

// A service as the responder announces it. Made by describe_service, which
// checks every part, so that a description can always be put on the wire.
struct ServiceDescription {
    DnsName service_type;  // "_mervanto._tcp.local."
    DnsName instance;      // the instance label, then the service type
    DnsName host;          // "mervanto-pc.local."
    std::uint16_t port = 0;
    std::vector<std::string> txt;  // "key=value" strings
    std::vector<Ipv4Address> addresses;
    bool automatic_addresses = false;

    // The escaped text of the instance name: the key to unregister by.
    std::string fullname() const { return name_to_text(instance); }
};

// The instance name may be any text: a label over 63 bytes is shortened at a
// UTF-8 character boundary, and so is an over-long label of the host name.
// Fails on an unusable type, host or TXT property, or an IPv6 address (this
// responder speaks IPv4 only).
std::expected<ServiceDescription, MdnsError> describe_service(std::string_view service_type,
                                                              std::string_view instance_name,
                                                              std::string_view host_name,
                                                              std::span<const boost::asio::ip::address> addresses,
                                                              std::uint16_t port,
                                                              std::span<const TxtProperty> properties);
// Drops the described addresses: each link then gives its own.
void use_automatic_addresses(ServiceDescription& service);

// An address by which phones on a local network reach this host: IPv4
// outside 127.0.0.0/8 (loopback) and 169.254.0.0/16 (link-local).
bool lan_ipv4(const Ipv4Address& address);

// The meta-query name that lists the service types of a network.
const DnsName& service_enumeration_name();

struct LinkAddress {
    Ipv4Address address{};
    Ipv4Address netmask{};
};
// One network interface that the responder works on.
struct Link {
    unsigned index = 0;
    std::string name;
    std::vector<LinkAddress> addresses;
};

// The host addresses to give on a link: in automatic mode the link's own,
// otherwise those described ones that lie in a subnet of the link. A service
// with none on a link is neither announced nor answered there.
std::vector<Ipv4Address> addresses_on_link(const ServiceDescription& service, const Link& link);

inline constexpr std::uint32_t host_record_ttl = 120;
inline constexpr std::uint32_t other_record_ttl = 4500;

// The unsolicited announcement of a service on a link.
std::vector<ResourceRecord> announcement_records(const ServiceDescription& service, const Link& link);
// The records of the host's addresses on a link, with the cache-flush bit.
std::vector<ResourceRecord> host_address_records(const ServiceDescription& service, const Link& link);
// Every record the service gives on a link under its unique names: SRV and
// TXT of the instance, the host's addresses, and the NSEC records that deny
// other types of either.
std::vector<ResourceRecord> unique_records(const ServiceDescription& service, const Link& link);
// The same records with TTL 0, less those that services still registered
// go on answering for (their host's addresses, their type's enumeration).
std::vector<ResourceRecord> goodbye_records(const ServiceDescription& leaving,
                                            std::span<const ServiceDescription> staying, const Link& link);

struct Answers {
    std::vector<ResourceRecord> answers;
    std::vector<ResourceRecord> additionals;
    bool empty() const { return answers.empty() && additionals.empty(); }
};

// What this host answers to the questions of one query received on a link,
// with what DNS-SD adds (SRV, TXT and addresses after a PTR, addresses after
// an SRV), negative answers for types it does not have, and the known answers
// of the query left out.
Answers answer_questions(std::span<const Question> questions, std::span<const ResourceRecord> known_answers,
                         std::span<const ServiceDescription> services, const Link& link);

// Drops every record that a known answer repeats with at least half of the
// record's lifetime left.
void suppress_known_answers(std::vector<ResourceRecord>& records, std::span<const ResourceRecord> known);

}  // namespace lumidock::mdns
