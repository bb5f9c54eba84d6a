// The firewall check and the helper against a firewalld stand-in on a
// private bus given as DBUS_SYSTEM_BUS_ADDRESS.

#include <sys/wait.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "firewall/elevation.h"
#include "firewall/firewalld_api.h"
#include "level_log.h"
#include "private_bus.h"
#include "run_command.h"
#include "temp_folder.h"

namespace lumidock::shell {
namespace {

using nlohmann::json;
using lumidock::testing::ChildProcess;
using lumidock::testing::PrivateSystemBus;
using lumidock::testing::TempFolder;

// The JSON below spells this port as the text "8737", and the ranges are chosen around it, so a
// new value has to be changed there as well.
constexpr std::uint16_t kPort = 8737;

// The top-level zones and runtime_services are what is in force now; permanent is the stored
// configuration. home and public are in force because they have an interface, while drop has none
// and does not count until a case gives it one. Nothing here opens port 8737, so a query on the
// unchanged state gives Blocked.
json base_state() {
    return json::parse(R"({
      "default_zone": "public",
      "zones": {
        "home":   {"target": "default", "services": ["ssh"], "interfaces": ["eth0"]},
        "public": {"target": "default", "services": ["dhcpv6-client"], "interfaces": ["wlan0"]},
        "drop":   {"target": "DROP", "services": [], "interfaces": []}
      },
      "runtime_services": {"ssh": {"ports": [["22", "tcp"]]}, "dhcpv6-client": {"ports": [["546", "udp"]]}},
      "permanent": {
        "zones": {"home": {"services": ["ssh"]}, "public": {"services": ["dhcpv6-client"]}, "drop": {"services": []}},
        "services": {"ssh": {"ports": [["22", "tcp"]]}, "dhcpv6-client": {"ports": [["546", "udp"]]}}
      }
    })");
}

class FirewalldTest : public ::testing::Test {
protected:
    void start(const json& state) {
        write_state(state);
        firewalld_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", LUMIDOCK_FAKE_FIREWALLD, state_file_.string(), bus_.address()});
        ASSERT_EQ(firewalld_->first_line(), "ready");
    }
    // The stream is closed at the end of this function, so the whole text is in the file before
    // the process starts to read it.
    void write_state(const json& state) {
        std::ofstream out(state_file_);
        out << state.dump(1);
    }
    json state() const {
        std::ifstream in(state_file_);
        return json::parse(in);
    }

    TempFolder temp_;
    // Initialised from temp_, so it has to be declared after it.
    std::filesystem::path state_file_ = temp_.path() / "firewalld.json";
    PrivateSystemBus bus_;
    // Declared last and so destroyed first: the process ends before its bus and its folder go
    // away.
    std::unique_ptr<ChildProcess> firewalld_;
};

// start is not called, so the first query finds a running bus without firewalld on it. The second
// finds no bus at all, because the address names a socket that does not exist. Both mean that
// there is no firewall to open.
TEST_F(FirewalldTest, WithoutFirewalldNothingIsNeeded) {
    EXPECT_EQ(query_system_firewall_state(kPort), FirewallState::NotNeeded);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (temp_.path() / "no-bus").string()).c_str(), 1);
    EXPECT_EQ(query_system_firewall_state(kPort), FirewallState::NotNeeded);
}

