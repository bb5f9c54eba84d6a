/*
 * Tests how a service claims its names: when probes go out, how simultaneous probes are decided,
 * which responses are conflicts and what names follow a lost one. NameClaim is the timetable; its
 * caller passes in the time, calls advance at the deadline and reports conflicts, lost tie-breaks
 * and restarts, so nothing here waits. probe_message proposes the unique records, lost_tiebreaks
 * weighs another host's proposal against them and disputed_names judges responses. These results
 * keep instance and host apart, because either name can be lost without the other.
 */
#include "mdns/probing.h"

#include <gtest/gtest.h>

#include "mdns/network_change.h"

#include <algorithm>

namespace lumidock::mdns {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

const TxtProperty properties[] = {{"v", "1"}, {"fp", std::string(43, 'F')}};

// Every service described here shares one host name, so two of them differ only in the instance,
// port or address passed in. The address is a fixed one, not automatic mode.
ServiceDescription describe(std::string_view instance, std::uint16_t port = 8737,
                            std::string_view address = "192.168.1.20") {
    const ip::address addresses[] = {ip::make_address(address)};
    auto s = describe_service("_mervanto._tcp.local.", instance, "mervanto-pc.local.", addresses, port, properties);
    EXPECT_TRUE(s) << (s ? "" : s.error().text);
    return *s;
}

// Holds the default address of describe(), without which a service would have nothing to claim on
// this link.
const Link lan{2, "eth0", {{{192, 168, 1, 20}, {255, 255, 255, 0}}}};

// Dereferences without a check, so it is only for texts known to parse.
DnsName text_name(std::string_view text) { return *parse_name_text(text); }

// Class and cache-flush bit keep the defaults of ResourceRecord; a test that needs others sets
// them on the result.
ResourceRecord record(std::string_view name, std::uint16_t type, RecordData data, std::uint32_t ttl = 120) {
    ResourceRecord rr;
    rr.name = text_name(name);
    rr.type = type;
    rr.ttl = ttl;
    rr.data = std::move(data);
    return rr;
}

ResourceRecord a(std::string_view name, Ipv4Address address, std::uint32_t ttl = 120) {
    return record(name, type_a, AData{address}, ttl);
}
ResourceRecord srv(std::string_view name, std::uint16_t port, std::string_view target = "mervanto-pc.local.") {
    return record(name, type_srv, SrvData{0, 0, port, text_name(target)});
}
ResourceRecord txt(std::string_view name, std::vector<std::string> strings) {
    return record(name, type_txt, TxtData{std::move(strings)});
}

// Written with the trailing dot, as name_to_text gives names, so the two can be compared directly.
const std::string instance = "PC._mervanto._tcp.local.";
const std::string host = "mervanto-pc.local.";

// ---- the probe schedule ---------------------------------------------------

struct Event {
    enum Kind { Advance, Conflict, LostTiebreak, Restart } kind;
    // Counted from the start of the case, like deadline_after, and not from the event before.
    std::chrono::milliseconds at;
    // What advance answers, or nothing for the other events.
    std::optional<NameClaim::Step> step;
    std::chrono::milliseconds deadline_after;  // while probing, else unused
};

TEST(NameClaimTest, ProbesThreeTimesThenAnnouncesAndStartsOverOnConflicts) {
    using S = NameClaim::Step;
    const struct {
        const char* what;
        std::chrono::milliseconds first_delay;
        std::vector<Event> events;
    } cases[] = {
        {"three probes 250 ms apart, then the names are ours",
         120ms,
         {{Event::Advance, 120ms, S::Probe, 370ms},
          {Event::Advance, 370ms, S::Probe, 620ms},
          {Event::Advance, 620ms, S::Probe, 870ms},
          {Event::Advance, 870ms, S::Announce, {}}}},
        {"a late timer still gives 250 ms after the probe actually sent",
         0ms,
         {{Event::Advance, 40ms, S::Probe, 290ms}, {Event::Advance, 300ms, S::Probe, 550ms}}},
        {"a conflict during probing starts over after the new random delay",
         0ms,
         {{Event::Advance, 0ms, S::Probe, 250ms},
          {Event::Advance, 250ms, S::Probe, 500ms},
          {Event::Conflict, 300ms, {}, 400ms},
          {Event::Advance, 400ms, S::Probe, 650ms},
          {Event::Advance, 650ms, S::Probe, 900ms},
          {Event::Advance, 900ms, S::Probe, 1150ms},
          {Event::Advance, 1150ms, S::Announce, {}}}},
        {"a conflict after announcing probes the names again",
         0ms,
         {{Event::Advance, 0ms, S::Probe, 250ms},
          {Event::Advance, 250ms, S::Probe, 500ms},
          {Event::Advance, 500ms, S::Probe, 750ms},
          {Event::Advance, 750ms, S::Announce, {}},
          {Event::Conflict, 5000ms, {}, 5100ms},
          {Event::Advance, 5100ms, S::Probe, 5350ms}}},
        {"a lost simultaneous probe waits one second, then three new probes",
         0ms,
         {{Event::Advance, 0ms, S::Probe, 250ms},
          {Event::LostTiebreak, 100ms, {}, 1100ms},
          {Event::Advance, 1100ms, S::Probe, 1350ms},
          {Event::Advance, 1350ms, S::Probe, 1600ms},
          {Event::Advance, 1600ms, S::Probe, 1850ms},
          {Event::Advance, 1850ms, S::Announce, {}}}},
        {"a new link after announcing: three probes from the start after the new delay",
         0ms,
         {{Event::Advance, 0ms, S::Probe, 250ms},
          {Event::Advance, 250ms, S::Probe, 500ms},
          {Event::Advance, 500ms, S::Probe, 750ms},
          {Event::Advance, 750ms, S::Announce, {}},
          {Event::Restart, 9000ms, {}, 9100ms},
          {Event::Advance, 9100ms, S::Probe, 9350ms},
          {Event::Advance, 9350ms, S::Probe, 9600ms},
          {Event::Advance, 9600ms, S::Probe, 9850ms},
          {Event::Advance, 9850ms, S::Announce, {}}}},
        {"a new link during probing starts the round over",
         0ms,
         {{Event::Advance, 0ms, S::Probe, 250ms},
          {Event::Advance, 250ms, S::Probe, 500ms},
          {Event::Restart, 300ms, {}, 400ms},
          {Event::Advance, 400ms, S::Probe, 650ms}}},
    };
    // Times are handed to the claim as arguments and no clock is read, so a case spanning seconds
    // runs at once and always gives the same deadlines.
    const auto t0 = ProbeClock::time_point{} + 1h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NameClaim claim(t0, c.first_delay);
        EXPECT_TRUE(claim.probing());
        EXPECT_EQ(claim.deadline(), t0 + c.first_delay);
        for (const auto& e : c.events) {
            SCOPED_TRACE(e.at.count());
            // The next probe is due 250 ms after the time given here, not after the old deadline:
            // a call at 40 ms for a probe due at 0 moves the deadline to 290 ms. The call after
            // the third probe gives Announce, so the names have had a full 250 ms to be disputed.
            if (e.kind == Event::Advance)
                EXPECT_EQ(claim.advance(t0 + e.at), e.step);
            else if (e.kind == Event::Conflict)
                claim.conflict(t0 + e.at, 100ms);
            else if (e.kind == Event::Restart)
                claim.restart(t0 + e.at, 100ms);
            else
                claim.lost_tiebreak(t0 + e.at);
            // Events other than Advance have no step, and an empty optional differs from Announce.
            // So a conflict, a restart or a lost tie-break must leave the claim probing, even one
            // that had already announced.
            EXPECT_EQ(claim.probing(), e.step != S::Announce);
            if (claim.probing()) {
                EXPECT_EQ(claim.deadline(), t0 + e.deadline_after);
            }
        }
    }
}

