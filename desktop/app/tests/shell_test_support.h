#pragma once

// What the shell's tests share: an App over the framework's fake with a data
// directory of its own, a backend that listens on loopback and announces
// nothing, and the log lines of the test.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "lib/app.h"
#include "store/config.h"
#include "store/devices.h"
#include "temp_folder.h"
#include "testing/fake_application.h"

namespace lumidock::shell::testing {

using framework::testing::FakeApplication;
using lumidock::testing::TempFolder;

// Every line the process logs while it lives, message and fields as text.
class LogCapture {
public:
    LogCapture() : previous_(spdlog::default_logger()), sink_(std::make_shared<Sink>()) {
        auto logger = std::make_shared<spdlog::logger>("test", sink_);
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }

    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->lines_mutex);
        return sink_->lines;
    }
    // Lines that begin with `message` (a message with its fields after it).
    std::vector<std::string> matching(const std::string& message) const {
        std::vector<std::string> found;
        for (const auto& line : lines())
            if (line == message || line.starts_with(message + " ")) found.push_back(line);
        return found;
    }
    bool has(const std::string& message) const { return !matching(message).empty(); }
    void clear() {
        std::lock_guard lock(sink_->lines_mutex);
        sink_->lines.clear();
    }
    // Waits until a line with `message` was logged; false after `timeout`.
    bool wait_for(const std::string& message, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!has(message)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        void sink_it_(const spdlog::details::log_msg& message) override {
            std::lock_guard lock(lines_mutex);
            lines.emplace_back(message.payload.data(), message.payload.size());
        }
        void flush_() override {}
        mutable std::mutex lines_mutex;
        std::vector<std::string> lines;
    };

    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<Sink> sink_;
};

inline AppOptions test_app_options() {
    AppOptions options;
    options.workers = 2;
    options.blocking_threads = 2;
    options.listen_address = boost::asio::ip::address_v4::loopback();
    options.announce = [](std::string_view, std::string_view,
                          std::uint16_t) -> std::expected<mdns::MdnsAnnouncement, std::string> {
        return std::unexpected(std::string("no multicast in tests"));
    };
    // Neither the host's firewall nor an elevation prompt: the state stays
    // unknown (which publishes nothing) and the helper cannot run.
    options.firewall_check = [](std::uint16_t) { return FirewallState::Unknown; };
    options.firewall_helper = [](std::uint16_t) {
        return HelperOutcome{HelperOutcome::Kind::Failed, "no elevation in tests"};
    };
    return options;
}

// A data directory, a target folder, and the App over the fake.
class ShellFixture {
public:
    std::filesystem::path data_dir() const { return folder_ / "data"; }
    std::filesystem::path target_dir() const { return folder_ / "target"; }

    Config config() const {
        Config config;
        config.target_dir = target_dir();
        config.server_name = "Test PC";
        config.preferred_port = 0;  // the system picks a free port
        return config;
    }
    void save_test_config() const {
        std::filesystem::create_directories(data_dir());
        if (!save_config(config_path(data_dir()), config())) throw std::runtime_error("could not save config");
    }
    void save_paired_device(const std::string& display_name) const {
        std::filesystem::create_directories(data_dir());
        DeviceStore store{data_dir() / "paired_devices.json",
                          {PairedDevice{std::string(43, 'A'), display_name, display_name, "2025-01-01T00:00:00Z"}}};
        if (!save_paired_devices(store)) throw std::runtime_error("could not save devices");
    }

    // Builds the App and the fake with `args`; setup is the test's to run.
    void create(std::vector<std::string> args = {"lumidock"}) { create(test_app_options(), std::move(args)); }
    void create(AppOptions options, std::vector<std::string> args = {"lumidock"}) {
        app_ = std::make_unique<App>(data_dir(), std::move(options));
        fake_ = std::make_unique<FakeApplication>(app_hooks(*app_), std::move(args));
        app_->attach(*fake_);
    }

    App& app() { return *app_; }
    FakeApplication& fake() { return *fake_; }

protected:
    TempFolder folder_;
    LogCapture log_;
    // The App goes first: it stops its tasks before the fake they post to.
    std::unique_ptr<FakeApplication> fake_;
    std::unique_ptr<App> app_;
};

}  // namespace lumidock::shell::testing
