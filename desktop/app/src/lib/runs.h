#pragma once

// Runs of incoming files: the tracker kept in App, the task that counts and
// forwards the service's events, and the task that ends a quiet run.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

// The core's status.h (StatusHub receivers); a plain "status.h" here would
// name lib/status.h.
#include "service/core_state.h"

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

// A run that the quiet check ended.
struct EndedRun {
    std::string device;  // empty when no "receiving" status named one
    std::uint32_t count = 0;
    friend bool operator==(const EndedRun&, const EndedRun&) = default;
};

// "receiving" stays shown this long after the run's last activity.
inline constexpr std::chrono::seconds kReceivingHold{5};
// A run ends this long after its last activity (checked every 5 s).
inline constexpr std::chrono::seconds kRunQuietPeriod{120};

// The grouping of incoming files into runs. Plain logic: the monotonic time
// comes in with every call.
struct RunTracker {
    using TimePoint = std::chrono::steady_clock::time_point;

    std::optional<RunProgress> progress;
    std::optional<std::string> device;
    std::optional<LastRun> last_run;
    std::optional<TimePoint> last_activity;
    std::uint32_t stored = 0;
    std::uint32_t failed = 0;
    std::uint32_t last_failed = 0;
    bool active = false;

    // The service reports a transfer. True when this begins a run: the
    // counts of the previous one are cleared and its start is to be told.
    bool note_receiving(const RunProgress& now_receiving, TimePoint now);
    // A stored file counts; a duplicate is activity only.
    void note_file_stored(bool duplicate, TimePoint now);
    void note_upload_failed(TimePoint now);
    // The last transfer while fewer than 5 whole seconds have passed since
    // the last activity.
    std::optional<RunProgress> held_progress(TimePoint now) const;
    // Ends the run when 120 whole seconds or more have passed since its last
    // activity (and it began, or counted a file); nothing otherwise.
    std::optional<EndedRun> end_if_due(TimePoint now);
};

// Whole milliseconds since the Unix epoch; 0 for a clock before it.
std::uint64_t unix_millis(std::chrono::system_clock::time_point now);

// One per backend; ends when the backend's core state is gone.
boost::asio::awaitable<void> forward_server_events(App& app, lumidock::EventReceiver events);

// For the life of the process: every 5 s, end a quiet run and re-derive the
// status.
boost::asio::awaitable<void> notify_when_quiet(App& app);

// Ends the run when it is due: the "done" notification (when files were
// stored), the LastRun, the event "run-finished".
void notify_run_finished(App& app);

// The target folder joined with the folder of the paired device whose folder
// name is `device` (else the first whose display name is); the target folder
// itself when none has it; empty when no backend runs.
std::string device_target_path(App& app, std::string_view device);

// A desktop notification; a failure to show it is ignored.
void send_notification(App& app, const std::string& title, const std::string& body);

}  // namespace lumidock::shell
