#pragma once

// The one way the process ends without unwinding: an update's hand-over, a
// start handed over to the running instance, Quit, a failed setup, a fatal
// error. The application registers at its start what must be written before
// that (its log file's queue), and every such end runs it within a bound
// before the process goes: a program's last lines are part of its work.
//
// Static destructors never run on these ends, since other threads (an async
// runtime's workers, the log's writer) may still be working.

#include <chrono>
#include <functional>

namespace lumidock::framework {

// What every end gives the registered drain.
inline constexpr std::chrono::milliseconds kProcessEndDrainLimit{500};

// Writes out what is still queued, returning within `limit`.
using ProcessEndDrain = std::function<void(std::chrono::milliseconds limit)>;

// Registers the drain (replacing an earlier one) for this process. A child
// made by fork() never runs it: the threads it would wait for did not come
// along.
void set_process_end_drain(ProcessEndDrain drain);

// Runs the drain within `limit`, when one is registered for this process.
void drain_before_process_end(std::chrono::milliseconds limit = kProcessEndDrainLimit);

// Drains (within `limit`), flushes standard output and standard error and
// ends the process with `code`.
[[noreturn]] void end_process_now(int code, std::chrono::milliseconds limit = kProcessEndDrainLimit);

}  // namespace lumidock::framework
