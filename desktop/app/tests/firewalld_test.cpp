// The firewall check and the helper against a firewalld stand-in on a
// private bus given as DBUS_SYSTEM_BUS_ADDRESS.

#include <sys/wait.h>

#include <fstream>
#include <optional>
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

constexpr std::uint16_t kPort = 8737;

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
    void write_state(const json& state) {
        std::ofstream out(state_file_);
        out << state.dump(1);
    }
    json state() const {
        std::ifstream in(state_file_);
        return json::parse(in);
    }

    TempFolder temp_;
    std::filesystem::path state_file_ = temp_.path() / "firewalld.json";
    PrivateSystemBus bus_;
    std::unique_ptr<ChildProcess> firewalld_;
};

TEST_F(FirewalldTest, WithoutFirewalldNothingIsNeeded) {
    EXPECT_EQ(query_system_firewall_state(kPort), FirewallState::NotNeeded);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (temp_.path() / "no-bus").string()).c_str(), 1);
    EXPECT_EQ(query_system_firewall_state(kPort), FirewallState::NotNeeded);
}

TEST_F(FirewalldTest, StateFollowsZonesAndTheService) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        FirewallState expected;
    };
    auto enable = [](json& s, const std::string& zone, const std::string& port) {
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
             s["zones"]["home"]["interfaces"] = json::array();
             s["zones"]["public"]["interfaces"] = json::array();
             enable(s, "public", "8737");
         },
         FirewallState::Allowed},
        {"zone settings unreadable", [](json& s) { s["fail"] = {"getZoneSettings2"}; }, FirewallState::Unknown},
    };
    bool started = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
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
    EXPECT_EQ(firewalld_service_name("Lumidock"), "lumidock");
    EXPECT_EQ(firewalld_service_name("Lumidock (replaced 0)"), "lumidock-replaced-0");
}

// The helper runs with raised rights: exactly one plain decimal port that
// the unprivileged server could have bound, or nothing at all.
TEST(FirewalldNames, HelperPortArguments) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::uint16_t> port;
        std::string refused;  // the value the refusal names
    };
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
        const auto result = lumidock::testing::run_command("'" LUMIDOCK_HELPER_PROBE "' --firewall-allow '--firewall-port=" +
                                                           value + "' 2>&1");
        EXPECT_EQ(WEXITSTATUS(result.status), 1);
        EXPECT_NE(result.output.find("ERROR"), std::string::npos) << result.output;
        // Inside the quoted error field, the value's own quotes are escaped.
        EXPECT_NE(result.output.find("refused firewall port \\\"" + value + "\\\""), std::string::npos)
            << result.output;
    }
    EXPECT_EQ(state().value("calls", json::array()), json::array());
}

