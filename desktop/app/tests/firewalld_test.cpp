// The firewall check and the helper against a firewalld stand-in on a
// private bus given as DBUS_SYSTEM_BUS_ADDRESS.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "firewall/elevation.h"
#include "firewall/firewalld_api.h"
#include "private_bus.h"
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
    EXPECT_EQ(firewall_port_from_args({"x", "--firewall-allow", "--firewall-port=9123"}), 9123);
    EXPECT_EQ(firewall_port_from_args({"--firewall-port=0"}), kPort);
    EXPECT_EQ(firewall_port_from_args({"--firewall-port=70000"}), kPort);
    EXPECT_EQ(firewall_port_from_args({"--firewall-port=12;rm"}), kPort);
}

// The helper runs directly as the same user in place of pkexec.
TEST_F(FirewalldTest, HelperReplacesTheServiceAndTheStateBecomesAllowed) {
    auto s = base_state();
    // An older rule for another port and a leftover of an interrupted run.
    s["runtime_services"]["lumidock"] = {{"ports", json::parse(R"([["7000", "tcp"]])")}};
    s["zones"]["home"]["services"].push_back("lumidock");
    s["permanent"]["services"]["lumidock"] = {{"ports", json::parse(R"([["7000", "tcp"]])")}};
    s["permanent"]["services"]["lumidock-replaced-3"] = {{"ports", json::parse(R"([["7000", "tcp"]])")}};
    s["permanent"]["zones"]["home"]["services"].push_back("lumidock");
    s["permanent"]["zones"]["drop"]["services"].push_back("lumidock-replaced-3");
    start(s);
    ASSERT_EQ(query_system_firewall_state(kPort), FirewallState::Blocked);

    LauncherElevation direct({});
    const auto outcome = run_firewall_helper_elevated(direct, std::string(LUMIDOCK_HELPER_PROBE), kPort);
    EXPECT_EQ(outcome.kind, HelperOutcome::Kind::Done) << outcome.text;

    const auto after = state();
    EXPECT_EQ(after["permanent"]["services"]["lumidock"]["ports"], json::parse(R"([["8737", "tcp"]])"));
    EXPECT_EQ(after["permanent"]["services"]["lumidock"]["short"], "Lumidock");
    EXPECT_EQ(after["permanent"]["services"]["lumidock"]["description"], "Lets the phone reach Lumidock");
    EXPECT_FALSE(after["permanent"]["services"].contains("lumidock-replaced-3"));
    EXPECT_EQ(after["permanent"]["zones"]["drop"]["services"], json::array());
    // Enabled in the zones in force, permanently and, after the reload, now.
    EXPECT_EQ(after["permanent"]["zones"]["home"]["services"], json::parse(R"(["ssh", "lumidock"])"));
    EXPECT_EQ(after["permanent"]["zones"]["public"]["services"], json::parse(R"(["dhcpv6-client", "lumidock"])"));
    EXPECT_EQ(after["zones"]["home"]["services"], json::parse(R"(["ssh", "lumidock"])"));
    EXPECT_EQ(after["calls"].back(), "reload");
    EXPECT_EQ(query_system_firewall_state(kPort), FirewallState::Allowed);
}

TEST_F(FirewalldTest, HelperFailureIsItsExitCode) {
    auto s = base_state();
    s["fail"] = {"config.addService2"};
    start(s);
    LauncherElevation direct({});
    const auto outcome = run_firewall_helper_elevated(direct, std::string(LUMIDOCK_HELPER_PROBE), kPort);
    EXPECT_EQ(outcome.kind, HelperOutcome::Kind::Failed);
    EXPECT_EQ(outcome.text, "helper exit code 1 (see the log)");
    EXPECT_EQ(query_system_firewall_state(kPort), FirewallState::Blocked);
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
