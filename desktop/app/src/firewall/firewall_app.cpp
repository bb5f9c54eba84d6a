// The firewall state kept in the App, its periodic check, the helper mode's
// entry and the two page commands.

#include <exception>
#include <fstream>
#include <iterator>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "firewall/elevation.h"
#include "firewall/firewall.h"
#include "firewall/firewalld_api.h"
#include "lib/app.h"
#include "lib/status.h"
#include "lib/texts.h"

namespace lumidock::shell {

namespace asio = boost::asio;

namespace {

// The port phones connect to: the running server's, else the default
// preferred one (without a server nothing can reach us anyway).
std::uint16_t server_port(App& app) {
    // Only the port number leaves the callback, so no reference to the backend is held while a
    // check or the helper runs.
    return app.backend.with([](const std::optional<Backend>& backend) -> std::uint16_t {
        return backend ? backend->server.local_addr.port() : kDefaultPort;
    });
}

// The helper has no framework application to ask for its arguments.
std::vector<std::string> own_arguments() {
    // Linux ends each argument in this file with a NUL byte, so spaces and empty arguments survive
    // the split.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        const auto end = all.find('\0', start);
        // For "app", NUL, "x", NUL the loop adds "app" and "x", then stops because start equals
        // the size, without adding an empty last argument. If the final NUL is absent, end is npos
        // and substr cuts the oversized length down to the rest of the text.
        args.push_back(all.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return args;
}

}  // namespace

FirewallChecker system_firewall_checker() { return query_system_firewall_state; }

HelperRunner system_firewall_helper() {
    return [](std::uint16_t port) { return run_firewall_helper_elevated(port); };
}

std::expected<void, std::string> add_firewall_rule() {
    // The helper runs with raised rights: it opens exactly the one port it
    // was given, and only one the server could have bound.
    const auto port = firewall_port_from_args(own_arguments());
    // A missing, repeated or out-of-range port ends the helper here, before firewalld is
    // contacted; no default port is put in its place.
    if (!port) return std::unexpected(port.error());
    return add_system_firewall_rule(*port, lookup_text("firewall.rule_description"));
}

asio::awaitable<FirewallState> check_firewall_state(App& app, const FirewallChecker& checker) {
    const std::uint16_t port = server_port(app);
    FirewallState state = FirewallState::Unknown;
    try {
        // The lambda may capture by reference because checker is held by the caller and port lives
        // in this coroutine's frame, which stays in place while the call is awaited.
        state = co_await run_blocking(app.runtime().blocking(), [&checker, &port] { return checker(port); });
    } catch (...) {
        // Whatever the checker throws becomes Unknown, so one failed check does not end the
        // polling loop.
        state = FirewallState::Unknown;
    }
    // Reading the old state and storing the new one in a single call leaves no gap between them,
    // which matters because the poll and a page command can both be checking. The new state is in
    // place before the status is derived again below.
    const FirewallState old = app.firewall_state.with([state](FirewallState& stored) { return std::exchange(stored, state); });
    if (old != state) {
        log::info("firewall state", {{"state", std::string(firewall_state_name(state))}});
        refresh_status(app);
        try {
            app.application().emit("firewall", framework::Json(std::string(firewall_state_json(state))));
        } catch (const std::exception&) {
            // A window that cannot take the event hears of the next change.
        }
    }
    co_return state;
}

asio::awaitable<FirewallState> check_firewall_state(App& app) {
    const FirewallState state = co_await check_firewall_state(app, app.options().firewall_check);
    co_return state;
}

asio::awaitable<void> poll_firewall_state(App& app) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        co_await check_firewall_state(app);
        // The 60 s count from the end of a check, so a slow check delays the next one and this
        // loop never overlaps itself. With use_awaitable, an error from the wait, such as
        // cancellation, is thrown and ends the loop.
        timer.expires_after(std::chrono::seconds(60));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<FirewallState> firewall_status(App& app) {
    // Asks the firewall again instead of answering with the stored state, so a page request also
    // updates that state and reports a change.
    const FirewallState state = co_await check_firewall_state(app);
    co_return state;
}

asio::awaitable<std::expected<FirewallState, std::string>> firewall_allow(App& app, const HelperRunner& helper,
                                                                         const FirewallChecker& checker) {
    log::info("firewall_allow invoked");
    const std::uint16_t port = server_port(app);
    HelperOutcome outcome;
    std::string task_failure;
    try {
        outcome = co_await run_blocking(app.runtime().blocking(), [&helper, &port] { return helper(port); });
    } catch (const std::exception& failure) {
        task_failure = failure.what();
        // An empty text means "no failure" to the test below, so an exception without a message
        // needs a substitute.
        if (task_failure.empty()) task_failure = "the helper task failed";
    } catch (...) {
        task_failure = "the helper task failed";
    }
    if (!task_failure.empty()) co_return std::unexpected(std::move(task_failure));

    switch (outcome.kind) {
        case HelperOutcome::Kind::Done: {
            // A helper that reports success does not prove the port is open, so the state is read
            // again; the page may still receive Blocked. This check also stores the result and
            // tells the windows.
            const FirewallState state = co_await check_firewall_state(app, checker);
            co_return state;
        }
        case HelperOutcome::Kind::Cancelled:
            log::info("firewall allow cancelled at the polkit authentication dialog");
            // Dismissing the dialog changes nothing in the firewall, so there is no new check, but
            // the page still gets an error text to show.
            co_return std::unexpected(lookup_text("firewall.cancelled"));
        case HelperOutcome::Kind::Failed:
            break;
    }
    log::error("firewall allow failed", {{"error", outcome.text}});
    co_return std::unexpected(format_text("firewall.failed", {{"error", outcome.text}}));
}

asio::awaitable<std::expected<FirewallState, std::string>> firewall_allow(App& app) {
    auto answer = co_await firewall_allow(app, app.options().firewall_helper, app.options().firewall_check);
    co_return answer;
}

}  // namespace lumidock::shell
