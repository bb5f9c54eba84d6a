#include "mdns/network_change.h"

#include <algorithm>

namespace lumidock::mdns {
namespace {

const Link* find_link(std::span<const Link> links, unsigned index) {
    for (const auto& l : links)
        if (l.index == index) return &l;
    return nullptr;
}

std::vector<Ipv4Address> all_addresses(std::span<const Link> links) {
    std::vector<Ipv4Address> out;
    for (const auto& l : links)
        for (const auto& la : l.addresses) out.push_back(la.address);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Both sorted.
std::vector<Ipv4Address> difference(const std::vector<Ipv4Address>& a, const std::vector<Ipv4Address>& b) {
    std::vector<Ipv4Address> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

// The addresses a service gives on any of the links.
std::vector<Ipv4Address> given_anywhere(const ServiceDescription& service, std::span<const Link> links) {
    std::vector<Ipv4Address> out;
    for (const auto& l : links)
        for (const auto& a : addresses_on_link(service, l)) out.push_back(a);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void follow_addresses(ServiceDescription& service, const std::vector<Ipv4Address>& gone,
                      const std::vector<Ipv4Address>& gained) {
    if (service.automatic_addresses) return;
    auto& addresses = service.addresses;
    std::erase_if(addresses, [&](const Ipv4Address& a) { return std::binary_search(gone.begin(), gone.end(), a); });
    for (const auto& a : gained)
        if (lan_ipv4(a)) addresses.push_back(a);
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
}

// Adds records to the message for a link, each once.
void add_records(std::vector<Outgoing>& out, unsigned link, std::vector<ResourceRecord> records) {
    if (records.empty()) return;
    auto it = std::find_if(out.begin(), out.end(), [&](const Outgoing& o) { return o.link == link; });
    if (it == out.end()) {
        Outgoing o;
        o.link = link;
        o.message.flags = flag_response | flag_authoritative;
        out.push_back(std::move(o));
        it = std::prev(out.end());
    }
    auto& answers = it->message.answers;
    for (auto& rr : records) {
        const auto same = std::find_if(answers.begin(), answers.end(),
                                       [&](const ResourceRecord& r) { return same_record(r, rr); });
        if (same == answers.end()) {
            answers.push_back(std::move(rr));
        } else if (rr.ttl != 0) {
            // Another service of the same host still gives the address.
            *same = std::move(rr);
        }
    }
}

ResourceRecord address_goodbye(const ServiceDescription& service, const Ipv4Address& address) {
    ResourceRecord rr;
    rr.name = service.host;
    rr.type = type_a;
    rr.rclass = class_in;
    rr.cache_flush = false;
    rr.ttl = 0;
    rr.data = AData{address};
    return rr;
}

}  // namespace

NetworkChange follow_network(std::span<const Link> before, std::span<const Link> now,
                             std::span<ServiceOnLinks> services, std::span<const unsigned> went_down) {
    NetworkChange change;
    const auto dropped = [&](unsigned index) {
        return std::find(went_down.begin(), went_down.end(), index) != went_down.end();
    };
    // The link as it was before, where it stayed up all along.
    const auto stayed = [&](const Link& l) { return dropped(l.index) ? nullptr : find_link(before, l.index); };
    for (const auto& l : now)
        if (!stayed(l)) change.joined.push_back(l);
    for (const auto& l : before)
        if (!find_link(now, l.index)) change.left.push_back(l);
    const auto addresses_before = all_addresses(before);
    const auto addresses_now = all_addresses(now);
    const auto gone = difference(addresses_before, addresses_now);
    const auto gained = difference(addresses_now, addresses_before);

    for (auto& s : services) {
        const ServiceDescription described = s.service;
        follow_addresses(s.service, gone, gained);
        for (const auto& l : change.left) {
            std::erase(s.announced, l.index);
            std::erase(s.probing, l.index);
        }
        // Addresses it gave and gives nowhere now: a cache on any link may
        // hold them, from this link or from one that went.
        const auto withdrawn = difference(given_anywhere(described, before), given_anywhere(s.service, now));
        const auto claim_on = [&](unsigned index) {
            std::erase(s.announced, index);
            if (!holds(s.probing, index)) s.probing.push_back(index);
            s.probe_again = true;
        };

        for (const auto& l : now) {
            const Link* old = stayed(l);
            const auto given = addresses_on_link(s.service, l);
            if (old == nullptr) {
                std::erase(s.announced, l.index);
                std::erase(s.probing, l.index);
                if (!given.empty()) claim_on(l.index);
                continue;
            }
            const auto given_before = addresses_on_link(described, *old);
            const bool new_address = !difference(given, given_before).empty();
            if (!holds(s.announced, l.index) || given_before.empty()) {
                // Nothing of it went out here: its names are claimed first.
                // A round under way goes on unless there is more to claim;
                // a link left out of the last round (it had no address to
                // send from at the time) is claimed now.
                std::erase(s.announced, l.index);
                const bool probing = holds(s.probing, l.index);
                if (!given.empty() && (!probing || given_before.empty() || new_address)) claim_on(l.index);
                continue;
            }
            if (given.empty()) {
                add_records(change.goodbyes, l.index, goodbye_records(described, {}, *old));
                std::erase(s.announced, l.index);
                continue;
            }
            std::vector<ResourceRecord> update;
            auto stale = difference(given_before, given);
            for (const auto& a : withdrawn) stale.push_back(a);
            std::sort(stale.begin(), stale.end());
            stale.erase(std::unique(stale.begin(), stale.end()), stale.end());
            // Whatever the link's subnet: the address may have reached the
            // caches here from another link.
            for (const auto& a : stale) update.push_back(address_goodbye(described, a));
            if (new_address) {
                // Announced whole once its names are claimed again.
                claim_on(l.index);
            } else if (!stale.empty()) {
                for (auto& rr : host_address_records(s.service, l)) update.push_back(std::move(rr));
            }
            add_records(change.address_updates, l.index, std::move(update));
        }
    }
    return change;
}

bool holds(const std::vector<unsigned>& links, unsigned index) {
    return std::find(links.begin(), links.end(), index) != links.end();
}

}  // namespace lumidock::mdns