TEST(NameClaimTest, FifteenConflictsInTenSecondsSlowProbingUntilTenQuietSeconds) {
    const auto t0 = ProbeClock::time_point{} + 1h;
    NameClaim claim(t0, 0ms);
    // Conflicts 500 ms apart: the fifteenth falls 7 s after the first.
    for (int i = 0; i < 14; ++i) {
        // Fourteen conflicts, at 0 to 6500 ms, still get the short delay passed in.
        claim.conflict(t0 + i * 500ms, 10ms);
        EXPECT_EQ(claim.deadline(), t0 + i * 500ms + 10ms) << i;
    }
    claim.conflict(t0 + 7000ms, 10ms);
    // The fifteenth within ten seconds replaces the 10 ms passed in with 5 s.
    EXPECT_EQ(claim.deadline(), t0 + 7000ms + 5s);
    // Still slow while conflicts keep coming, however few per window.
    claim.conflict(t0 + 12000ms, 10ms);
    EXPECT_EQ(claim.deadline(), t0 + 12000ms + 5s);
    claim.conflict(t0 + 17000ms, 10ms);
    // By now only the conflicts at 7, 12 and 17 s fall into the last ten seconds, far below
    // fifteen. The slow pace therefore ends by a quiet time and not by the count dropping.
    EXPECT_EQ(claim.deadline(), t0 + 17000ms + 5s);
    // Ten seconds without one: back to the usual pace.
    claim.conflict(t0 + 27000ms, 10ms);
    // Exactly ten seconds after the conflict at 17 s, which is already long enough.
    EXPECT_EQ(claim.deadline(), t0 + 27000ms + 10ms);

    // New links are no conflicts: they neither count towards the slowed pace
    // nor escape it.
    NameClaim links(t0, 0ms);
    for (int i = 0; i < 30; ++i) links.restart(t0 + i * 100ms, 10ms);
    links.conflict(t0 + 3000ms, 10ms);
    // Thirty restarts and one conflict within 3 s: counted together they would be past the limit,
    // but only the conflict counts.
    EXPECT_EQ(links.deadline(), t0 + 3000ms + 10ms);
    NameClaim slowed(t0, 0ms);
    for (int i = 0; i < 15; ++i) slowed.conflict(t0 + i * 100ms, 10ms);
    slowed.restart(t0 + 2000ms, 10ms);
    // A restart asks for 10 ms but gets 5 s while the claim is slowed, or a flapping link would
    // bring back the fast pace.
    EXPECT_EQ(slowed.deadline(), t0 + 2000ms + 5s);
    slowed.restart(t0 + 1400ms + 10s, 10ms);
    // The last conflict was at 1400 ms, ten seconds ago. The restart at 2000 ms is only 9.4 s
    // back, so this also shows that restarts do not prolong the slow time.
    EXPECT_EQ(slowed.deadline(), t0 + 1400ms + 10s + 10ms);

    // Fifteen spread over more than ten seconds never slow down.
    NameClaim spread(t0, 0ms);
    // Fifteen conflicts 750 ms apart span 14 x 750 = 10500 ms, so no ten seconds ever hold more
    // than fourteen.
    for (int i = 0; i < 30; ++i) {
        spread.conflict(t0 + i * 750ms, 10ms);
        EXPECT_EQ(spread.deadline(), t0 + i * 750ms + 10ms) << i;
    }
}

