#pragma once

// The update flow: automatic checks, the check from the tray, the marker that
// keeps the start after an update windowless.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lumidock/framework/application.h"

namespace lumidock::shell {

class App;

inline constexpr const char* kUpdateMarkerName = "update-relaunch";
// The version that failed to install or to come up, not tried again until
// the feed offers another one.
inline constexpr const char* kFailedUpdateName = "update-failed";

// A newer version that the feed offers: handed to the installer, to be
// installed by hand (no installer this copy can use), or left alone because
// it failed here before.
struct UpdateFound {
    enum class Kind { Installing, InstallByHand, FailedBefore };
    Kind kind = Kind::Installing;
    std::string version;
    bool operator==(const UpdateFound&) const = default;
};

// Nothing to do (none), what was found, or the error.
using UpdateOutcome = std::expected<std::optional<UpdateFound>, std::string>;

// "MERVANTO_UPDATE_ENDPOINT" when it is set, valid UTF-8 and not empty.
std::optional<std::string> update_endpoint_override();

// The body of run_update; blocks (feed, download, install), so it runs on
// the blocking pool. A successful install ends the process.
UpdateOutcome run_update_blocking(framework::Application& application, const std::filesystem::path& data_dir,
                                  const std::optional<std::string>& endpoint_override);

// run_update on the blocking pool, with the process's environment.
boost::asio::awaitable<UpdateOutcome> run_update(App& app);

// The dialog of a check from the tray: busy, already running, or the
// outcome of a run.
struct UpdateMessage {
    std::string text;
    framework::MessageKind kind = framework::MessageKind::Info;
};
UpdateMessage busy_update_message();
UpdateMessage running_update_message();
UpdateMessage update_outcome_message(const UpdateOutcome& outcome);

// The log line of a check's outcome; a check from the tray logs "nothing to
// do" at INFO, the automatic one at DEBUG.
void log_update_outcome(const UpdateOutcome& outcome, bool from_tray);

// The check started from the tray; its result is shown in a message dialog.
boost::asio::awaitable<void> check_updates_now(App& app);

struct AutoUpdateTimings {
    std::chrono::steady_clock::duration first = std::chrono::seconds(90);
    std::chrono::steady_clock::duration busy_retry = std::chrono::seconds(600);
    std::chrono::steady_clock::duration interval = std::chrono::hours(6);
};

// For the life of the process: checks 90 s after start, then every 6 hours;
// while files are being received a due check waits 600 s at a time.
boost::asio::awaitable<void> auto_update_loop(App& app);
boost::asio::awaitable<void> auto_update_loop(App& app, AutoUpdateTimings timings);

// At the start of the process: logs why a new version could not start when
// this is the previous one started again in its place and remembers that
// version in the data directory, and removes what an earlier update left in
// the program's folder (empty: the running one's) and the cache folder.
void clean_up_after_update(const std::filesystem::path& data_dir, const std::filesystem::path& program_folder = {});

// The version remembered as failed, if any.
std::optional<std::string> failed_update_version(const std::filesystem::path& data_dir);
// At quit: removes a download that is still running from the program's
// folder or the cache folder.
void clean_up_update_at_quit(const std::filesystem::path& program_folder = {});

// True when the marker "update-relaunch" in the data directory was written
// less than 600 s ago; the marker is deleted whatever its age.
bool recent_update_relaunch(App& app);
bool recent_update_relaunch(const std::filesystem::path& data_dir,
                            std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

}  // namespace lumidock::shell
