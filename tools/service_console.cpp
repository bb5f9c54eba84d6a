#include "service_console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.h"
#include "platform/journal.h"
#include "platform/system_info.h"
#include "platform/terminal.h"

namespace lumidock::service_console {

namespace {

// The reason in the words of a person at the terminal; the system's own
// text where no plainer one is known.
std::string plain_reason(const std::error_code& cause) {
    switch (target_problem(cause)) {
        case TargetProblem::Unknown: return "the folder cannot be written";
        case TargetProblem::NoPermission: return "this user has no permission to write there";
        case TargetProblem::ReadOnly: return "the drive it is on is read-only";
        case TargetProblem::Full: return "the drive it is on is full";
        case TargetProblem::FileInTheWay: return "a file stands where the folder should be";
        case TargetProblem::Missing: return "the folder is missing and cannot be made – is the drive it is on connected?";
        case TargetProblem::DriveError: return "the drive it is on reports an error";
        case TargetProblem::Other: break;
    }
    std::string text = cause.message();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

}  // namespace

Console current_console() {
    if (platform::standard_input_kind() == platform::StandardInput::Terminal) {
        // A terminal that is gone counts as the foreground's: nobody types
        // into it any more, and the hint is for the log.
        return platform::in_terminal_foreground().value_or(true) ? Console::ForegroundTerminal
                                                                  : Console::BackgroundTerminal;
    }
    // systemd sets the variable for every unit it starts, and the unit's
    // children inherit it: a shell in a terminal that runs as a user unit
    // has it too. Only output that goes to no terminal is the unit's own.
    if (platform::stream_is_journal(::fileno(stdout))) return Console::SystemdUnit;
    const char* invocation = std::getenv("INVOCATION_ID");
    if (invocation != nullptr && *invocation != '\0' && !platform::standard_output_is_terminal())
        return Console::SystemdUnit;
    return Console::OtherInput;
}

std::string new_code_hint(Console console) {
    switch (console) {
        case Console::ForegroundTerminal: return "Type \"pair\" and Enter for a new code; Ctrl+C stops the service.\n";
        case Console::BackgroundTerminal:
            return "The service runs in the background: \"fg\" brings it to the foreground, where \"pair\" and\n"
                   "Enter give a new code and Ctrl+C stops it.\n";
        case Console::SystemdUnit:
            return "For a new code:       systemctl --user restart lumidock-service\n"
                   "To stop the service:  systemctl --user stop lumidock-service\n";
        case Console::OtherInput: break;
    }
    return "A line \"pair\" on standard input asks for a new code; SIGTERM or SIGINT stops the service.\n";
}

void prepare_for_terminal() { platform::serve_on_in_background(); }

std::vector<int> stop_signals() {
    std::vector<int> signals{SIGINT, SIGTERM};
    if (!platform::hangup_ignored_at_start()) signals.push_back(SIGHUP);
    return signals;
}

void read_pair_requests(std::function<void()> on_pair) {
    std::thread([on_pair = std::move(on_pair)] {
        platform::read_input_lines([&](std::string_view line) {
            // A person's "pair " or a terminal's carriage return counts too.
            if (trim_white_space(line) == "pair") on_pair();
        });
    }).detach();
}

boost::asio::awaitable<void> after_each_pairing(EventReceiver events, ShutdownReceiver shutdown,
                                                std::function<void(const ServerEvent::DevicePaired&)> on_paired) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
        auto which = co_await (shutdown.wait() || events.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)));
        if (which.index() == 0) co_return;
        auto [error, received] = std::get<1>(std::move(which));
        if (error) co_return;
        if (!received) {
            // Events lost to a flood of others may have held a pairing; the
            // code on screen may be used up, but a new one would void a
            // code that someone is scanning: wait for the next.
            if (received.error().kind == RecvError::Kind::Lagged) continue;
            co_return;
        }
        if (const auto* paired = std::get_if<ServerEvent::DevicePaired>(&received->value)) on_paired(*paired);
    }
}

std::string target_folder_problem(const StorageError& error, std::string_view indent) {
    std::string text(indent);
    std::string reason = plain_reason(error.target_cause());
    if (!reason.ends_with('?')) reason += '.';
    text += "Files cannot be stored there now: " + reason + "\n";
    text += indent;
    text += "Phones are told so. The service keeps running and stores files there as soon as\n";
    text += indent;
    text += "the folder can be written again (for example when its drive is plugged in).\n";
    return text;
}

}  // namespace lumidock::service_console
