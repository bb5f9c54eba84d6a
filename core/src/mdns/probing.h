#pragma once

#include <chrono>
#include <compare>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mdns/service_records.h"

// Claiming the unique names of a service before announcing them, and giving
// way when another host holds them: the probe schedule as a plain state
// machine that is handed the time, the comparison that settles simultaneous
// probes, and the names tried one after another. No sockets and no clock.
namespace lumidock::mdns {

using ProbeClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds probe_interval{250};
inline constexpr int probe_count = 3;
// The first probe waits a random 0-250 ms, so that hosts switched on together
// do not probe in step.
inline constexpr std::chrono::milliseconds max_probe_delay{250};

// One service's claim on its names. Starts probing; three probes 250 ms
// apart that nobody disputes make the names ours. A conflict (with a renamed
// service, or after announcing) starts the probes over; so does a lost
// simultaneous probe, a second later. Fifteen conflicts within ten seconds
// slow every further attempt to one each five seconds, until ten seconds
// pass without a conflict.
class NameClaim {
public:
    enum class Step { Probe, Announce };

    // `delay`: the random wait before the first probe, drawn by the caller.
    NameClaim(ProbeClock::time_point now, ProbeClock::duration delay);

    bool probing() const { return probing_; }
    // When advance is due next; only while probing.
    ProbeClock::time_point deadline() const { return deadline_; }
    // At the deadline: Probe (send the next probe now) or, a probe interval
    // after the last probe, Announce (probing has ended; the names are ours).
    Step advance(ProbeClock::time_point now);

    // Another host answered for one of the names: probe from the start, with
    // the names the caller has chosen meanwhile.
    void conflict(ProbeClock::time_point now, ProbeClock::duration delay);
    // Another host probes for the same name with records that sort after
    // ours: it keeps probing, we try again in a second.
    void lost_tiebreak(ProbeClock::time_point now);
    // New links to claim the names on: three probes from the start, after
    // `delay`, or at the slowed pace while conflicts keep coming. Not a
    // conflict itself.
    void restart(ProbeClock::time_point now, ProbeClock::duration delay);

    // A probe of this claim went out on the link.
    void probed(unsigned link);
    // Whether a response heard on the link counts against the names: only
    // from the claim's first probe there on. What comes before may be a
    // stale packet of an earlier claim still in flight, and is ignored.
    bool hears_conflicts_on(unsigned link) const;

private:
    // Ends the slowed pace once ten seconds passed without a conflict.
    void end_slowdown_when_quiet(ProbeClock::time_point now);
    ProbeClock::duration paced(ProbeClock::duration delay) const;

    bool probing_ = true;
    int sent_ = 0;
    ProbeClock::time_point deadline_;
    std::deque<ProbeClock::time_point> recent_conflicts_;
    bool slowed_ = false;
    std::vector<unsigned> probed_links_;
};

inline constexpr int conflicts_before_slowing = 15;
inline constexpr std::chrono::seconds conflict_window{10};
inline constexpr std::chrono::seconds slowed_probe_delay{5};
inline constexpr std::chrono::seconds tiebreak_delay{1};

// The order that settles simultaneous probes for one name: class (without
// the cache-flush bit), then type, then the record data as uncompressed wire
// bytes, compared as unsigned values.
std::strong_ordering tiebreak_order(const ResourceRecord& a, const ResourceRecord& b);
// Two hosts' proposed records for one name: each set sorted by
// tiebreak_order and compared pair by pair; a set that ends first (with all
// pairs equal) is the earlier. The later set wins.
std::strong_ordering compare_proposals(std::vector<ResourceRecord> ours, std::vector<ResourceRecord> theirs);

// The instance label tried for the n-th time: the name itself, then
// "Name (2)", "Name (3)" and so on. The name is shortened at a character
// boundary where the number would not fit into one label otherwise.
std::string numbered_instance_label(std::string_view name, unsigned number);
// The host label tried for the n-th time: "mervanto-pc", then
// "mervanto-pc-2", "mervanto-pc-3" and so on, likewise within one label.
std::string numbered_host_label(std::string_view label, unsigned number);

// The records a service claims on a link: SRV and TXT of its instance, the
// addresses of its host. Shared records (the PTR of the type) are not claimed.
std::vector<ResourceRecord> claimed_records(const ServiceDescription& service, const Link& link);
// The probe for them: one question of type ANY per name, the records
// proposed in the authority section.
DnsMessage probe_message(const ServiceDescription& service, const Link& link);

// Names of a service: the instance, the host, or both.
struct ServiceNames {
    bool instance = false;
    bool host = false;
    bool any() const { return instance || host; }
};

// Whether the names are being probed, or were announced (and are defended).
enum class ClaimStage { Probing, Announced };

// The names that records heard in a response dispute. While probing, any
// live record of a probed name is another host's claim on it, whatever its
// type (an HINFO or NSEC record too). Once announced, only a live record of
// the types we hold whose data none of ours has: SRV or TXT of the
// instance, an address (A, AAAA) of the host. Our own records, as given on
// any of our links, come back unchanged and dispute nothing; a goodbye
// (TTL 0) neither.
ServiceNames disputed_names(const ServiceDescription& service, std::span<const Link> links,
                            std::span<const ResourceRecord> heard, ClaimStage stage);
// Whether a record belongs to the service's names: its instance's or host's
// own records, and the PTR record that names the instance.
bool of_service_names(const ServiceDescription& service, const ResourceRecord& rr);
// The goodbye for names given up in a rename, from the records that went
// out under them on a link (`aired`): the given-up names' own records, and
// the SRV record where it named a given-up host. Not the shared PTR records,
// which the other host gives alike; and no cache-flush bit, which would
// flush the other host's records of the name too.
std::vector<ResourceRecord> given_up_goodbyes(const ServiceDescription& service, ServiceNames given_up,
                                              std::span<const ResourceRecord> aired);

// The names for which another host's probe, with the records of its
// authority section, wins over ours. Our own probe comes back equal.
ServiceNames lost_tiebreaks(const ServiceDescription& service, const Link& link,
                            std::span<const ResourceRecord> proposed);

}  // namespace lumidock::mdns
