/*
 * Runs follow_network over made-up interface lists and checks what a changed network does to a
 * service. The call compares the links before with those now, edits each ServiceOnLinks in place
 * (addresses, announced and probing links, probe_again) and returns the links joined and left and
 * the packets to send. The tests therefore look at the returned change, at the services
 * afterwards, or at both; packets are flattened to short text lines for that. One rule runs
 * through the tables: an address new to a link is claimed by probing before others are told of it.
 */
#include "mdns/network_change.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace lumidock::mdns {
namespace {

namespace ip = boost::asio::ip;

const TxtProperty properties[] = {{"v", "1"}, {"fp", std::string(43, 'F')}};

ServiceDescription described(std::vector<std::string> addresses) {
    std::vector<ip::address> parsed;
    for (const auto& a : addresses) parsed.push_back(ip::make_address(a));
    auto s = describe_service("_mervanto._tcp.local.", "PC", "mervanto-pc.local.", parsed, 8737, properties);
    // ASSERT_TRUE works only in functions returning void, so a failed description is just reported
    // here. The message reads error() only when there is no value.
    EXPECT_TRUE(s) << (s ? "" : s.error().text);
    // An empty list stands for automatic mode, here and in the tables below.
    if (addresses.empty()) use_automatic_addresses(*s);
    return *s;
}

LinkAddress address(std::string_view text, int prefix) {
    const auto bytes = ip::make_address_v4(text).to_bytes();
    // The prefix length becomes a mask by shifting ones to the left: 24 gives 0xFFFFFF00, or
    // 255.255.255.0. Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    const auto mask = ip::make_address_v4(prefix == 0 ? 0u : ~0u << (32 - prefix)).to_bytes();
    return {bytes, mask};
}

Link link(unsigned index, std::string name, std::vector<LinkAddress> addresses) {
    return {index, std::move(name), std::move(addresses)};
}

// All eth0 variants keep index 2, so swapping one for another shows the same link with other
// addresses, not a link that goes and one that comes.
const Link wired = link(2, "eth0", {address("192.168.1.20", 24)});
const Link wired_renewed = link(2, "eth0", {address("192.168.1.27", 24)});
const Link wired_both = link(2, "eth0", {address("192.168.1.20", 24), address("192.168.1.27", 24)});
const Link wired_elsewhere = link(2, "eth0", {address("172.16.4.9", 16)});
const Link wired_link_local = link(2, "eth0", {address("169.254.3.3", 16)});
const Link wireless = link(3, "wlan0", {address("10.0.0.5", 24)});
const Link tunnel_link_local = link(4, "usb0", {address("169.254.7.7", 16)});
const Link tunnel_lan = link(4, "usb0", {address("169.254.7.7", 16), address("10.9.0.2", 24)});

std::string text_of(const Ipv4Address& a) { return ip::address_v4(a).to_string(); }

// A packet as one line per record: link, type, data for addresses, TTL.
std::vector<std::string> lines(const std::vector<Outgoing>& packets,
                               const std::vector<Outgoing>* whole_goodbyes = nullptr) {
    std::vector<std::string> out;
    for (const auto& p : packets) {
        EXPECT_TRUE(p.message.is_response());
        EXPECT_TRUE(encode_message(p.message));
        for (const auto& rr : p.message.answers) {
            std::string line = std::to_string(p.link) + " ";
            if (const auto* a = std::get_if<AData>(&rr.data))
                line += "A " + text_of(a->address);
            else
                line += rr.type == type_ptr ? "PTR" : rr.type == type_srv ? "SRV" : rr.type == type_txt ? "TXT" : "?";
            line += " " + std::to_string(rr.ttl);
            // Unique records carry the cache-flush bit, shared ones never. A
            // goodbye of an address does not: on a network just come to, it
            // would flush another host's records of the name.
            const bool address_goodbye = rr.ttl == 0 && rr.type == type_a && &packets != whole_goodbyes;
            // Passing the same vector as both arguments marks its packets as whole-service
            // goodbyes, in which even the address record with lifetime 0 must carry the bit. For
            // address updates the second argument is left out and such a record must not carry it.
            EXPECT_EQ(rr.cache_flush, rr.type != type_ptr && !address_goodbye) << line;
            out.push_back(std::move(line));
        }
    }
    return out;
}

std::vector<unsigned> indexes(const std::vector<Link>& links) {
    std::vector<unsigned> out;
    for (const auto& l : links) out.push_back(l.index);
    return out;
}

std::vector<std::string> addresses_of(const ServiceDescription& s) {
    // One word stands for automatic mode, so it cannot be confused with a service in fixed mode
    // that has lost its last address and gives an empty list.
    if (s.automatic_addresses) return {"automatic"};
    std::vector<std::string> out;
    for (const auto& a : s.addresses) out.push_back(text_of(a));
    return out;
}

// For link indexes, whose order is not part of what the tests promise; the expected lists are
// written ascending.
std::vector<unsigned> sorted(std::vector<unsigned> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// One reading of the interfaces, as the system's interface list gives it
// after a burst of changes, and what it must cause.
struct Step {
    std::vector<Link> reading;
    // A link that dropped and came back is in joined but not in left, since the caller has to join
    // it again and never sees it missing from a reading.
    std::vector<unsigned> joined, left;
    std::vector<std::string> updates;   // address updates, sent twice
    std::vector<std::string> goodbyes;  // whole-service goodbyes
    std::vector<std::string> addresses;  // the service's described addresses after
    // The service's link lists after the reading. A link in neither list has nothing to claim
    // there, for instance when it has only a link-local address in fixed mode.
    std::vector<unsigned> announced, probing;
    std::vector<unsigned> went_down = {};  // between this reading and the one before
};

// A link with a new address moves from announced to probing, and the address it lost gets a
// goodbye (lifetime 0) only if the service was announced there. When a whole link goes, nothing
// can be sent on it any more, so a link that stays carries the goodbye, followed by its own
// address with lifetime 120. In fixed mode link-local addresses are not described, so a link left
// with nothing else gets goodbyes for all the service's records.
TEST(NetworkChangeTest, EachReadingCausesItsPackets) {
    const struct {
        const char* what;
        std::vector<std::string> addresses;  // none: automatic mode
        std::vector<Link> links;             // before the first reading
        std::vector<unsigned> announced, probing;
        std::vector<Step> steps;
    } cases[] = {
        {"a new lease in the same subnet: the old address says goodbye, the link is claimed again before the new one "
         "is told (another host there may hold the names)",
         {"192.168.1.20"}, {wired}, {2}, {},
         {{{wired_renewed}, {}, {}, {"2 A 192.168.1.20 0"}, {}, {"192.168.1.27"}, {}, {2}}}},
        {"the same in automatic mode",
         {}, {wired}, {2}, {},
         {{{wired_renewed}, {}, {}, {"2 A 192.168.1.20 0"}, {}, {"automatic"}, {}, {2}}}},
        {"a second address on the link is claimed first; the first one goes while it is",
         {"192.168.1.20"}, {wired}, {2}, {},
         {{{wired_both}, {}, {}, {}, {}, {"192.168.1.20", "192.168.1.27"}, {}, {2}},
          {{wired_renewed}, {}, {}, {}, {}, {"192.168.1.27"}, {}, {2}}}},
        {"another subnet on the same link",
         {"192.168.1.20"}, {wired}, {2}, {},
         {{{wired_elsewhere}, {}, {}, {"2 A 192.168.1.20 0"}, {}, {"172.16.4.9"}, {}, {2}}}},
        {"the link went down and up between two readings, with the same address: claimed as a new link",
         {"192.168.1.20"}, {wired}, {2}, {},
         {{{wired}, {2}, {}, {}, {}, {"192.168.1.20"}, {}, {2}, {2}}}},
        {"the same in automatic mode, beside a link that stayed up",
         {}, {wired, wireless}, {2, 3}, {},
         {{{wired, wireless}, {3}, {}, {}, {}, {"automatic"}, {2}, {3}, {3}}}},
        {"a link that went down and is still down leaves",
         {"192.168.1.20", "10.0.0.5"}, {wired, wireless}, {2, 3}, {},
         {{{wired}, {}, {3}, {"2 A 10.0.0.5 0", "2 A 192.168.1.20 120"}, {}, {"192.168.1.20"}, {2}, {}, {3}}}},
        {"a link that went down while its first claim ran starts it over",
         {"192.168.1.20"}, {wired}, {}, {2},
         {{{wired}, {2}, {}, {}, {}, {"192.168.1.20"}, {}, {2}, {2}}}},
        {"a second link comes and is probed; it goes, and the link that stays hears the goodbye of its address",
         {"192.168.1.20"}, {wired}, {2}, {},
         {{{wired, wireless}, {3}, {}, {}, {}, {"10.0.0.5", "192.168.1.20"}, {2}, {3}},
          {{wired}, {}, {3}, {"2 A 10.0.0.5 0", "2 A 192.168.1.20 120"}, {}, {"192.168.1.20"}, {2}, {}}}},
        {"a second link that goes while still being probed",
         {"192.168.1.20", "10.0.0.5"}, {wired, wireless}, {2}, {3},
         {{{wired}, {}, {3}, {"2 A 10.0.0.5 0", "2 A 192.168.1.20 120"}, {}, {"192.168.1.20"}, {2}, {}}}},
        {"the only link goes (nothing is left to tell), then comes again and is probed",
         {"192.168.1.20"}, {wired}, {2}, {},
         {{{}, {}, {2}, {}, {}, {}, {}, {}},
          {{wired}, {2}, {}, {}, {}, {"192.168.1.20"}, {}, {2}}}},
        {"no network at start, then one comes",
         {}, {}, {}, {},
         {{{}, {}, {}, {}, {}, {"automatic"}, {}, {}},
          {{wired}, {2}, {}, {}, {}, {"automatic"}, {}, {2}}}},
        {"a link comes while the first claim runs: the round takes it in",
         {"192.168.1.20"}, {wired}, {}, {2},
         {{{wired, wireless}, {3}, {}, {}, {}, {"10.0.0.5", "192.168.1.20"}, {}, {2, 3}}}},
        {"a link with a link-local address only gives nothing to probe until a LAN address comes",
         {"192.168.1.20"}, {wired}, {2}, {},
         {{{wired, tunnel_link_local}, {4}, {}, {}, {}, {"192.168.1.20"}, {2}, {}},
          {{wired, tunnel_lan}, {}, {}, {}, {}, {"10.9.0.2", "192.168.1.20"}, {2}, {4}}}},
        {"the link keeps a link-local address only: the service says goodbye there",
         {"192.168.1.20"}, {wired}, {2}, {},
         {{{wired_link_local}, {}, {}, {}, {"2 PTR 0", "2 PTR 0", "2 SRV 0", "2 TXT 0", "2 A 192.168.1.20 0"}, {}, {}, {}}}},
        {"in automatic mode a link-local address is the link's own and is claimed",
         {}, {wired}, {2}, {},
         {{{wired_link_local}, {}, {}, {"2 A 192.168.1.20 0"}, {}, {"automatic"}, {}, {2}}}},
        {"a reading without change, in another order",
         {"192.168.1.20", "10.0.0.5"}, {wired, wireless}, {2, 3}, {},
         {{{wireless, wired}, {}, {}, {}, {}, {"10.0.0.5", "192.168.1.20"}, {2, 3}, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ServiceOnLinks> services{{described(c.addresses), c.announced, c.probing}};
        std::vector<Link> links = c.links;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("reading " + std::to_string(i + 1));
            const Step& step = c.steps[i];
            // The services are changed in place and carried into the next step, so a later reading
            // starts from the links the earlier one left in probing. No step completes a claim.
            const NetworkChange change = follow_network(links, step.reading, services, step.went_down);
            EXPECT_EQ(sorted(indexes(change.joined)), step.joined);
            EXPECT_EQ(sorted(indexes(change.left)), step.left);
            // Compared in order: the goodbye for a lost address stands before the address that
            // stays.
            EXPECT_EQ(lines(change.address_updates), step.updates);
            EXPECT_EQ(lines(change.goodbyes, &change.goodbyes), step.goodbyes);
            // Also in order: the expected addresses run ascending, whichever order the links have
            // in the reading.
            EXPECT_EQ(addresses_of(services[0].service), step.addresses);
            EXPECT_EQ(sorted(services[0].announced), step.announced);
            EXPECT_EQ(sorted(services[0].probing), step.probing);
            // Names never change with the network.
            EXPECT_EQ(services[0].service.fullname(), "PC._mervanto._tcp.local.");
            EXPECT_EQ(name_to_text(services[0].service.host), "mervanto-pc.local.");
            // The next reading is compared with this one, not with the links of the table row.
            links = step.reading;
        }
    }
}

TEST(NetworkChangeTest, AServiceNotAnnouncedOnALinkSendsNothingThere) {
    // Still claiming its names: nobody has cached anything of it yet.
    std::vector<ServiceOnLinks> services{{described({"192.168.1.20"}), {}, {2}}};
    // Link 3 goes and link 2 gets a new address, two changes that would each cause packets for an
    // announced service.
    const Link before[] = {wired, wireless};
    const Link after[] = {wired_renewed};
    const auto change = follow_network(before, after, services);
    EXPECT_TRUE(change.address_updates.empty());
    EXPECT_TRUE(change.goodbyes.empty());
    EXPECT_EQ(services[0].probing, std::vector<unsigned>{2});
}

TEST(NetworkChangeTest, TwoServicesOfOneHostShareTheirAddressRecords) {
    auto other = described({"192.168.1.20"});
    other.instance.labels.front() = "PC (2)";
    std::vector<ServiceOnLinks> services{{described({"192.168.1.20"}), {2}, {}}, {other, {2}, {}}};
    const Link before[] = {wired};
    const Link after[] = {wired_renewed};
    const auto change = follow_network(before, after, services);
    // One line, not two: the address record belongs to the host name both services use, so a
    // second goodbye would only repeat the first. The claims stay separate, and each service has
    // link 2 in its own probing list.
    EXPECT_EQ(lines(change.address_updates), (std::vector<std::string>{"2 A 192.168.1.20 0"}));
    EXPECT_EQ(services[0].probing, std::vector<unsigned>{2});
    EXPECT_EQ(services[1].probing, std::vector<unsigned>{2});
}

TEST(NetworkChangeTest, TheProbeRoundStartsOverWhereAnAddressIsToBeClaimed) {
    const struct {
        const char* what;
        std::vector<unsigned> announced, probing;
        std::vector<Link> before, now;
        std::vector<unsigned> went_down;
        // The link lists cannot show this: a link being probed that gains an address is in probing
        // before and after, just like one whose round goes on undisturbed. The flag tells them
        // apart. It must stay false when nothing new came, or each reading would put off the end
        // of the round.
        bool probe_again;
    } cases[] = {
        {"nothing changed", {2}, {}, {wired}, {wired}, {}, false},
        {"an address went, none came", {2}, {}, {wired_both}, {wired}, {}, false},
        {"a new lease", {2}, {}, {wired}, {wired_renewed}, {}, true},
        {"an address came to a link being probed", {}, {2}, {wired}, {wired_both}, {}, true},
        {"a link dropped for a moment", {2}, {}, {wired}, {wired}, {2}, true},
        {"a link that the last round left out, without an address to send from then", {}, {}, {wired}, {wired}, {},
         true},
        {"a round under way with nothing new", {}, {2}, {wired}, {wired}, {}, false},
        {"a link came", {2}, {}, {wired}, {wired, wireless}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Services are built afresh for each case, so a flag set by one row cannot leak into the
        // next.
        std::vector<ServiceOnLinks> services{{described({}), c.announced, c.probing}};
        follow_network(c.before, c.now, services, c.went_down);
        EXPECT_EQ(services[0].probe_again, c.probe_again);
    }
}

}  // namespace
}  // namespace lumidock::mdns