// Each zone in force must let the port in, and one closed zone makes the state Blocked. A zone is
// in force through an interface or a source; if there is none, the default zone stands in.
// NotNeeded is the answer when all zones in force accept everything, and Unknown when their
// settings cannot be read.
TEST_F(FirewalldTest, StateFollowsZonesAndTheService) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        FirewallState expected;
    };
    // Changes the runtime side only, which is the side a query judges. Calling it for two zones
    // writes the same service definition twice and adds the name to each zone. The port is text,
    // so a range such as "8000-8999" goes the same way.
    auto enable = [](json& s, const std::string& zone, const std::string& port) {
        // The explicit json::array calls matter: a braced list of pairs that start with a string
        // would become a JSON object, {"8737": "tcp"}, and not a list of port and protocol.
        s["runtime_services"]["lumidock"] = {{"ports", json::array({json::array({port, "tcp"})})}};
        s["zones"][zone]["services"].push_back("lumidock");
    };
    const std::vector<Case> cases = {
        {"no service", [](json&) {}, FirewallState::Blocked},
        {"every active zone accepts all",
         [](json& s) { s["zones"]["home"]["target"] = "ACCEPT"; s["zones"]["public"]["target"] = "ACCEPT"; },
         FirewallState::NotNeeded},
        {"service in both active zones", [&](json& s) { enable(s, "home", "8737"); enable(s, "public", "8737"); },
         FirewallState::Allowed},
        {"service in one of two zones", [&](json& s) { enable(s, "home", "8737"); }, FirewallState::Blocked},
        {"the other zone accepts all",
         [&](json& s) { enable(s, "home", "8737"); s["zones"]["public"]["target"] = "ACCEPT"; },
         FirewallState::Allowed},
        {"service for another port", [&](json& s) { enable(s, "home", "9000"); enable(s, "public", "9000"); },
         FirewallState::Blocked},
        {"port range covers",
         [&](json& s) { enable(s, "home", "8000-8999"); enable(s, "public", "8000-8999"); },
         FirewallState::Allowed},
        {"no active zone: the default zone counts",
         [&](json& s) {
             // With both interface lists empty no zone is active, and default_zone is "public".
             // The service is enabled there alone, so home being closed must not count.
             s["zones"]["home"]["interfaces"] = json::array();
             s["zones"]["public"]["interfaces"] = json::array();
             enable(s, "public", "8737");
         },
         FirewallState::Allowed},
        {"zone settings unreadable", [](json& s) { s["fail"] = {"getZoneSettings2"}; }, FirewallState::Unknown},
        // Opened by hand: whatever rule of the zone lets the port in counts.
        {"a service of the administrator's holds the port",
         [](json& s) {
             // The service has another name than the helper's own: the port and protocol it holds
             // decide, not what it is called.
             s["runtime_services"]["media"] = {{"ports", json::parse(R"([["8737", "tcp"]])")}};
             s["zones"]["home"]["services"].push_back("media");
             s["zones"]["public"]["services"].push_back("media");
         },
         FirewallState::Allowed},
        {"a service holds the port for UDP only",
         [](json& s) {
             // The same port number, but for UDP, must not count as open for TCP.
             s["runtime_services"]["media"] = {{"ports", json::parse(R"([["8737", "udp"]])")}};
             s["zones"]["home"]["services"].push_back("media");
             s["zones"]["public"]["services"].push_back("media");
         },
         FirewallState::Blocked},
        {"a port range opened by hand",
         [](json& s) {
             // home covers 8737 by a range. public names it in its second entry, so the search
             // must not stop at the first.
             s["zones"]["home"]["ports"] = json::parse(R"([["8000-9000", "tcp"]])");
             s["zones"]["public"]["ports"] = json::parse(R"([["22", "tcp"], ["8737", "tcp"]])");
         },
         FirewallState::Allowed},
        {"a range opened by hand that ends below the port",
         [](json& s) {
             // The range ends at 8736, one below the port, while public is open. A Blocked result
             // therefore comes from the upper end of home's range.
             s["zones"]["home"]["ports"] = json::parse(R"([["8000-8736", "tcp"]])");
             s["zones"]["public"]["ports"] = json::parse(R"([["8737", "tcp"]])");
         },
         FirewallState::Blocked},
        {"the whole of TCP let in",
         [](json& s) {
             // Letting in a whole protocol needs no port entry at all.
             s["zones"]["home"]["protocols"] = json::array({"tcp"});
             s["zones"]["public"]["protocols"] = json::array({"tcp"});
         },
         FirewallState::Allowed},
        {"plain rich rules accept the port and a service that holds it",
         [](json& s) {
             // home is opened by a rule that names the port, public by one that names a service.
             // That service's range 8700-8799 has to be looked up, and it contains 8737.
             s["runtime_services"]["media"] = {{"ports", json::parse(R"([["8700-8799", "tcp"]])")}};
             s["zones"]["home"]["rules_str"] = json::array({R"(rule port port="8737" protocol="tcp" accept)"});
             s["zones"]["public"]["rules_str"] = json::array({R"(rule service name="media" accept)"});
         },
         FirewallState::Allowed},
        {"a rich rule for one source only says nothing",
         [](json& s) {
             // The rule lets in one range of senders only, so it does not show that the port is
             // open to a device elsewhere.
             const auto rule = R"(rule family="ipv4" source address="192.168.1.0/24" port port="8737" protocol="tcp" accept)";
             s["zones"]["home"]["rules_str"] = json::array({rule});
             s["zones"]["public"]["rules_str"] = json::array({rule});
         },
         FirewallState::Blocked},
        {"a rich rule that rejects the port wins over the open port",
         [&](json& s) {
             enable(s, "home", "8737");
             enable(s, "public", "8737");
             // Both zones have the service, which would give Allowed without this rule. A reject
             // in one zone is enough to close the port.
             s["zones"]["public"]["rules_str"] =
                 json::array({R"(rule port port="8737" protocol="tcp" reject type="icmp-port-unreachable")"});
         },
         FirewallState::Blocked},
        {"a rich rule that drops the port",
         [&](json& s) {
             enable(s, "home", "8737");
             enable(s, "public", "8737");
             s["zones"]["home"]["rules_str"] = json::array({R"(rule port port="8737" protocol="tcp" drop)"});
         },
         FirewallState::Blocked},
        // Only the plain forms are read: what is not understood opens nothing.
        {"rich rules for UDP, for another port, with a log, or cut short say nothing",
         [](json& s) {
             // These three differ from a plain accepting rule by protocol, by port number (8738)
             // and by an added log part.
             s["zones"]["home"]["rules_str"] = json::array({R"(rule port port="8737" protocol="udp" accept)",
                                                            R"(rule port port="8738" protocol="tcp" accept)",
                                                            R"(rule port port="8737" protocol="tcp" log prefix="x" accept)"});
             // The closing quote after 8737 is missing, so the value cannot be read as a port.
             s["zones"]["public"]["rules_str"] = json::array({R"(rule port port="8737 protocol="tcp" accept)"});
         },
         FirewallState::Blocked},
        // A zone that drops what it does not name is in force: the port is
        // closed there, whatever the other zones do.
        {"a DROP zone in force",
         [&](json& s) {
             enable(s, "home", "8737");
             enable(s, "public", "8737");
             s["zones"]["drop"]["interfaces"] = json::array({"eth1"});
         },
         FirewallState::Blocked},
        {"a DROP zone in force that names the port",
         [&](json& s) {
             enable(s, "home", "8737");
             enable(s, "public", "8737");
             s["zones"]["drop"]["interfaces"] = json::array({"eth1"});
             // The target of a zone covers only what the zone does not name. A port listed here is
             // open even though the zone drops the rest.
             s["zones"]["drop"]["ports"] = json::parse(R"([["8737", "tcp"]])");
         },
         FirewallState::Allowed},
        {"a zone in force by its source",
         [&](json& s) {
             enable(s, "home", "8737");
             enable(s, "public", "8737");
             // This zone has no interfaces entry, only a source, and is in force all the same. It
             // does not open the port, which outweighs the two open zones.
             s["zones"]["lab"] = {{"target", "default"}, {"services", json::array()}, {"sources", {"10.0.5.0/24"}}};
         },
         FirewallState::Blocked},
        {"no active zone: the default zone drops",
         [](json& s) {
             s["zones"]["home"]["interfaces"] = json::array();
             s["zones"]["public"]["interfaces"] = json::array();
             // The default zone stands in again, but this time its target drops the port.
             s["default_zone"] = "drop";
         },
         FirewallState::Blocked},
    };
    bool started = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits its own copy, so no change carries over to the next one.
        auto s = base_state();
        c.change(s);
        if (!started) {
            start(s);
            started = true;
        } else {
            // The stand-in reads its file at start only.
            firewalld_.reset();
            start(s);
        }
        EXPECT_EQ(query_system_firewall_state(kPort), c.expected);
    }
}

