#pragma once

// Runs of incoming files: the tracker kept in App, the task that counts and
// forwards the service's events, and the task that ends a quiet run.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

// The core's status.h (StatusHub receivers); a plain "status.h" here would
// name lib/status.h.
#include "server/core_state.h"

namespace lumidock::shell {

class App;

struct LastRun {
    std::string device;  // folder name as the service reports it; empty when none was seen
    std::uint32_t count = 0;
    std::string path;
    std::uint64_t finished_at_ms = 0;
    friend bool operator==(const LastRun&, const LastRun&) = default;
};

struct RunProgress {
    std::string device;
    std::string file;
    std::uint8_t percent = 0;
    friend bool operator==(const RunProgress&, const RunProgress&) = default;
};

struct RunTracker {
    std::optional<RunProgress> progress;
    std::optional<std::string> device;
    std::optional<LastRun> last_run;
    std::optional<std::chrono::steady_clock::time_point> last_activity;
    std::uint32_t stored = 0;
    std::uint32_t failed = 0;
    std::uint32_t last_failed = 0;
    bool active = false;
};

// One per backend; ends when the backend's core state is gone.
boost::asio::awaitable<void> forward_server_events(App& app, lumidock::EventReceiver events);

// For the life of the process: every 5 s, end a quiet run and re-derive the
// status.
boost::asio::awaitable<void> notify_when_quiet(App& app);

}  // namespace lumidock::shell
