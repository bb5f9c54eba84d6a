#pragma once

// The update flow: automatic checks, the check from the tray, the marker that
// keeps the start after an update windowless.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/texts.h"
#include "lumidock/framework/application.h"

namespace lumidock::shell {

class App;

inline constexpr const char* kUpdateMarkerName = "update-relaunch";
// The version that failed here itself (it did not run, did not come up, or
// the installer refused its package): the automatic checks pass over it
// until the feed offers another one.
inline constexpr const char* kFailedUpdateName = "update-failed";

// Why a version is remembered as failed. Unknown: a file written before the
// reason was kept with the version.
enum class FailureReason { NotRunnable, DidNotStart, MissingDependencies, PackageRefused, Unknown };

struct FailedUpdate {
    std::string version;
    FailureReason reason = FailureReason::Unknown;
    // What happened, in the words of whatever failed: for the log.
    std::string error;
    bool operator==(const FailedUpdate&) const = default;
};

// The remembered version, if any. The file holds the version, then on
// lines of their own the reason's name and the error; a file of the version
// alone reads as the reason Unknown.
std::optional<FailedUpdate> failed_update(const std::filesystem::path& data_dir);
std::optional<std::string> failed_update_version(const std::filesystem::path& data_dir);

// Whether a failure of the install is the version's own fault and so keeps
// it from the automatic checks; the reason it is remembered with.
std::optional<FailureReason> remembered_reason(framework::InstallFailure::Cause cause);

// A newer version that the feed offers: handed to the installer, to be
// installed by hand (no installer this copy can use), or left alone because
// it failed here before.
struct UpdateFound {
    enum class Kind { Installing, InstallByHand, FailedBefore };
    Kind kind = Kind::Installing;
    std::string version;
    bool operator==(const UpdateFound&) const = default;
};

// A failed check or install.
struct UpdateError {
    // The check's error text, or what happened to the install (for the log:
    // it may hold the installer's own words).
    std::string error;
    // Set when the install of `version` was tried and failed.
    std::optional<framework::InstallFailure::Cause> cause;
    std::string version;
    // Set when a check from the tray tried a version remembered as failed.
    std::optional<FailedUpdate> failed_before;
    explicit UpdateError(std::string text) : error(std::move(text)) {}
    UpdateError(framework::InstallFailure failure, std::string tried, std::optional<FailedUpdate> before)
        : error(std::move(failure.error)), cause(failure.cause), version(std::move(tried)), failed_before(std::move(before)) {}
};

// Nothing to do (none), what was found, or the error.
using UpdateOutcome = std::expected<std::optional<UpdateFound>, UpdateError>;

// A check from the tray always tries, a version remembered as failed
// included: the user asked for it. An automatic one passes over that
// version.
enum class CheckOrigin { Automatic, Tray };

// "MERVANTO_UPDATE_ENDPOINT" when it is set, valid UTF-8 and not empty.
std::optional<std::string> update_endpoint_override();

// The body of run_update; blocks (feed, download, install), so it runs on
// the blocking pool. A successful install ends the process, after
// `before_end` (the program's stop, which an update's end goes through as
// Quit does).
UpdateOutcome run_update_blocking(framework::Application& application, const std::filesystem::path& data_dir,
                                  const std::optional<std::string>& endpoint_override,
                                  CheckOrigin origin = CheckOrigin::Automatic,
                                  const std::function<void()>& before_end = {});

// run_update on the blocking pool, with the process's environment.
boost::asio::awaitable<UpdateOutcome> run_update(App& app, CheckOrigin origin);

// The dialog of a check from the tray: busy, already running, or the
// outcome of a run.
struct UpdateMessage {
    std::string text;
    framework::MessageKind kind = framework::MessageKind::Info;
};
UpdateMessage busy_update_message();
UpdateMessage running_update_message();
// In the chosen language, or in a given one. An install that failed is told
// in plain words (the installer's own text is in the log only), followed by
// why the version failed here before when the tray tried it again.
UpdateMessage update_outcome_message(const UpdateOutcome& outcome);
UpdateMessage update_outcome_message(const UpdateOutcome& outcome, Language language);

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

// At quit: removes a download that is still running from the program's
// folder or the cache folder.
void clean_up_update_at_quit(const std::filesystem::path& program_folder = {});

// True when the marker "update-relaunch" in the data directory was written
// less than 600 s ago; the marker is deleted whatever its age.
bool recent_update_relaunch(App& app);
bool recent_update_relaunch(const std::filesystem::path& data_dir,
                            std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

}  // namespace lumidock::shell
