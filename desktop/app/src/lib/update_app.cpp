// The update flow's tasks over the application state: the run on the
// blocking pool, the check from the tray, the automatic checks.

#include "lib/update.h"

#include <exception>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "lib/app.h"
#include "lib/product.h"
#include "lib/status.h"
#include "lib/texts.h"

namespace lumidock::shell {

namespace asio = boost::asio;

asio::awaitable<UpdateOutcome> run_update(App& app) {
    const auto endpoint = update_endpoint_override();
    auto& application = app.application();
    const auto& data_dir = app.data_dir;
    // A run that throws is a failed check, not the end of the automatic
    // checks for the rest of the process.
    UpdateOutcome outcome = std::unexpected(std::string("the update check failed"));
    try {
        outcome = co_await run_blocking(app.runtime().blocking(), [&application, &data_dir, &endpoint] {
            return run_update_blocking(application, data_dir, endpoint);
        });
    } catch (const std::exception& failure) {
        outcome = std::unexpected(std::string(failure.what()));
    } catch (...) {
    }
    co_return outcome;
}

UpdateMessage busy_update_message() { return {lookup_text("update.busy"), framework::MessageKind::Info}; }
UpdateMessage running_update_message() { return {lookup_text("update.running"), framework::MessageKind::Info}; }

namespace {

// The right to run the one update check of the process; given back when
// the holder ends.
class UpdateTurn {
public:
    explicit UpdateTurn(App& app) : app_(app), held_(!app.update_running.exchange(true)) {}
    ~UpdateTurn() {
        if (held_) app_.update_running.store(false);
    }
    UpdateTurn(const UpdateTurn&) = delete;
    UpdateTurn& operator=(const UpdateTurn&) = delete;
    bool held() const { return held_; }

private:
    App& app_;
    bool held_;
};

}  // namespace

UpdateMessage update_outcome_message(const UpdateOutcome& outcome) {
    if (!outcome) return {format_text("update.failed", {{"error", outcome.error()}}), framework::MessageKind::Error};
    if (!*outcome) return {format_text("update.up_to_date", {{"version", kVersion}}), framework::MessageKind::Info};
    const auto& found = **outcome;
    switch (found.kind) {
        case UpdateFound::Kind::InstallByHand:
            return {format_text("update.by_hand", {{"version", found.version}}), framework::MessageKind::Info};
        case UpdateFound::Kind::FailedBefore:
            return {format_text("update.failed_before", {{"version", found.version}}), framework::MessageKind::Info};
        case UpdateFound::Kind::Installing:
            break;
    }
    return {format_text("update.installing", {{"version", found.version}}), framework::MessageKind::Info};
}

void log_update_outcome(const UpdateOutcome& outcome, bool from_tray) {
    if (!outcome) {
        log::warn("update check failed", {{"error", log::quoted(std::string_view(outcome.error()))}});
        return;
    }
    if (!*outcome) {
        if (from_tray) {
            log::info("no update available");
        } else {
            log::debug("no update available");
        }
        return;
    }
    const auto& found = **outcome;
    const auto version = log::quoted(std::string_view(found.version));
    switch (found.kind) {
        case UpdateFound::Kind::Installing:
            log::info("update installed", {{"version", version}});
            break;
        case UpdateFound::Kind::InstallByHand:
            // Logged when it was found.
            break;
        case UpdateFound::Kind::FailedBefore:
            if (from_tray) log::info("update skipped: this version failed before", {{"version", version}});
            break;
    }
}

asio::awaitable<void> check_updates_now(App& app) {
    UpdateMessage message;
    if (transfer_in_progress(app)) {
        log::info("update check not run: files are being received");
        message = busy_update_message();
    } else if (UpdateTurn turn(app); !turn.held()) {
        // A second download beside the first would only compete with it.
        log::info("update check not run: another check is running");
        message = running_update_message();
    } else {
        const auto outcome = co_await run_update(app);
        log_update_outcome(outcome, true);
        message = update_outcome_message(outcome);
    }
    app.application().show_message(kProductName, message.text, message.kind);
}

asio::awaitable<void> auto_update_loop(App& app) { co_await auto_update_loop(app, AutoUpdateTimings{}); }

asio::awaitable<void> auto_update_loop(App& app, AutoUpdateTimings timings) {
    clean_up_after_update(app.data_dir);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(timings.first);
    co_await timer.async_wait(asio::use_awaitable);
    while (true) {
        std::optional<UpdateTurn> turn;
        // A check from the tray that runs counts as this one's busy time too.
        while (transfer_in_progress(app) || !turn.emplace(app).held()) {
            turn.reset();
            timer.expires_after(timings.busy_retry);
            co_await timer.async_wait(asio::use_awaitable);
        }
        const auto outcome = co_await run_update(app);
        turn.reset();
        log_update_outcome(outcome, false);
        timer.expires_after(timings.interval);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

bool recent_update_relaunch(App& app) { return recent_update_relaunch(app.data_dir); }

}  // namespace lumidock::shell
