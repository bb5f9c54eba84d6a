#pragma once

// Standard input for a program that a person may start in a terminal, also
// as a background job ("program &"), where the terminal belongs to another
// job until "fg" brings this one to the foreground.

#include <functional>
#include <optional>
#include <string_view>

namespace lumidock::platform {

enum class StandardInput {
    Terminal,  // a person types
    Other,     // a pipe, a file or /dev/null
};
StandardInput standard_input_kind();

// Whether this process group is the foreground of the terminal on standard
// input; none when standard input is no terminal (any more).
std::optional<bool> in_terminal_foreground();

// A background job is not stopped for its terminal: a read there fails
// instead of stopping it (SIGTTIN), and its output goes through even under
// "stty tostop" (SIGTTOU). A stopped job would keep its port and its lock
// and answer nobody.
void serve_on_in_background();

// Whether SIGHUP was ignored when the program started (nohup): the closing
// of the terminal is then not meant to stop it.
bool hangup_ignored_at_start();

// Reads standard input line by line until it ends, handing each line
// (without its end) to `on_line`. A terminal is read only while this process
// is in its foreground: in the background, what is typed there belongs to
// the foreground job, and is left to it. A line longer than 4 KiB is
// dropped. Blocks; run it on a thread of its own.
void read_input_lines(const std::function<void(std::string_view)>& on_line);

}  // namespace lumidock::platform
