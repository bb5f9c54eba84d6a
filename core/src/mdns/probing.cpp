/*
 * Keeps the probe schedule for a service's names and works out which records to propose and which
 * heard records speak against them. NameClaim never reads a clock: the caller passes the time in,
 * calls advance at each deadline and reports each probe sent through probed, since responses count
 * only on links recorded there. The free functions keep no state. They build the probe, settle
 * simultaneous probes, find disputed names and supply numbered labels and goodbyes for a rename.
 * Both tiebreaks and probes start from claimed_records, so what is compared is what was proposed.
 */
#include "mdns/probing.h"

#include <algorithm>

namespace lumidock::mdns {

NameClaim::NameClaim(ProbeClock::time_point now, ProbeClock::duration delay) : deadline_(now + delay) {}

// With the first deadline at t, calls at t, t+250 and t+500 ms return Probe, and the fourth at
// t+750 ms returns Announce. The last probe thus gets a full interval for objections too.
NameClaim::Step NameClaim::advance(ProbeClock::time_point now) {
    if (sent_ == probe_count) {
        probing_ = false;
        return Step::Announce;
    }
    ++sent_;
    deadline_ = now + probe_interval;
    return Step::Probe;
}

void NameClaim::end_slowdown_when_quiet(ProbeClock::time_point now) {
    // The emptiness check must come before back(), which is undefined on an empty deque.
    if (slowed_ && !recent_conflicts_.empty() && now - recent_conflicts_.back() >= conflict_window) slowed_ = false;
}

ProbeClock::duration NameClaim::paced(ProbeClock::duration delay) const {
    // Only the wait before a round's first probe is stretched: a 100 ms delay becomes 5 s, while
    // the probes within the round stay 250 ms apart.
    return slowed_ ? std::max<ProbeClock::duration>(delay, slowed_probe_delay) : delay;
}

void NameClaim::conflict(ProbeClock::time_point now, ProbeClock::duration delay) {
    // Must run before this conflict is recorded, or the newest entry would be now and the quiet
    // time would measure zero.
    end_slowdown_when_quiet(now);
    recent_conflicts_.push_back(now);
    while (now - recent_conflicts_.front() >= conflict_window) recent_conflicts_.pop_front();
    // Set before paced is called below, so the fifteenth conflict in the window already waits the
    // long delay itself.
    if (std::ssize(recent_conflicts_) >= conflicts_before_slowing) slowed_ = true;
    probing_ = true;
    sent_ = 0;
    // Responses on a link are ignored again until probed reports the new round's first probe
    // there.
    probed_links_.clear();
    deadline_ = now + paced(delay);
}

void NameClaim::restart(ProbeClock::time_point now, ProbeClock::duration delay) {
    end_slowdown_when_quiet(now);
    probing_ = true;
    sent_ = 0;
    probed_links_.clear();
    deadline_ = now + paced(delay);
}

void NameClaim::probed(unsigned link) {
    if (std::find(probed_links_.begin(), probed_links_.end(), link) == probed_links_.end())
        probed_links_.push_back(link);
}

bool NameClaim::hears_conflicts_on(unsigned link) const {
    return std::find(probed_links_.begin(), probed_links_.end(), link) != probed_links_.end();
}

// Unlike conflict, this keeps the probed links, so a response heard during the wait still counts
// against the names. It records no conflict and bypasses paced.
void NameClaim::lost_tiebreak(ProbeClock::time_point now) {
    probing_ = true;
    sent_ = 0;
    deadline_ = now + tiebreak_delay;
}

std::strong_ordering tiebreak_order(const ResourceRecord& a, const ResourceRecord& b) {
    if (auto c = (a.rclass & 0x7FFF) <=> (b.rclass & 0x7FFF); c != 0) return c;
    if (auto c = a.type <=> b.type; c != 0) return c;
    const auto x = record_data_bytes(a.data);
    const auto y = record_data_bytes(b.data);
    // Unsigned bytes, and a shorter run of equal bytes before a longer one.
    return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
}

std::strong_ordering compare_proposals(std::vector<ResourceRecord> ours, std::vector<ResourceRecord> theirs) {
    const auto before = [](const ResourceRecord& a, const ResourceRecord& b) { return tiebreak_order(a, b) < 0; };
    std::sort(ours.begin(), ours.end(), before);
    std::sort(theirs.begin(), theirs.end(), before);
    // After sorting, the first unequal pair decides: an A record (type 1) against a TXT record
    // (type 16) of the same class makes the A side the earlier, whatever the data.
    return std::lexicographical_compare_three_way(ours.begin(), ours.end(), theirs.begin(), theirs.end(),
                                                  tiebreak_order);
}

namespace {

std::string numbered_label(std::string_view name, unsigned number, std::string_view before, std::string_view after) {
    if (number <= 1) return shorten_label(name);
    const std::string suffix = std::string(before) + std::to_string(number) + std::string(after);
    std::string base = shorten_label(name);
    if (base.size() + suffix.size() > max_label_size) {
        // Cut at a character boundary: step back over continuation bytes.
        std::size_t cut = max_label_size - suffix.size();
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
        base.resize(cut);
    }
    return base + suffix;
}

bool instance_type(std::uint16_t type) { return type == type_srv || type == type_txt; }
bool host_type(std::uint16_t type) { return type == type_a || type == type_aaaa; }

}  // namespace

std::string numbered_instance_label(std::string_view name, unsigned number) {
    return numbered_label(name, number, " (", ")");
}

std::string numbered_host_label(std::string_view label, unsigned number) {
    return numbered_label(label, number, "-", "");
}

std::vector<ResourceRecord> claimed_records(const ServiceDescription& service, const Link& link) {
    std::vector<ResourceRecord> out;
    // The cache-flush bit marks the records that are unique to this service, so it serves as the
    // filter for what to claim.
    for (auto& rr : announcement_records(service, link))
        if (rr.cache_flush) out.push_back(std::move(rr));
    return out;
}

DnsMessage probe_message(const ServiceDescription& service, const Link& link) {
    DnsMessage m;
    m.authorities = claimed_records(service, link);
    // With nothing to claim, the message goes back without questions, so a caller can tell that
    // there is no probe to send.
    if (m.authorities.empty()) return m;
    // The cache-flush bit has no place in a probe's proposals.
    for (auto& rr : m.authorities) rr.cache_flush = false;
    // Multicast answers asked for, also in the first probe: where several
    // responders of one host share port 5353, a unicast answer reaches only
    // one of them, and another program of ours could miss the defence.
    m.questions.push_back({service.instance, type_any, class_in, false});
    m.questions.push_back({service.host, type_any, class_in, false});
    return m;
}

ServiceNames disputed_names(const ServiceDescription& service, std::span<const Link> links,
                            std::span<const ResourceRecord> heard, ClaimStage stage) {
    std::vector<ResourceRecord> ours;
    // Gathered from every link, because a host on several links may hear its own record for one
    // link on another.
    for (const auto& link : links)
        for (auto& rr : unique_records(service, link)) ours.push_back(std::move(rr));
    ServiceNames out;
    for (const auto& rr : heard) {
        if (rr.ttl == 0 || (rr.rclass & 0x7FFF) != class_in) continue;
        const bool probing = stage == ClaimStage::Probing;
        const bool instance = same_name(rr.name, service.instance) && (probing || instance_type(rr.type));
        const bool host = same_name(rr.name, service.host) && (probing || host_type(rr.type));
        if (!instance && !host) continue;
        // The comparison leaves out the TTL, so an identical record with a different lifetime is
        // still taken as ours.
        if (std::any_of(ours.begin(), ours.end(), [&](const ResourceRecord& o) { return same_record(o, rr); }))
            continue;
        out.instance = out.instance || instance;
        out.host = out.host || host;
    }
    return out;
}

bool of_service_names(const ServiceDescription& service, const ResourceRecord& rr) {
    const auto* ptr = std::get_if<PtrData>(&rr.data);
    return same_name(rr.name, service.instance) || same_name(rr.name, service.host) ||
           (ptr != nullptr && same_name(ptr->target, service.instance));
}

// Matches against the names in the description, so it has to be passed the service as it was
// before the rename.
std::vector<ResourceRecord> given_up_goodbyes(const ServiceDescription& service, ServiceNames given_up,
                                              std::span<const ResourceRecord> aired) {
    std::vector<ResourceRecord> out;
    for (const auto& rr : aired) {
        const bool named = (given_up.instance && same_name(rr.name, service.instance)) ||
                           (given_up.host && same_name(rr.name, service.host));
        // When only the host is given up, the SRV record sits under the instance name that is
        // kept, so the owner-name test above would miss it.
        const bool names_host = given_up.host && rr.type == type_srv && same_name(rr.name, service.instance);
        if (rr.type == type_ptr || rr.ttl == 0 || !(named || names_host)) continue;
        ResourceRecord goodbye = rr;
        goodbye.ttl = 0;
        goodbye.cache_flush = false;
        out.push_back(std::move(goodbye));
    }
    return out;
}

ServiceNames lost_tiebreaks(const ServiceDescription& service, const Link& link,
                            std::span<const ResourceRecord> proposed) {
    const auto ours = claimed_records(service, link);
    const auto named = [](std::span<const ResourceRecord> records, const DnsName& name) {
        std::vector<ResourceRecord> out;
        for (const auto& rr : records)
            if (same_name(rr.name, name)) out.push_back(rr);
        return out;
    };
    const auto loses = [&](const DnsName& name) {
        auto theirs = named(proposed, name);
        // No proposals for a name means nothing is lost. If we propose none but the other host
        // does, our empty set sorts first and loses; equal sets lose nothing.
        return !theirs.empty() && compare_proposals(named(ours, name), std::move(theirs)) < 0;
    };
    return {loses(service.instance), loses(service.host)};
}

}  // namespace lumidock::mdns