// The helper runs directly as the same user in place of pkexec.
TEST_F(FirewalldTest, HelperReplacesTheServiceAndTheStateBecomesAllowed) {
    auto s = base_state();
    // An older rule for another port, in force in one zone by its service
    // (after a reload) and in another by the port an earlier helper added,
    // and a leftover of an interrupted run.
    s["runtime_services"]["lumidock"] = {{"ports", json::parse(R"([["7000", "tcp"]])")}};
    s["zones"]["home"]["services"].push_back("lumidock");
    s["zones"]["public"]["ports"] = json::parse(R"([["7000", "tcp"]])");
    s["permanent"]["services"]["lumidock"] = {{"ports", json::parse(R"([["7000", "tcp"]])")}};
    s["permanent"]["services"]["lumidock-replaced-3"] = {{"ports", json::parse(R"([["7000", "tcp"]])")}};
    s["permanent"]["zones"]["home"]["services"].push_back("lumidock");
    s["permanent"]["zones"]["drop"]["services"].push_back("lumidock-replaced-3");
    // What the administrator changed at run time only must survive.
    s["zones"]["home"]["services"].push_back("http");
    s["runtime_services"]["http"] = {{"ports", json::parse(R"([["80", "tcp"]])")}};
    s["zones"]["home"]["ports"] = json::parse(R"([["5000", "udp"]])");
    start(s);
    ASSERT_EQ(query_system_firewall_state(kPort), FirewallState::Blocked);

    lumidock::testing::LevelLog log;
    LauncherElevation direct({});
    const auto outcome = run_firewall_helper_elevated(direct, std::string(LUMIDOCK_HELPER_PROBE), kPort);
    EXPECT_EQ(outcome.kind, HelperOutcome::Kind::Done) << outcome.text;

    const auto after = state();
    EXPECT_EQ(after["permanent"]["services"]["lumidock"]["ports"], json::parse(R"([["8737", "tcp"]])"));
    EXPECT_EQ(after["permanent"]["services"]["lumidock"]["short"], "Lumidock");
    EXPECT_EQ(after["permanent"]["services"]["lumidock"]["description"], "Lets the phone reach Lumidock");
    EXPECT_FALSE(after["permanent"]["services"].contains("lumidock-replaced-3"));
    EXPECT_EQ(after["permanent"]["zones"]["drop"]["services"], json::array());
    // Enabled in the zones in force permanently, and now by its port.
    EXPECT_EQ(after["permanent"]["zones"]["home"]["services"], json::parse(R"(["ssh", "lumidock"])"));
    EXPECT_EQ(after["permanent"]["zones"]["public"]["services"], json::parse(R"(["dhcpv6-client", "lumidock"])"));
    EXPECT_EQ(after["zones"]["home"]["services"], json::parse(R"(["ssh", "http"])"));
    EXPECT_EQ(after["zones"]["home"]["ports"], json::parse(R"([["5000", "udp"], ["8737", "tcp"]])"));
    EXPECT_EQ(after["zones"]["public"]["ports"], json::parse(R"([["8737", "tcp"]])"));
    EXPECT_EQ(after["zones"]["drop"].value("ports", json::array()), json::array());
    // No reload: it would have dropped every change made at run time alone.
    for (const auto& call : after["calls"]) EXPECT_NE(call, "reload");
    EXPECT_EQ(query_system_firewall_state(kPort), FirewallState::Allowed);
    // The helper's own lines are in this program's log, marked as its.
    const auto text = log.str();
    EXPECT_NE(text.find("info firewall helper line=\""), std::string::npos) << text;
    EXPECT_NE(text.find("firewall allow rule added"), std::string::npos) << text;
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

TEST(FirewallElevation, OutcomesOfTheLauncher) {
    TempFolder temp;
    auto script = [&](const std::string& name, const std::string& body) {
        const auto path = temp.path() / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    };
    // pkexec's exit code when the user dismisses the dialog.
    LauncherElevation dismissed({script("dismiss", "exit 126")});
    EXPECT_EQ(run_firewall_helper_elevated(dismissed, std::string("/bin/true"), kPort).kind,
              HelperOutcome::Kind::Cancelled);
    LauncherElevation refused({script("refuse", "exit 127")});
    EXPECT_EQ(run_firewall_helper_elevated(refused, std::string("/bin/true"), kPort).text,
              "not authorized to change the firewall");
    // The helper sees exactly its switch and the port.
    const auto args_file = temp.path() / "args";
    LauncherElevation recording({script("record", "shift; printf '%s\\n' \"$@\" > '" + args_file.string() + "'")});
    EXPECT_EQ(run_firewall_helper_elevated(recording, std::string("/opt/lumidock"), 9123).kind,
              HelperOutcome::Kind::Done);
    std::ifstream in(args_file);
    std::stringstream args;
    args << in.rdbuf();
    EXPECT_EQ(args.str(), "--firewall-allow\n--firewall-port=9123\n");

    LauncherElevation missing({(temp.path() / "no-pkexec").string()});
    const auto outcome = run_firewall_helper_elevated(missing, std::string("/bin/true"), kPort);
    EXPECT_EQ(outcome.kind, HelperOutcome::Kind::Failed);
    EXPECT_NE(outcome.text.find("could not start"), std::string::npos) << outcome.text;
    EXPECT_EQ(run_firewall_helper_elevated(missing, std::nullopt, kPort).kind, HelperOutcome::Kind::Failed);
}

}  // namespace
}  // namespace lumidock::shell
