#include "lib/runs.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/app.h"
#include "lib/json_forms.h"
#include "lib/status.h"
#include "lib/texts.h"

namespace lumidock::shell {
namespace {

// Whole seconds from `since` to `now`; 0 when the clock seems to go back.
std::chrono::seconds whole_seconds(RunTracker::TimePoint since, RunTracker::TimePoint now) {
    if (now <= since) return std::chrono::seconds(0);
    return std::chrono::floor<std::chrono::seconds>(now - since);
}

}  // namespace

bool RunTracker::note_receiving(const RunProgress& now_receiving, TimePoint now) {
    last_activity = now;
    device = now_receiving.device;
    progress = now_receiving;
    if (active) return false;
    active = true;
    stored = 0;
    failed = 0;
    last_failed = 0;
    return true;
}

void RunTracker::note_file_stored(bool duplicate, TimePoint now) {
    last_activity = now;
    if (!duplicate) ++stored;
}

void RunTracker::note_upload_failed(TimePoint now) {
    last_activity = now;
    ++failed;
}

std::optional<RunProgress> RunTracker::held_progress(TimePoint now) const {
    if (!last_activity || !progress) return std::nullopt;
    if (whole_seconds(*last_activity, now) >= kReceivingHold) return std::nullopt;
    return progress;
}

std::optional<EndedRun> RunTracker::end_if_due(TimePoint now) {
    if (!last_activity) return std::nullopt;
    if (whole_seconds(*last_activity, now) < kRunQuietPeriod) return std::nullopt;
    // Only duplicates since the last run: nothing to end, and the activity
    // stays until the next run begins.
    if (!active && stored == 0 && failed == 0) return std::nullopt;
    EndedRun ended{device.value_or(std::string()), stored};
    last_failed = failed;
    active = false;
    last_activity.reset();
    progress.reset();
    stored = 0;
    failed = 0;
    return ended;
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point now) {
    const auto since_epoch = now.time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::milliseconds>(since_epoch).count());
}

boost::asio::awaitable<void> forward_server_events(App& app, lumidock::EventReceiver events) {
    for (;;) {
        auto [error, received] = co_await events.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error) co_return;
        if (!received) {
            // Lost events are neither counted nor forwarded.
            if (received.error().kind == RecvError::Kind::Lagged) continue;
            co_return;
        }
        const ServerEvent& event = *received;
        const auto now = std::chrono::steady_clock::now();
        if (const auto* stored = std::get_if<ServerEvent::FileStored>(&event.value)) {
            app.run_tracker.with([&](RunTracker& tracker) { tracker.note_file_stored(stored->duplicate, now); });
        } else if (std::holds_alternative<ServerEvent::UploadFailed>(event.value)) {
            app.run_tracker.with([&](RunTracker& tracker) { tracker.note_upload_failed(now); });
        } else {
            // A new phone: "unpaired" gives way at once.
            refresh_status(app);
        }
        app.application().emit("server-event", to_json(event));
    }
}

boost::asio::awaitable<void> notify_when_quiet(App& app) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::seconds(5));
        auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error) co_return;
        notify_run_finished(app);
        refresh_status(app);
    }
}

void notify_run_finished(App& app) {
    const auto now = std::chrono::steady_clock::now();
    const auto ended = app.run_tracker.with([&](RunTracker& tracker) { return tracker.end_if_due(now); });
    if (!ended) return;

    const std::string path = device_target_path(app, ended->device);
    if (ended->count >= 1) {
        const std::string count = std::to_string(ended->count);
        const char* body_key = ended->count == 1 ? "notify.done_body_one" : "notify.done_body";
        send_notification(app, lookup_text("notify.done_title"),
                          format_text(body_key, {{"count", count}, {"device", ended->device}, {"path", path}}));
    }
    LastRun run{ended->device, ended->count, path, unix_millis(std::chrono::system_clock::now())};
    app.run_tracker.with([&](RunTracker& tracker) { tracker.last_run = run; });
    app.application().emit("run-finished", to_json(run));
}

std::string device_target_path(App& app, std::string_view device) {
    return app.backend.with([&](const std::optional<Backend>& backend) -> std::string {
        if (!backend) return {};
        const std::filesystem::path& target = backend->core->storage.target_dir;
        const std::optional<std::string> folder =
            backend->core->devices.with([&](const DeviceStore& store) -> std::optional<std::string> {
                // The service names a sender by its folder, so that is what
                // the status and the run carry; matching the display name
                // alone would point the notification at the target folder
                // for nearly every device.
                for (const auto& paired : store.devices) {
                    if (paired.folder_name == device) return paired.folder_name;
                }
                for (const auto& paired : store.devices) {
                    if (paired.display_name == device) return paired.folder_name;
                }
                return std::nullopt;
            });
        return path_text(folder ? target / *folder : target);
    });
}

void send_notification(App& app, const std::string& title, const std::string& body) {
    app.application().notify(title, body);
}

}  // namespace lumidock::shell