TEST(NameClaimTest, ResponsesCountOnlyFromTheClaimsFirstProbeOnEachLink) {
    const auto t0 = ProbeClock::time_point{};
    NameClaim claim(t0, 100ms);
    // Registered, not probed yet: a response heard now is a stale one.
    EXPECT_FALSE(claim.hears_conflicts_on(2));
    ASSERT_EQ(claim.advance(t0 + 100ms), NameClaim::Step::Probe);
    // advance only says that a probe is due. The caller reports each link it really sent on, and
    // the claim listens for conflicts on just those.
    claim.probed(2);
    EXPECT_TRUE(claim.hears_conflicts_on(2));
    // Not probed on that link (it had no address to send from).
    EXPECT_FALSE(claim.hears_conflicts_on(3));
    claim.probed(3);
    // A lost simultaneous probe goes on with the same claim.
    claim.lost_tiebreak(t0 + 200ms);
    EXPECT_TRUE(claim.hears_conflicts_on(2));
    // A claim after a conflict (with a new name) and one after a change of
    // the network start counting afresh.
    claim.conflict(t0 + 300ms, 50ms);
    // A conflict forgets all probed links, not only the one it was heard on. Otherwise late
    // answers to the old claim would count against the new one.
    EXPECT_FALSE(claim.hears_conflicts_on(2));
    EXPECT_FALSE(claim.hears_conflicts_on(3));
    ASSERT_EQ(claim.advance(t0 + 350ms), NameClaim::Step::Probe);
    claim.probed(2);
    EXPECT_TRUE(claim.hears_conflicts_on(2));
    claim.restart(t0 + 400ms, 50ms);
    EXPECT_FALSE(claim.hears_conflicts_on(2));
}

