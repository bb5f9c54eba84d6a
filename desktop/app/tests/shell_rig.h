#pragma once

// An App over the framework's fake, with a data directory of its own, a
// server that listens on loopback only and no mDNS announcement.

#include <memory>

#include <boost/asio/ip/address_v4.hpp>

#include "english.h"
#include "lib/app.h"
#include "store/config.h"
#include "temp_folder.h"
#include "testing/fake_application.h"

namespace lumidock::shell::rig {

namespace fs = std::filesystem;
using framework::testing::FakeApplication;

inline AppOptions test_options() {
    AppOptions options;
    options.workers = 2;
    options.blocking_threads = 2;
    options.listen_address = boost::asio::ip::address_v4::loopback();
    // Nothing may be multicast from a test on the host's network.
    options.announce = [](std::string_view, std::string_view, std::uint16_t)
        -> std::expected<mdns::MdnsAnnouncement, std::string> { return std::unexpected(std::string("no mDNS in tests")); };
    options.core.interface_addresses = [] {
        platform::Ipv4InterfaceAddress lan;
        lan.interface_name = "eth0";
        lan.address = {192, 168, 1, 20};
        lan.netmask = {255, 255, 255, 0};
        lan.up = true;
        return std::vector<platform::Ipv4InterfaceAddress>{lan};
    };
    // Neither the host's firewall nor an elevation prompt: the state stays
    // unknown (which publishes nothing) and the helper cannot run.
    options.firewall_check = [](std::uint16_t) { return FirewallState::Unknown; };
    options.firewall_helper = [](std::uint16_t) {
        return HelperOutcome{HelperOutcome::Kind::Failed, "no elevation in tests"};
    };
    return options;
}

struct ShellRig {
    lumidock::testing::TempFolder temp;
    fs::path data = temp / "data";
    fs::path target = temp / "Pictures" / "Lumidock";
    std::unique_ptr<App> app = std::make_unique<App>(data, test_options());
    FakeApplication fake{app_hooks(*app)};

    ShellRig() {
        fs::create_directories(data);
        app->attach(fake);
    }
    explicit ShellRig(AppOptions options) : app(std::make_unique<App>(data, std::move(options))) {
        fs::create_directories(data);
        app->attach(fake);
    }
    // The runtime stops before the fake goes: no task may reach a dead fake.
    ~ShellRig() { app.reset(); }

    void write_config(FolderLayout layout = FolderLayout::Month, std::uint16_t port = 0, std::string name = "Desk") {
        ASSERT_TRUE(save_config(config_path(data), Config{target, std::move(name), port, layout}));
    }
    std::optional<Config> config() const {
        auto loaded = load_config(config_path(data));
        return loaded ? *loaded : std::nullopt;
    }
    // Starts the backend from the written configuration (port 0: any free one).
    void start() {
        auto config = load_config(config_path(data));
        ASSERT_TRUE(config && *config);
        auto started = start_backend(*app, **config);
        ASSERT_TRUE(started) << started.error();
    }
    std::shared_ptr<CoreState> core() {
        auto core = with_backend(*app);
        return core ? *core : nullptr;
    }
    // A command as a page calls it, answered as the page receives it.
    framework::CommandResult call(const std::string& command, framework::Json args = framework::Json::object()) {
        auto result = fake.invoke_and_wait("settings", command, std::move(args), std::chrono::seconds(20));
        if (!result) return std::unexpected(std::string("no answer within 20 s"));
        return *result;
    }
    // Pumps the main-thread queue until `done` holds; work finished on other
    // threads posts nothing, so the condition is looked at every few ms.
    bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            fake.pump_until(done, std::chrono::milliseconds(5));
        }
        return true;
    }
    std::vector<framework::testing::EmittedEvent> events(const std::string& name) const {
        std::vector<framework::testing::EmittedEvent> found;
        for (auto& event : fake.emitted())
            if (event.event == name) found.push_back(event);
        return found;
    }
};

}  // namespace lumidock::shell::rig
