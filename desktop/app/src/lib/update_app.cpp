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

asio::awaitable<UpdateOutcome> run_update(App& app, CheckOrigin origin) {
    // Read into a local of the coroutine, which outlives the blocking run awaited below; that is
    // why the lambda may capture it by reference.
    const auto endpoint = update_endpoint_override();
    auto& application = app.application();
    const auto& data_dir = app.data_dir;
    // A run that throws is a failed check, not the end of the automatic
    // checks for the rest of the process.
    UpdateOutcome outcome = std::unexpected(UpdateError("the update check failed"));
    try {
        // The stop runs on this thread of the blocking pool; the requests
        // it waits for have the pool's other threads.
        outcome = co_await run_blocking(app.runtime().blocking(), [&app, &application, &data_dir, &endpoint, origin] {
            return run_update_blocking(application, data_dir, endpoint, origin, [&app] { stop_app(app); });
        });
    } catch (const std::exception& failure) {
        // The exception's own text replaces the general one set above. Something thrown that is
        // not a std::exception leaves the general text in place.
        outcome = std::unexpected(UpdateError(failure.what()));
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
    // exchange returns the earlier value, so only the caller that found false holds the turn.
    // Testing and setting in one step keeps two checks that start together from both getting it.
    explicit UpdateTurn(App& app) : app_(app), held_(!app.update_running.exchange(true)) {}
    ~UpdateTurn() {
        // An object that did not get the turn must leave the flag alone, or it would free the turn
        // of the check that is still running.
        if (held_) app_.update_running.store(false);
    }
    // A copy would clear the flag a second time, possibly while another check holds it.
    UpdateTurn(const UpdateTurn&) = delete;
    UpdateTurn& operator=(const UpdateTurn&) = delete;
    bool held() const { return held_; }

private:
    App& app_;
    bool held_;
};

}  // namespace

namespace {

using Cause = framework::InstallFailure::Cause;

// The plain words for an install that failed; none where our own error
// text says it (a download, this machine).
std::optional<std::string_view> cause_text_key(Cause cause) {
    // There is no default, so a compiler that warns about unhandled enum values can point out a
    // cause added later. Download and Local give no key, and update_outcome_message then shows the
    // error text itself.
    switch (cause) {
        case Cause::NotRunnable: return "update.not_runnable";
        case Cause::MissingDependencies: return "update.missing_dependencies";
        case Cause::PackageRefused: return "update.package_refused";
        case Cause::Declined: return "update.declined";
        case Cause::InstallerAbsent: return "update.installer_absent";
        case Cause::InstallerStopped: return "update.installer_stopped";
        case Cause::InstallerTimedOut: return "update.installer_timed_out";
        case Cause::InstallerFailed: return "update.installer_failed";
        case Cause::NotInstalled: return "update.not_installed";
        case Cause::Download:
        case Cause::Local: break;
    }
    return std::nullopt;
}

std::string_view failed_before_key(FailureReason reason) {
    switch (reason) {
        case FailureReason::NotRunnable: return "update.before_not_runnable";
        case FailureReason::DidNotStart: return "update.before_did_not_start";
        case FailureReason::MissingDependencies: return "update.before_missing_dependencies";
        case FailureReason::PackageRefused: return "update.before_package_refused";
        case FailureReason::Unknown: break;
    }
    return "update.before_unknown";
}

}  // namespace

UpdateMessage update_outcome_message(const UpdateOutcome& outcome) {
    return update_outcome_message(outcome, choose_language());
}

