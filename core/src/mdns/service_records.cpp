/*
 * Turns the description of a DNS-SD service into the DNS records a responder sends, and answers
 * mDNS questions from them. A description is checked and built once by describe_service; the other
 * functions read it together with a link. addresses_on_link decides which addresses a service has
 * on that link, and where it finds none the service yields no records and no answers there. Record
 * builders in the unnamed namespace fix the type, TTL and cache-flush flag of a record, so probes,
 * announcements, goodbyes and answers agree on them. No state is kept between calls.
 */
#include "mdns/service_records.h"

#include <algorithm>

namespace lumidock::mdns {
namespace {

std::unexpected<MdnsError> fail(std::string text) { return std::unexpected(MdnsError{std::move(text)}); }

// Folds only ASCII A to Z in the label, so `lower` has to be given in lower case already; a
// capital in it would never match.
bool label_is(const std::string& label, std::string_view lower) {
    return label.size() == lower.size() &&
           std::equal(label.begin(), label.end(), lower.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

bool in_local_domain(const DnsName& name) { return !name.labels.empty() && label_is(name.labels.back(), "local"); }

bool in_subnet(const Ipv4Address& address, const LinkAddress& link) {
    for (std::size_t i = 0; i < 4; ++i)
        if ((address[i] & link.netmask[i]) != (link.address[i] & link.netmask[i])) return false;
    return true;
}

ResourceRecord make(const DnsName& name, std::uint16_t type, bool unique, std::uint32_t ttl, RecordData data) {
    ResourceRecord rr;
    rr.name = name;
    rr.type = type;
    rr.rclass = class_in;
    // Marks a record set that this host alone holds, so listeners replace what they cached for
    // that name and type.
    rr.cache_flush = unique;
    rr.ttl = ttl;
    rr.data = std::move(data);
    return rr;
}

// Not flagged as unique, since other hosts hold PTR records under the same service type and a
// cache flush would drop theirs.
ResourceRecord type_ptr_record(const ServiceDescription& s) {
    return make(s.service_type, type_ptr, false, other_record_ttl, PtrData{s.instance});
}
ResourceRecord enumeration_record(const ServiceDescription& s) {
    return make(service_enumeration_name(), type_ptr, false, other_record_ttl, PtrData{s.service_type});
}
ResourceRecord srv_record(const ServiceDescription& s) {
    return make(s.instance, type_srv, true, host_record_ttl, SrvData{0, 0, s.port, s.host});
}
ResourceRecord txt_record(const ServiceDescription& s) {
    return make(s.instance, type_txt, true, other_record_ttl, TxtData{s.txt});
}
std::vector<ResourceRecord> address_records(const ServiceDescription& s, const std::vector<Ipv4Address>& addresses) {
    std::vector<ResourceRecord> out;
    for (const auto& a : addresses) out.push_back(make(s.host, type_a, true, host_record_ttl, AData{a}));
    return out;
}
// The host has IPv4 addresses only; this says so to a querier asking for more.
ResourceRecord host_nsec_record(const ServiceDescription& s) {
    return make(s.host, type_nsec, true, host_record_ttl, NsecData{s.host, {type_a}});
}
// The listed types have to match those answer_questions serves for an instance name; a type
// missing here would be denied to queriers.
ResourceRecord instance_nsec_record(const ServiceDescription& s) {
    return make(s.instance, type_nsec, true, other_record_ttl, NsecData{s.instance, {type_txt, type_srv}});
}

void add_unique(std::vector<ResourceRecord>& records, ResourceRecord rr) {
    for (const auto& r : records)
        if (same_record(r, rr)) return;
    records.push_back(std::move(rr));
}

// Refuses '=' because the entry is stored as key=value and the first '=' ends the key. Bytes above
// 0x7E fail whether char is signed or not.
bool valid_txt_key(std::string_view key) {
    if (key.empty()) return false;
    return std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c <= 0x7E && c != '='; });
}

}  // namespace

const DnsName& service_enumeration_name() {
    static const DnsName name{{"_services", "_dns-sd", "_udp", "local"}};
    return name;
}

// Checks the parts in turn and returns the first error, so a caller gets either a complete
// description or none.
std::expected<ServiceDescription, MdnsError> describe_service(std::string_view service_type,
                                                              std::string_view instance_name,
                                                              std::string_view host_name,
                                                              std::span<const boost::asio::ip::address> addresses,
                                                              std::uint16_t port,
                                                              std::span<const TxtProperty> properties) {
    ServiceDescription s;
    auto type = parse_name_text(service_type);
    // The label count is tested first, which makes the indexing after it valid. "_http._tcp.local"
    // passes; a lone "_" as first label does not.
    if (!type || type->labels.size() < 3 || type->labels[0].size() < 2 || type->labels[0][0] != '_' ||
        !(label_is(type->labels[1], "_tcp") || label_is(type->labels[1], "_udp")) || !in_local_domain(*type))
        return fail("invalid service type " + std::string(service_type));
    s.service_type = std::move(*type);

    if (instance_name.empty()) return fail("empty instance name");
    // The whole instance name becomes one label, so a dot in it does not split it. The service
    // type's labels follow.
    s.instance.labels.push_back(shorten_label(instance_name));
    s.instance.labels.insert(s.instance.labels.end(), s.service_type.labels.begin(), s.service_type.labels.end());
    // Only reachable with a long service type; the wire limit is 255 bytes.
    if (auto check = parse_name_text(name_to_text(s.instance)); !check)
        return fail("instance name too long: " + check.error());

    auto host = parse_name_text(host_name, LongLabels::Shorten);
    if (!host || host->labels.size() < 2 || !in_local_domain(*host))
        return fail("invalid host name " + std::string(host_name));
    s.host = std::move(*host);

    s.port = port;
    for (const auto& p : properties) {
        if (!valid_txt_key(p.key)) return fail("invalid TXT key " + p.key);
        std::string entry = p.key + "=" + p.value;
        // A TXT string carries its length in one byte. The '=' counts too: a 4-byte key leaves 250
        // bytes for the value.
        if (entry.size() > 255) return fail("TXT entry longer than 255 bytes: " + p.key);
        s.txt.push_back(std::move(entry));
    }
    for (const auto& a : addresses) {
        // A single IPv6 address refuses the whole description rather than being skipped.
        if (!a.is_v4()) return fail("IPv6 address not supported: " + a.to_string());
        s.addresses.push_back(a.to_v4().to_bytes());
    }
    return s;
}

// From here on addresses_on_link takes the link's own addresses, so the service follows the link
// as these change.
void use_automatic_addresses(ServiceDescription& service) {
    service.addresses.clear();
    service.automatic_addresses = true;
}

// Configured addresses count on a link when they fall into the subnet of one of its addresses; the
// link need not hold them itself.
std::vector<Ipv4Address> addresses_on_link(const ServiceDescription& service, const Link& link) {
    std::vector<Ipv4Address> out;
    if (service.automatic_addresses) {
        for (const auto& la : link.addresses) out.push_back(la.address);
    } else {
        for (const auto& a : service.addresses)
            if (std::any_of(link.addresses.begin(), link.addresses.end(),
                            [&](const LinkAddress& la) { return in_subnet(a, la); }))
                out.push_back(a);
    }
    // std::unique removes only neighbouring duplicates, so the sort has to come first. It also
    // makes the result independent of the order of the input.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool lan_ipv4(const Ipv4Address& address) {
    if (address[0] == 127) return false;
    return !(address[0] == 169 && address[1] == 254);
}

std::vector<ResourceRecord> host_address_records(const ServiceDescription& service, const Link& link) {
    return address_records(service, addresses_on_link(service, link));
}

// Holds the records flagged as unique, including the NSEC ones, and leaves out the shared PTR
// records that announcement_records adds.
std::vector<ResourceRecord> unique_records(const ServiceDescription& service, const Link& link) {
    const auto addresses = addresses_on_link(service, link);
    if (addresses.empty()) return {};
    std::vector<ResourceRecord> out{srv_record(service), txt_record(service), instance_nsec_record(service),
                                    host_nsec_record(service)};
    for (auto& a : address_records(service, addresses)) out.push_back(std::move(a));
    return out;
}

std::vector<ResourceRecord> announcement_records(const ServiceDescription& service, const Link& link) {
    const auto addresses = addresses_on_link(service, link);
    if (addresses.empty()) return {};
    std::vector<ResourceRecord> out{type_ptr_record(service), enumeration_record(service), srv_record(service),
                                    txt_record(service)};
    for (auto& a : address_records(service, addresses)) out.push_back(std::move(a));
    return out;
}

// `staying` must not contain the leaving service itself, or its address and enumeration records
// would be kept. When one of two "_http._tcp.local" services on the same host leaves, its type
// PTR, SRV and TXT records are withdrawn, while the A and enumeration records stay.
std::vector<ResourceRecord> goodbye_records(const ServiceDescription& leaving,
                                            std::span<const ServiceDescription> staying, const Link& link) {
    std::vector<ResourceRecord> out;
    for (auto& rr : announcement_records(leaving, link)) {
        const bool still_needed = std::any_of(staying.begin(), staying.end(), [&](const ServiceDescription& s) {
            if (rr.type == type_a) return same_name(s.host, leaving.host);
            if (same_name(rr.name, service_enumeration_name())) return same_name(s.service_type, leaving.service_type);
            return false;
        });
        if (still_needed) continue;
        // TTL 0 tells listeners to drop the record.
        rr.ttl = 0;
        out.push_back(std::move(rr));
    }
    return out;
}

// Gathers the answers to all questions over all services on the link, then removes repeats and
// what the querier already knows. Records shared by several services, such as those of a common
// host, go in once through add_unique.
Answers answer_questions(std::span<const Question> questions, std::span<const ResourceRecord> known_answers,
                         std::span<const ServiceDescription> services, const Link& link) {
    Answers out;
    for (const auto& q : questions) {
        if (q.qclass != class_in && q.qclass != class_any) continue;
        const bool any = q.type == type_any;
        for (const auto& s : services) {
            const auto addresses = addresses_on_link(s, link);
            if (addresses.empty()) continue;
            if (same_name(q.name, service_enumeration_name()) && (q.type == type_ptr || any))
                add_unique(out.answers, enumeration_record(s));
            if (same_name(q.name, s.service_type) && (q.type == type_ptr || any)) {
                // The additionals carry what a browsing querier would ask for next: port, host,
                // TXT data and addresses.
                add_unique(out.answers, type_ptr_record(s));
                add_unique(out.additionals, srv_record(s));
                add_unique(out.additionals, txt_record(s));
                for (auto& a : address_records(s, addresses)) add_unique(out.additionals, std::move(a));
                add_unique(out.additionals, host_nsec_record(s));
            }
            if (same_name(q.name, s.instance)) {
                if (q.type == type_srv || any) {
                    add_unique(out.answers, srv_record(s));
                    for (auto& a : address_records(s, addresses)) add_unique(out.additionals, std::move(a));
                    add_unique(out.additionals, host_nsec_record(s));
                }
                if (q.type == type_txt || any) add_unique(out.answers, txt_record(s));
                // The name exists but has no such type, so the NSEC record says so and spares the
                // querier a wait for an answer.
                if (q.type != type_srv && q.type != type_txt && !any) add_unique(out.answers, instance_nsec_record(s));
            }
            if (same_name(q.name, s.host)) {
                if (q.type == type_a || any) {
                    for (auto& a : address_records(s, addresses)) add_unique(out.answers, std::move(a));
                    add_unique(out.additionals, host_nsec_record(s));
                } else {
                    add_unique(out.answers, host_nsec_record(s));
                }
            }
        }
    }
    // One query may ask for both SRV and A, which puts the addresses into both lists; they stay as
    // answers only.
    std::erase_if(out.additionals, [&](const ResourceRecord& rr) {
        return std::any_of(out.answers.begin(), out.answers.end(),
                           [&](const ResourceRecord& a) { return same_record(a, rr); });
    });
    suppress_known_answers(out.answers, known_answers);
    suppress_known_answers(out.additionals, known_answers);
    return out;
}

void suppress_known_answers(std::vector<ResourceRecord>& records, std::span<const ResourceRecord> known) {
    std::erase_if(records, [&](const ResourceRecord& rr) {
        return std::any_of(known.begin(), known.end(), [&](const ResourceRecord& k) {
            // A known answer counts only with at least half the TTL left: for a record of 120
            // seconds, 60 suppresses it and 59 does not. Widening to 64 bits keeps the doubling of
            // a large received TTL from wrapping round.
            return same_record(k, rr) && std::uint64_t{k.ttl} * 2 >= rr.ttl;
        });
    });
}

}  // namespace lumidock::mdns