TEST(RenameTest, ANameGivenUpDuringAPendingAddressUpdateIsWithdrawnAndNotRepeated) {
    const auto type_text = [](const ResourceRecord& rr) {
        return rr.type == type_ptr ? "PTR" : rr.type == type_srv ? "SRV" : rr.type == type_txt ? "TXT"
             : rr.type == type_a   ? "A"   : "?";
    };
    const struct {
        const char* what;
        // The first flag is the instance name, the second the host name.
        ServiceNames given_up;
        std::vector<std::string> goodbyes;  // type and name
    } cases[] = {
        {"the host name: its address, and the SRV record that named it",
         {false, true}, {"SRV " + instance, "A " + host}},
        {"the instance name: its SRV and TXT, not the PTR the other host gives alike",
         {true, false}, {"SRV " + instance, "TXT " + instance}},
        {"both", {true, true}, {"SRV " + instance, "TXT " + instance, "A " + host}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ServiceDescription service = describe("PC");
        // Announced on the link, then a new lease: the address update is
        // sent and waits to be repeated while the link is claimed again.
        const auto aired = announcement_records(service, lan);
        std::vector<ServiceOnLinks> services{{service, {2}, {}}};
        const Link renewed{2, "eth0", {{{192, 168, 1, 27}, {255, 255, 255, 0}}}};
        const Link before[] = {lan};
        const Link now[] = {renewed};
        NetworkChange change = follow_network(before, now, services);
        ASSERT_EQ(change.address_updates.size(), 1u);
        // The probe of the new address meets the other host: renamed. Nothing
        // of the old names is repeated.
        for (auto& o : change.address_updates)
            std::erase_if(o.message.answers, [&](const ResourceRecord& rr) { return of_service_names(service, rr); });
        // The service copy made before the change still has the old names, so it can tell which
        // waiting records belong to them. Here that is the whole packet, which is left without
        // answers.
        EXPECT_TRUE(change.address_updates.front().message.answers.empty());
        // A goodbye for what went out under the names given up.
        std::vector<std::string> goodbyes;
        // Giving up the host name also withdraws the SRV record: it stands under the instance
        // name, but its target is the host. The PTR record is left out because the other host
        // gives the very same one, and a goodbye would take that from the caches too.
        for (const auto& rr : given_up_goodbyes(service, c.given_up, aired)) {
            EXPECT_EQ(rr.ttl, 0u);
            // The name now belongs to the other host, and the flush bit would make listeners drop
            // that host's records along with ours.
            EXPECT_FALSE(rr.cache_flush) << type_text(rr);
            goodbyes.push_back(type_text(rr) + (" " + name_to_text(rr.name)));
        }
        // Only the set of goodbyes matters, not their order, so both sides are sorted.
        std::sort(goodbyes.begin(), goodbyes.end());
        auto expected = c.goodbyes;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(goodbyes, expected);
    }
}

// ---- the tie-break --------------------------------------------------------

TEST(TiebreakTest, OrdersByClassThenTypeThenRawData) {
    auto flushed = a(host, {10, 0, 0, 1});
    flushed.cache_flush = true;
    auto chaos = a(host, {10, 0, 0, 1});
    chaos.rclass = 3;
    const struct {
        const char* what;
        ResourceRecord earlier, later;
    } cases[] = {
        {"the class decides first", a(host, {200, 0, 0, 1}), chaos},
        {"then the type (A 1 before TXT 16 before SRV 33)", a(host, {200, 0, 0, 0}), txt(host, {"a"})},
        {"TXT before SRV", txt(instance, {"zzz"}), srv(instance, 1)},
        // The example of the standard: 169.254.99.200 loses to 169.254.200.50.
        {"bytes in order, as unsigned values", a(host, {169, 254, 99, 200}), a(host, {169, 254, 200, 50})},
        {"a byte of 0x80 sorts after 0x7F", a(host, {10, 0, 0, 0x7F}), a(host, {10, 0, 0, 0x80})},
        {"the SRV port", srv(instance, 8737), srv(instance, 8738)},
        {"the SRV target, uncompressed", srv(instance, 8737, "mervanto-a.local."), srv(instance, 8737, "mervanto-b.local.")},
        {"a TXT that is a prefix of the other", txt(instance, {"v=1"}), txt(instance, {"v=1", "fp=x"})},
        {"a TXT string's length byte comes first", txt(instance, {"zz"}), txt(instance, {"aaa"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(tiebreak_order(c.earlier, c.later) < 0);
        // Checked both ways round, because two hosts compare the same pair from opposite sides and
        // must agree on the winner.
        EXPECT_TRUE(tiebreak_order(c.later, c.earlier) > 0);
    }
    // Neither the cache-flush bit nor the lifetime takes part.
    EXPECT_TRUE(tiebreak_order(flushed, a(host, {10, 0, 0, 1}, 4500)) == 0);
}

TEST(TiebreakTest, ComparesSortedProposalsRecordByRecord) {
    using V = std::vector<ResourceRecord>;
    const struct {
        const char* what;
        V ours, theirs;
        // Ours measured against theirs, so less means that our proposal loses. Both sides are
        // sorted first: in the second row the TXT records meet before the SRV records, and fp=a
        // against fp=b decides although our port 9000 is above 80.
        std::strong_ordering expected;
    } cases[] = {
        {"the same records in another order are equal", V{srv(instance, 80), txt(instance, {"v=1"})},
         V{txt(instance, {"v=1"}), srv(instance, 80)}, std::strong_ordering::equal},
        // Sorted, the TXT records come first and decide before the ports do.
        {"the first sorted pair that differs decides", V{srv(instance, 9000), txt(instance, {"fp=a"})},
         V{txt(instance, {"fp=b"}), srv(instance, 80)}, std::strong_ordering::less},
        {"a higher port wins where the rest is equal", V{txt(instance, {"fp=a"}), srv(instance, 8738)},
         V{srv(instance, 8737), txt(instance, {"fp=a"})}, std::strong_ordering::greater},
        {"the set that ends first is the earlier", V{a(host, {10, 0, 0, 1})},
         V{a(host, {10, 0, 0, 1}), a(host, {10, 0, 0, 2})}, std::strong_ordering::less},
        {"more records win only where the shared ones are equal", V{a(host, {10, 0, 0, 9})},
         V{a(host, {10, 0, 0, 1}), a(host, {10, 0, 0, 2})}, std::strong_ordering::greater},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(compare_proposals(c.ours, c.theirs) == c.expected);
    }
}

TEST(TiebreakTest, LostOnlyToAnotherHostsLaterProposalForOurName) {
    // The other probes are measured against port 8737: 8800 makes a later SRV record and wins, 80
    // makes an earlier one and loses.
    const auto ours = describe("PC", 8737);
    const auto own_probe = probe_message(ours, lan).authorities;
    const auto other_host_probe = probe_message(describe("PC", 8800), lan).authorities;
    const auto lower_port_probe = probe_message(describe("PC", 80), lan).authorities;
    const auto other_name_probe = probe_message(describe("Other", 9999), lan).authorities;
    const std::vector<ResourceRecord> later_address{a(host, {192, 168, 1, 200})};
    const std::vector<ResourceRecord> earlier_address{a(host, {192, 168, 1, 2})};
    const struct {
        const char* what;
        std::vector<ResourceRecord> proposed;
        bool instance, host;
    } cases[] = {
        {"our own probe come back", own_probe, false, false},
        // Same name, same host and address: only the instance records differ.
        {"another program of this host with a higher port", other_host_probe, true, false},
        {"one with a lower port", lower_port_probe, false, false},
        {"a probe for another instance on the same host", other_name_probe, false, false},
        {"another host with our host name and a later address", later_address, false, true},
        {"and with an earlier address", earlier_address, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each name is judged by its own records, and an equal proposal is no loss. Otherwise a
        // host hearing its own multicast probe would hold back its own claim, and a second service
        // on the same host, which proposes the same address record, would lose the host name to
        // the first.
        const auto lost = lost_tiebreaks(ours, lan, c.proposed);
        EXPECT_EQ(lost.instance, c.instance);
        EXPECT_EQ(lost.host, c.host);
    }
}

// ---- conflicts ---------------------------------------------------------------

TEST(ConflictTest, ResponsesDisputeANameWithDataNotOurs) {
    const auto ours = describe("PC", 8737);
    auto shouted = srv("pc._MERVANTO._tcp.local.", 9000);
    const auto hinfo = [](std::string_view name) {
        return record(name, 13, RawData{{3, 'x', '8', '6', 5, 'L', 'i', 'n', 'u', 'x'}});
    };
    // A second link into the same subnet, where this host's announcements on the wired link can be
    // heard.
    const Link wifi{3, "wlan0", {{{192, 168, 1, 21}, {255, 255, 255, 0}}}};
    const struct {
        const char* what;
        std::vector<ResourceRecord> heard;
        bool instance, host;           // once announced
        bool probed_instance, probed_host;  // while probing
    } cases[] = {
        {"our own announcement come back", claimed_records(ours, lan), false, false, false, false},
        {"another port for our instance", {srv(instance, 9000)}, true, false, true, false},
        {"the name compares without case", {shouted}, true, false, true, false},
        {"another TXT for our instance", {txt(instance, {"v=1", "fp=other"})}, true, false, true, false},
        {"another address for our host", {a(host, {192, 168, 1, 77})}, false, true, false, true},
        {"an IPv6 address for our host", {record(host, type_aaaa, RawData{std::vector<std::uint8_t>(16, 1)})}, false,
         true, false, true},
        {"both at once", {srv(instance, 1), a(host, {192, 168, 1, 77})}, true, true, true, true},
        {"a goodbye claims nothing", {srv(instance, 9000, host), a(host, {192, 168, 1, 77}, 0)}, true, false, true,
         false},
        {"a goodbye alone", {a(host, {192, 168, 1, 77}, 0)}, false, false, false, false},
        {"another host's negative record for our instance",
         {record(instance, type_nsec, NsecData{text_name(instance), {type_txt}})}, false, false, true, false},
        {"another host's HINFO for our host", {hinfo(host)}, false, false, false, true},
        {"our own negative records", {record(host, type_nsec, NsecData{text_name(host), {type_a}}, 120),
                                      record(instance, type_nsec, NsecData{text_name(instance), {type_txt, type_srv}}, 4500)},
         false, false, false, false},
        {"a PTR of the type is shared", {record("_mervanto._tcp.local.", type_ptr, PtrData{text_name("X._mervanto._tcp.local.")})},
         false, false, false, false},
        {"another instance", {srv("PC (2)._mervanto._tcp.local.", 9000)}, false, false, false, false},
    };
    // Both links count as our own, so an address of either is not taken for another host's.
    const Link our_links[] = {lan, wifi};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each set is judged at both stages. Once announced, a foreign HINFO or NSEC record takes
        // nothing from our data and is let pass; while probing, the same record shows that
        // somebody already uses the name and disputes it. An IPv6 address for our host counts at
        // both stages, and a record with lifetime 0 at neither.
        const auto disputed = disputed_names(ours, our_links, c.heard, ClaimStage::Announced);
        EXPECT_EQ(disputed.instance, c.instance);
        EXPECT_EQ(disputed.host, c.host);
        const auto probed = disputed_names(ours, our_links, c.heard, ClaimStage::Probing);
        EXPECT_EQ(probed.instance, c.probed_instance);
        EXPECT_EQ(probed.host, c.probed_host);
    }

    // Each link gives its own address: the one we announce on the wired link,
    // heard on the wireless one of the same network while probing there, is
    // ours too.
    auto automatic = ours;
    use_automatic_addresses(automatic);
    const auto from_wire = claimed_records(automatic, lan);
    // In automatic mode the service holds no address list, so our own addresses are known only
    // from the links passed in.
    EXPECT_FALSE(disputed_names(automatic, our_links, from_wire, ClaimStage::Probing).any());
    const Link wifi_only[] = {wifi};
    EXPECT_TRUE(disputed_names(automatic, wifi_only, from_wire, ClaimStage::Probing).host);
}

TEST(ConflictTest, ProbeProposesTheUniqueRecordsOnly) {
    const auto m = probe_message(describe("PC", 8737), lan);
    EXPECT_FALSE(m.is_response());
    ASSERT_EQ(m.questions.size(), 2u);
    EXPECT_EQ(name_to_text(m.questions[0].name), instance);
    EXPECT_EQ(name_to_text(m.questions[1].name), host);
    // Asking for any type makes a holder of the name answer whatever records it has, not only
    // those of our types.
    for (const auto& q : m.questions) EXPECT_EQ(q.type, type_any);
    std::vector<std::uint16_t> types;
    for (const auto& rr : m.authorities) {
        types.push_back(rr.type);
        // While the names are only proposed, the flush bit would tell listeners to drop the
        // records of a present owner.
        EXPECT_FALSE(rr.cache_flush);
    }
    std::sort(types.begin(), types.end());
    // A, TXT and SRV are 1, 16 and 33, so the sorted list has this order. The PTR record is
    // missing because many hosts share its name and nobody can claim it.
    EXPECT_EQ(types, (std::vector<std::uint16_t>{type_a, type_txt, type_srv}));
    EXPECT_TRUE(m.answers.empty());
    // Encodable as it stands.
    EXPECT_TRUE(encode_message(m));

    // Without an address on the link nothing is claimed there.
    const Link elsewhere{3, "eth1", {{{10, 0, 0, 5}, {255, 0, 0, 0}}}};
    EXPECT_TRUE(probe_message(describe("PC", 8737), elsewhere).questions.empty());
}

// ---- renaming ----------------------------------------------------------------

TEST(RenameTest, NumbersInstanceAndHostNamesWithinOneLabel) {
    const std::string long_name(63, 'x');
    // 61 bytes of "x" and then "é" (2 bytes): a cut at 59 must not split it.
    const std::string accented = std::string(58, 'x') + "\xC3\xA9" + "yyy";
    const struct {
        const char* what;
        std::string name;
        unsigned number;
        std::string instance, host;
    } cases[] = {
        {"the first try is the name itself", "PC", 1, "PC", "PC"},
        {"then the second", "B\xC3\xBCro-PC 2", 2, "B\xC3\xBCro-PC 2 (2)", "B\xC3\xBCro-PC 2-2"},
        {"the number counts on", "PC", 3, "PC (3)", "PC-3"},
        {"two digits", "PC", 12, "PC (12)", "PC-12"},
        {"a name that already ends in a number keeps it", "PC (2)", 2, "PC (2) (2)", "PC (2)-2"},
        {"a full label gives way to the number", long_name, 2, std::string(59, 'x') + " (2)", std::string(61, 'x') + "-2"},
        {"without splitting a character", accented, 2, std::string(58, 'x') + " (2)", std::string(58, 'x') + "\xC3\xA9" + "y-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The number is added after the name is shortened, so the label stays within 63 bytes. For
        // 63 times x the ending " (2)" takes 4 bytes and leaves 59, while "-2" takes 2 and leaves
        // 61. A character that would not fit whole is dropped whole, which can leave the label
        // shorter than the limit.
        const auto numbered = numbered_instance_label(c.name, c.number);
        EXPECT_EQ(numbered, c.instance);
        EXPECT_LE(numbered.size(), max_label_size);
        EXPECT_EQ(numbered_host_label(c.name, c.number), c.host);
    }
    // The sequence a host walks through when every name is taken.
    std::vector<std::string> hosts;
    // Each try starts from the plain name with a higher number. Passing in the last result instead
    // would pile the endings up, as the row with PC (2) shows, where a number already in the name
    // is kept as part of it.
    for (unsigned n = 1; n <= 4; ++n) hosts.push_back(numbered_host_label("mervanto-name", n));
    EXPECT_EQ(hosts, (std::vector<std::string>{"mervanto-name", "mervanto-name-2", "mervanto-name-3", "mervanto-name-4"}));
}

}  // namespace
}  // namespace lumidock::mdns