UpdateMessage update_outcome_message(const UpdateOutcome& outcome, Language language) {
    if (!outcome) {
        const auto& error = outcome.error();
        // cause is set only when an install was tried. A check that failed earlier, for instance
        // because the feed could not be read, has none and takes the "update.failed" text. So does
        // Cause::Download, whereas Cause::Declined gives "update.declined" filled with the
        // version.
        const auto key = error.cause ? cause_text_key(*error.cause) : std::nullopt;
        std::string text = key ? format_text_in(language, *key, {{"version", error.version}})
                               : format_text_in(language, "update.failed", {{"error", error.error}});
        // Set only when the tray retried a version remembered as failed; the older reason follows
        // the new one as a second sentence.
        if (error.failed_before)
            text += " " + format_text_in(language, failed_before_key(error.failed_before->reason),
                                         {{"version", error.failed_before->version}});
        return {std::move(text), framework::MessageKind::Error};
    }
    // Two layers are opened here: the first star takes the optional out of the expected, and an
    // empty optional means the feed had nothing newer. The version shown is then the running one.
    if (!*outcome)
        return {format_text_in(language, "update.up_to_date", {{"version", kVersion}}), framework::MessageKind::Info};
    const auto& found = **outcome;
    switch (found.kind) {
        case UpdateFound::Kind::InstallByHand:
            return {format_text_in(language, "update.by_hand", {{"version", found.version}}),
                    framework::MessageKind::Info};
        case UpdateFound::Kind::FailedBefore:
            // UpdateFound carries no reason, so this uses the wording for an unknown one.
            return {format_text_in(language, "update.before_unknown", {{"version", found.version}}),
                    framework::MessageKind::Info};
        case UpdateFound::Kind::Installing:
            break;
    }
    return {format_text_in(language, "update.installing", {{"version", found.version}}), framework::MessageKind::Info};
}

void log_update_outcome(const UpdateOutcome& outcome, bool from_tray) {
    if (!outcome) {
        log::warn("update check failed", {{"error", log::quoted(std::string_view(outcome.error().error))}});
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
            // Logged at the hand-over, before the process ended.
            break;
        case UpdateFound::Kind::InstallByHand:
            // Logged when it was found.
            break;
        case UpdateFound::Kind::FailedBefore:
            // An automatic check needs no line here, because run_update_blocking has already
            // logged the skip at DEBUG.
            if (from_tray) log::info("update skipped: this version failed before", {{"version", version}});
            break;
    }
}

asio::awaitable<void> check_updates_now(App& app) {
    UpdateMessage message;
    // Asked before the turn is taken, so a check refused because of a transfer never touches
    // update_running.
    if (transfer_in_progress(app)) {
        log::info("update check not run: files are being received");
        // A variable declared in an if condition lives through its else branches too. The turn is
        // therefore held while run_update is awaited below, and given back before the dialog is
        // shown.
        message = busy_update_message();
    } else if (UpdateTurn turn(app); !turn.held()) {
        // A second download beside the first would only compete with it.
        log::info("update check not run: another check is running");
        message = running_update_message();
    } else {
        const auto outcome = co_await run_update(app, CheckOrigin::Tray);
        log_update_outcome(outcome, true);
        message = update_outcome_message(outcome);
    }
    app.application().show_message(kProductName, message.text, message.kind);
}

asio::awaitable<void> auto_update_loop(App& app) { co_await auto_update_loop(app, AutoUpdateTimings{}); }

asio::awaitable<void> auto_update_loop(App& app, AutoUpdateTimings timings) {
    // Runs before the first wait, so a version that failed to start is already remembered when the
    // first check reads the file.
    clean_up_after_update(app.data_dir);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(timings.first);
    // With plain use_awaitable a cancelled wait throws, which ends this coroutine; the other waits
    // of the loop behave the same way.
    co_await timer.async_wait(asio::use_awaitable);
    while (true) {
        // An optional, so that the turn can be given back before the long wait instead of at the
        // end of the round.
        std::optional<UpdateTurn> turn;
        // A check from the tray that runs counts as this one's busy time too.
        while (transfer_in_progress(app) || !turn.emplace(app).held()) {
            turn.reset();
            // With the default timings, a check that falls due at the start of a 25 minute
            // transfer looks again after about 10, 20 and 30 minutes, and runs at the third look.
            timer.expires_after(timings.busy_retry);
            co_await timer.async_wait(asio::use_awaitable);
        }
        const auto outcome = co_await run_update(app, CheckOrigin::Automatic);
        // Given back before the wait: a turn held through the interval would have checks from the
        // tray answered with "already running" for six hours.
        turn.reset();
        log_update_outcome(outcome, false);
        // The interval counts from the end of the run, so a long download moves the next check
        // back by its own length.
        timer.expires_after(timings.interval);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

bool recent_update_relaunch(App& app) { return recent_update_relaunch(app.data_dir); }

}  // namespace lumidock::shell