TEST(FirewalldNames, ServiceNames) {
    // The name is lower-cased, and each run of spaces and brackets between words becomes one
    // hyphen, with none left at the end: " (" turns into "-" and the final ")" disappears. This
    // keeps the helper's temporary rule names usable as service names.
    EXPECT_EQ(firewalld_service_name("Lumidock"), "lumidock");
    EXPECT_EQ(firewalld_service_name("Lumidock (replaced 0)"), "lumidock-replaced-0");
}

// The helper runs with raised rights: exactly one plain decimal port that
// the unprivileged server could have bound, or nothing at all.
TEST(FirewalldNames, HelperPortArguments) {
    // With a port set, the arguments must be accepted and give it; without one, the error text
    // must contain refused.
    struct Case {
        std::vector<std::string> args;
        std::optional<std::uint16_t> port;
        std::string refused;  // the value the refusal names
    };
    // 1024 and 65535 are the limits and both are accepted; 1023 and 65536 lie just outside. Signs,
    // spaces, a leading zero, hex digits and ranges are refused, even where a lenient parser would
    // find a valid number in them. Two port switches are refused although each would do alone. A
    // line end in the value appears escaped in the error text, so the message stays on one line.
    const std::vector<Case> cases = {
        {{"x", "--firewall-allow", "--firewall-port=9123"}, 9123, ""},
        {{"--firewall-port=1024"}, 1024, ""},
        {{"--firewall-port=65535"}, 65535, ""},
        {{"--firewall-port=8737"}, 8737, ""},
        {{"--firewall-port=22"}, std::nullopt, "\"22\""},
        {{"--firewall-port=1023"}, std::nullopt, "\"1023\""},
        {{"--firewall-port=0"}, std::nullopt, "\"0\""},
        {{"--firewall-port=65536"}, std::nullopt, "\"65536\""},
        {{"--firewall-port=70000"}, std::nullopt, "\"70000\""},
        {{"--firewall-port=-1"}, std::nullopt, "\"-1\""},
        {{"--firewall-port=+8080"}, std::nullopt, "\"+8080\""},
        {{"--firewall-port= 8080"}, std::nullopt, "\" 8080\""},
        {{"--firewall-port=8080 "}, std::nullopt, "\"8080 \""},
        {{"--firewall-port=08080"}, std::nullopt, "\"08080\""},
        {{"--firewall-port=1-65535"}, std::nullopt, "\"1-65535\""},
        {{"--firewall-port=12;rm"}, std::nullopt, "\"12;rm\""},
        {{"--firewall-port=0x2000"}, std::nullopt, "\"0x2000\""},
        {{"--firewall-port="}, std::nullopt, "\"\""},
        {{"--firewall-port=8080\nINFO forged"}, std::nullopt, "\"8080\\nINFO forged\""},
        {{"--firewall-port=8080", "--firewall-port=9090"}, std::nullopt, "more than one"},
        {{"--firewall-allow"}, std::nullopt, "without --firewall-port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto port = firewall_port_from_args(c.args);
        if (c.port) {
            ASSERT_TRUE(port.has_value()) << port.error();
            EXPECT_EQ(*port, *c.port);
        } else {
            ASSERT_FALSE(port.has_value()) << *port;
            // The expected text includes the quotes around the value, so "22" is not found inside
            // a longer number.
            EXPECT_NE(port.error().find(c.refused), std::string::npos) << port.error();
        }
    }
}

// The helper refuses a bad port before it asks firewalld anything, ends
// with 1 and names the value on its standard error.
TEST_F(FirewalldTest, HelperRefusesABadPortAndChangesNothing) {
    start(base_state());
    for (const std::string value : {"22", "0", "65536", "-1", "+80", " 80", "1-65535"}) {
        SCOPED_TRACE(value);
        // The single quotes keep a value such as " 80" in one argument with its space. 2>&1 brings
        // the helper's error lines into the captured output.
        const auto result = lumidock::testing::run_command("'" LUMIDOCK_HELPER_PROBE "' --firewall-allow '--firewall-port=" +
                                                           value + "' 2>&1");
        // status is a wait status as the system reports it, so the exit code has to be taken out
        // of it.
        EXPECT_EQ(WEXITSTATUS(result.status), 1);
        EXPECT_NE(result.output.find("ERROR"), std::string::npos) << result.output;
        // Inside the quoted error field, the value's own quotes are escaped.
        EXPECT_NE(result.output.find("refused firewall port \\\"" + value + "\\\""), std::string::npos)
            << result.output;
    }
    // The list may be absent or empty; both mean that no call arrived.
    EXPECT_EQ(state().value("calls", json::array()), json::array());
}

// The helper runs directly as the same user in place of pkexec.
TEST_F(FirewalldTest, HelperReplacesTheServiceAndTheStateBecomesAllowed) {
    auto s = base_state();
    // An older rule for another port, in force in one zone by its service
    // (after a reload) and in another by the port an earlier helper added,
    // and a leftover of an interrupted run.
    s["runtime_services"]["lumidock"] = {{"ports", json::parse(R"([["7000", "tcp"]])")}};
    // The old rule acts here through its service, while in public it acts through a bare port. The
    // helper has to remove both kinds.
    s["zones"]["home"]["services"].push_back("lumidock");
    s["zones"]["public"]["ports"] = json::parse(R"([["7000", "tcp"]])");
    s["permanent"]["services"]["lumidock"] = {{"ports", json::parse(R"([["7000", "tcp"]])")}};
    s["permanent"]["services"]["lumidock-replaced-3"] = {{"ports", json::parse(R"([["7000", "tcp"]])")}};
    s["permanent"]["zones"]["home"]["services"].push_back("lumidock");
    // The leftover sits in a zone that is not in force, so the clean-up has to go through the
    // permanent zones and not just the active ones.
    s["permanent"]["zones"]["drop"]["services"].push_back("lumidock-replaced-3");
    // What the administrator changed at run time only must survive.
    s["zones"]["home"]["services"].push_back("http");
    // http and the UDP port below exist only at run time, not in the permanent part, so a reload
    // would lose them.
    s["runtime_services"]["http"] = {{"ports", json::parse(R"([["80", "tcp"]])")}};
    s["zones"]["home"]["ports"] = json::parse(R"([["5000", "udp"]])");
    start(s);
    // Port 7000 is open, not 8737. Checking this first shows that the Allowed state at the end is
    // the helper's work.
    ASSERT_EQ(query_system_firewall_state(kPort), FirewallState::Blocked);

    lumidock::testing::LevelLog log;
    // The empty list puts no launcher before the helper, so it runs directly with the rights of
    // the test.
    LauncherElevation direct({});
    const auto outcome = run_firewall_helper_elevated(direct, std::string(LUMIDOCK_HELPER_PROBE), kPort);
    EXPECT_EQ(outcome.kind, HelperOutcome::Kind::Done) << outcome.text;

    const auto after = state();
    // The old port 7000 must be replaced, not kept next to the new one.
    EXPECT_EQ(after["permanent"]["services"]["lumidock"]["ports"], json::parse(R"([["8737", "tcp"]])"));
    EXPECT_EQ(after["permanent"]["services"]["lumidock"]["short"], "Lumidock");
    EXPECT_EQ(after["permanent"]["services"]["lumidock"]["description"], "Lets the phone reach Lumidock");
    EXPECT_FALSE(after["permanent"]["services"].contains("lumidock-replaced-3"));
    EXPECT_EQ(after["permanent"]["zones"]["drop"]["services"], json::array());
    // Enabled in the zones in force permanently, and now by its port.
    EXPECT_EQ(after["permanent"]["zones"]["home"]["services"], json::parse(R"(["ssh", "lumidock"])"));
    // In both zones the service comes last in the list, after what was there before.
    EXPECT_EQ(after["permanent"]["zones"]["public"]["services"], json::parse(R"(["dhcpv6-client", "lumidock"])"));
    // The old service is out of the running zone, and the http service that was added at run time
    // is still there.
    EXPECT_EQ(after["zones"]["home"]["services"], json::parse(R"(["ssh", "http"])"));
    // firewalld does not use a new permanent service at run time until a reload. The port is
    // therefore opened directly here, and the service takes over after the next reload.
    EXPECT_EQ(after["zones"]["home"]["ports"], json::parse(R"([["5000", "udp"], ["8737", "tcp"]])"));
    // 7000 had been opened as a bare port by an older rule and has to be gone.
    EXPECT_EQ(after["zones"]["public"]["ports"], json::parse(R"([["8737", "tcp"]])"));
    // This zone is not in force and gets no port.
    EXPECT_EQ(after["zones"]["drop"].value("ports", json::array()), json::array());
    // No reload: it would have dropped every change made at run time alone.
    for (const auto& call : after["calls"]) EXPECT_NE(call, "reload");
    EXPECT_EQ(query_system_firewall_state(kPort), FirewallState::Allowed);
    // The helper's own lines are in this program's log, marked as its.
    const auto text = log.str();
    EXPECT_NE(text.find("info firewall helper line=\""), std::string::npos) << text;
    EXPECT_NE(text.find("firewall allow rule added"), std::string::npos) << text;
}

// Which zones the helper opens: those in force that keep the port closed,
// unless their target drops or rejects what they do not name. A port that is
// already let in is left as it is.
TEST_F(FirewalldTest, HelperOpensOnlyTheZonesInForceThatMayHaveThePort) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::vector<std::string> opened;  // zones that get the port and the service
        bool done;                        // else exit code 1, a zone left closed
        FirewallState after;
    };
    // Opens the port through a service that is not the helper's own, at run time only.
    auto media = [](json& s, const std::string& zone) {
        s["runtime_services"]["media"] = {{"ports", json::parse(R"([["8737", "tcp"]])")}};
        s["zones"][zone]["services"].push_back("media");
    };
    const std::vector<Case> cases = {
        {"two zones in force", [](json&) {}, {"home", "public"}, true, FirewallState::Allowed},
        {"a DROP zone in force", [](json& s) { s["zones"]["drop"]["interfaces"] = json::array({"eth1"}); },
         {"home", "public"}, false, FirewallState::Blocked},
        {"a REJECT zone in force",
         [](json& s) {
             // The zone is in force by its source. It also needs a permanent entry, because the
             // loop below looks up each runtime zone in a const json, where operator[] requires
             // the key to exist.
             s["zones"]["block"] = {{"target", "%%REJECT%%"}, {"services", json::array()}, {"sources", {"10.9.0.0/16"}}};
             s["permanent"]["zones"]["block"] = {{"services", json::array()}};
         },
         {"home", "public"}, false, FirewallState::Blocked},
        {"opened by hand through a service",
         [&](json& s) {
             media(s, "home");
             media(s, "public");
         },
         {}, true, FirewallState::Allowed},
        {"opened by hand through a range",
         [](json& s) {
             // Both ranges contain 8737, so neither zone needs a change.
             s["zones"]["home"]["ports"] = json::parse(R"([["8000-8999", "tcp"]])");
             s["zones"]["public"]["ports"] = json::parse(R"([["1024-65535", "tcp"]])");
         },
         {}, true, FirewallState::Allowed},
        {"opened by hand in one zone", [&](json& s) { media(s, "home"); }, {"public"}, true, FirewallState::Allowed},
        {"a zone that accepts all", [](json& s) { s["zones"]["home"]["target"] = "ACCEPT"; }, {"public"}, true,
         FirewallState::Allowed},
        {"no active zone: the default zone",
         [](json& s) {
             s["zones"]["home"]["interfaces"] = json::array();
             s["zones"]["public"]["interfaces"] = json::array();
         },
         {"public"}, true, FirewallState::Allowed},
        {"no active zone: the default zone drops",
         [](json& s) {
             s["zones"]["home"]["interfaces"] = json::array();
             s["zones"]["public"]["interfaces"] = json::array();
             // The only zone that counts drops what it does not name, so the helper may open
             // nothing and has to fail.
             s["default_zone"] = "drop";
         },
         {}, false, FirewallState::Blocked},
    };
    // The calls that add something, plus the reload. Removals are left out, since cleaning up old
    // rules is allowed even where nothing is opened.
    const std::set<std::string> changes = {"zone.addPort", "config.addService2", "config.zone.addService", "reload"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = base_state();
        c.change(s);
        firewalld_.reset();
        start(s);
        // Taken after the start and before the helper runs, as the base for the expected port
        // lists.
        const auto before = state();

        lumidock::testing::LevelLog log;
        LauncherElevation direct({});
        const auto outcome = run_firewall_helper_elevated(direct, std::string(LUMIDOCK_HELPER_PROBE), kPort);
        EXPECT_EQ(outcome.kind, c.done ? HelperOutcome::Kind::Done : HelperOutcome::Kind::Failed) << outcome.text;

        const auto after = state();
        std::vector<std::string> made;
        for (const auto& call : after["calls"])
            if (changes.contains(call.get<std::string>())) made.push_back(call.get<std::string>());
        if (c.opened.empty()) {
            EXPECT_EQ(made, std::vector<std::string>{}) << "nothing is added where nothing may or need be";
            // Without a zone to open there must be no unused service definition left behind
            // either.
            EXPECT_FALSE(after["permanent"]["services"].contains("lumidock"));
        } else {
            EXPECT_EQ(after["permanent"]["services"]["lumidock"]["ports"], json::parse(R"([["8737", "tcp"]])"));
        }
        // Goes through all runtime zones and not just the expected ones, so that a zone opened by
        // mistake is noticed as well.
        for (const auto& [zone, settings] : after["zones"].items()) {
            SCOPED_TRACE(zone);
            const bool opened = std::find(c.opened.begin(), c.opened.end(), zone) != c.opened.end();
            auto ports = before["zones"][zone].value("ports", json::array());
            // The new port is expected at the end of the list, with the earlier entries unchanged
            // before it.
            if (opened) ports.push_back(json::array({"8737", "tcp"}));
            EXPECT_EQ(settings.value("ports", json::array()), ports);
            const auto permanent = after["permanent"]["zones"][zone].value("services", json::array());
            // The permanent service and the runtime port belong together: a zone gets both or
            // neither.
            EXPECT_EQ(std::find(permanent.begin(), permanent.end(), "lumidock") != permanent.end(), opened);
        }
        EXPECT_EQ(query_system_firewall_state(kPort), c.after);

        // A zone left closed is named, in the helper's lines at their own
        // levels, and is the reason of its exit code.
        bool warned = false;
        // A closed zone has to show up twice: as a warning that names it and as the error behind
        // the exit code.
        bool failed = false;
        for (const auto& line : log.lines()) {
            if (line.starts_with("warning firewall helper line=\"") && line.find("firewall zone left closed") != std::string::npos)
                warned = true;
            if (line.starts_with("error firewall helper line=\"") && line.find("left closed in zone") != std::string::npos)
                failed = true;
        }
        // Also checks the other direction: a run that ended well must have neither line.
        EXPECT_EQ(warned, !c.done) << log.str();
        EXPECT_EQ(failed, !c.done) << log.str();
        // Where nothing was added, the log says why rather than only that
        // the rule is in place.
        if (c.done && c.opened.empty()) {
            EXPECT_NE(log.str().find("firewall port already let in"), std::string::npos) << log.str();
        }
    }
}

