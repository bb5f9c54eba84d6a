#pragma once

namespace lumidock::shell {

// The desktop program's whole start: data directory, log clean-up and
// logging, the firewall helper mode, then the framework application with the
// shell's state and hooks, whose event loop ends the process. Never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace lumidock::shell
