#pragma once

// How lumidock-service meets the person who reads it: at a terminal, in
// the foreground or as a background job, or without one under systemd,
// where its output goes to the journal. What ends each pairing offer, the
// signals that stop it, the "pair" lines it reads, the new offer after each
// pairing, and what it says of a target folder it cannot write.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/shutdown.h"
#include "service/core_state.h"
#include "service/status.h"
#include "store/storage.h"

namespace lumidock::service_console {

enum class Console {
    ForegroundTerminal,  // a person types here
    BackgroundTerminal,  // a job in the background ("lumidock-service &")
    SystemdUnit,         // started by systemd without a terminal
    OtherInput,          // a pipe or a file of another program
};

// Where standard input is now: a job may be moved between the foreground
// and the background at any time.
Console current_console();

// The last line(s) of a pairing offer for a person: how to get a new code
// and how to stop the service, where the person is.
std::string new_code_hint(Console console);

// Before the first output: a background job is never stopped by its
// terminal, neither for reading nor for writing.
void prepare_for_terminal();

// The signals that stop the service in order: SIGINT, SIGTERM, and SIGHUP (a
// closed terminal) unless it was ignored at start, as under nohup, whose
// user wants the service to outlive the terminal.
std::vector<int> stop_signals();

// Reads standard input on a thread of its own and calls `on_pair` for each
// line "pair" (white space around it allowed). The thread is never joined:
// it may wait on input until the process ends.
void read_pair_requests(std::function<void()> on_pair);

// Calls `on_paired` with each phone that pairs, until the server stops.
// `events` is subscribed before the server starts, so that no pairing is
// missed.
boost::asio::awaitable<void> after_each_pairing(EventReceiver events, ShutdownReceiver shutdown,
                                                std::function<void(const ServerEvent::DevicePaired&)> on_paired);

// "Files cannot be stored there now: <why>." and what the service does
// about it, each line starting with `indent`, for a target folder whose
// write probe failed.
std::string target_folder_problem(const StorageError& error, std::string_view indent);

}  // namespace lumidock::service_console