// firewalld's error text goes into the helper's log as one quoted field: a
// line end in it cannot make a line of its own in this program's log, let
// alone one at the level it names.
TEST_F(FirewalldTest, HelperErrorWithALineEndStaysInItsField) {
    auto s = base_state();
    // The text holds a real line end, followed by something shaped like a log line with its own
    // time and level.
    s["fail_text"] = {{"config.addService2", "COMMAND_FAILED: x\n2026-01-01T00:00:00.000000Z ERROR shell::app: forged"}};
    start(s);
    lumidock::testing::LevelLog log;
    LauncherElevation direct({});
    const auto outcome = run_firewall_helper_elevated(direct, std::string(LUMIDOCK_HELPER_PROBE), kPort);
    EXPECT_EQ(outcome.kind, HelperOutcome::Kind::Failed);
    std::vector<std::string> forged;
    for (const auto& line : log.lines())
        if (line.find("forged") != std::string::npos) forged.push_back(line);
    // Exactly one line may contain the word. If the text were split at its line end, the word
    // would be on a line without the start checked next.
    ASSERT_EQ(forged.size(), 1u) << log.str();
    // The "2" is the first digit of the time in the helper's own line, which shows that the field
    // starts with that line.
    EXPECT_TRUE(forged[0].starts_with("error firewall helper line=\"2")) << forged[0];
    // The text is escaped twice. The helper writes the line end as \n in its quoted error field;
    // this program then quotes the whole line, which turns \n into \\n and each quote into \".
    EXPECT_NE(forged[0].find(R"(firewall helper failed error=\"COMMAND_FAILED: x\\n2026-01-01T00:00:00.000000Z ERROR shell::app: forged)"),
              std::string::npos)
        << forged[0];
}

TEST_F(FirewalldTest, HelperFailureIsItsExitCode) {
    auto s = base_state();
    s["fail"] = {"config.addService2"};
    start(s);
    lumidock::testing::LevelLog log;
    LauncherElevation direct({});
    const auto outcome = run_firewall_helper_elevated(direct, std::string(LUMIDOCK_HELPER_PROBE), kPort);
    EXPECT_EQ(outcome.kind, HelperOutcome::Kind::Failed);
    EXPECT_EQ(outcome.text, "helper exit code 1 (see the log)");
    // The failed service must not leave the zones open: the port is still closed.
    EXPECT_EQ(query_system_firewall_state(kPort), FirewallState::Blocked);
    // "See the log" leads to the reason: the helper's error is in this
    // program's log, at its level, as one quoted field.
    bool found = false;
    for (const auto& line : log.lines())
        if (line.starts_with("error firewall helper line=\"") && line.find("firewall helper failed") != std::string::npos &&
            line.find("COMMAND_FAILED: injected failure of config.addService2") != std::string::npos)
            found = true;
    EXPECT_TRUE(found) << log.str();
}

// Shell scripts take the place of pkexec, so each outcome can be produced without a dialog, a bus
// or firewalld.
TEST(FirewallElevation, OutcomesOfTheLauncher) {
    TempFolder temp;
    auto script = [&](const std::string& name, const std::string& body) {
        const auto path = temp.path() / name;
        // The temporary stream is closed at the end of this statement. Linux does not run a file
        // that is still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        // A newly created file is not executable, so the mode has to be set before the launcher
        // can start it.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    };
    // pkexec's exit code when the user dismisses the dialog.
    LauncherElevation dismissed({script("dismiss", "exit 126")});
    EXPECT_EQ(run_firewall_helper_elevated(dismissed, std::string("/bin/true"), kPort).kind,
              HelperOutcome::Kind::Cancelled);
    // 127 is pkexec's code when authorization is not given. It gets its own text and is kept apart
    // from the dismissed dialog above.
    LauncherElevation refused({script("refuse", "exit 127")});
    EXPECT_EQ(run_firewall_helper_elevated(refused, std::string("/bin/true"), kPort).text,
              "not authorized to change the firewall");
    // The helper sees exactly its switch and the port.
    const auto args_file = temp.path() / "args";
    // The launcher gets the helper's path as its first argument. shift drops it, so the file holds
    // just the helper's own arguments, one on each line.
    LauncherElevation recording({script("record", "shift; printf '%s\\n' \"$@\" > '" + args_file.string() + "'")});
    // This path need not exist, because the script writes down its arguments and does not run the
    // helper.
    EXPECT_EQ(run_firewall_helper_elevated(recording, std::string("/opt/lumidock"), 9123).kind,
              HelperOutcome::Kind::Done);
    std::ifstream in(args_file);
    std::stringstream args;
    args << in.rdbuf();
    EXPECT_EQ(args.str(), "--firewall-allow\n--firewall-port=9123\n");

    // The helper's lines come in at the level their own level field gives;
    // a level word inside a message, or a line without a level field (the
    // launcher's own words), never raises one.
    LauncherElevation talking({script(
        "talk",
        "printf '%s\\n' "
        "'2026-01-01T00:00:00.000000Z  INFO shell::firewall::firewalld_api: firewall port opened zone=\"a ERROR b\"' "
        "'Error executing command as another user: ERROR ' "
        "'2026-01-01T00:00:00.000000Z  WARN shell: careful' "
        "'2026-01-01T00:00:00.000000Z ERROR shell: broken' "
        "'2026-01-01T00:00:00.000000Z DEBUG shell: detail  WARN ' >&2")});
    {
        // Lives in its own block, so it captures only the lines of this one run.
        lumidock::testing::LevelLog log;
        EXPECT_EQ(run_firewall_helper_elevated(talking, std::string("/bin/true"), kPort).kind, HelperOutcome::Kind::Done);
        // One entry for each line of the script, in the same order. The first stays info in spite
        // of the ERROR inside its zone name, the launcher's line without a level field comes in as
        // info, and the last stays debug in spite of the WARN in its message.
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"info", "firewall port opened zone="},
            {"info", "Error executing command"},
            {"warning", "careful"},
            {"error", "broken"},
            {"debug", "detail"},
        };
        const auto lines = log.lines();
        // Must hold before the loop, which uses the same index for both lists.
        ASSERT_EQ(lines.size(), expected.size()) << log.str();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(lines[i].starts_with(expected[i].first + " firewall helper line=\"")) << lines[i];
            EXPECT_NE(lines[i].find(expected[i].second), std::string::npos) << lines[i];
        }
    }

    // A launcher that does not exist must be reported as not started, and not be mixed up with a
    // refusal.
    LauncherElevation missing({(temp.path() / "no-pkexec").string()});
    const auto outcome = run_firewall_helper_elevated(missing, std::string("/bin/true"), kPort);
    EXPECT_EQ(outcome.kind, HelperOutcome::Kind::Failed);
    EXPECT_NE(outcome.text.find("could not start"), std::string::npos) << outcome.text;
    // Without a path to the helper there is nothing to run, and that is a failure too.
    EXPECT_EQ(run_firewall_helper_elevated(missing, std::nullopt, kPort).kind, HelperOutcome::Kind::Failed);
}

}  // namespace
}  // namespace lumidock::shell
