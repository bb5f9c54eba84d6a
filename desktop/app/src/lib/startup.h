#pragma once

// The steps of the process start that come before the framework: the data
// directory and its log folder, the process-wide logging, and the firewall
// helper mode.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/logging.h"

namespace lumidock::shell {

// Until install_process_logging: lines go to standard output and are held
// for the log file, which does not exist yet while the data directory is
// resolved (and a legacy one migrated).
void hold_process_logging(bool helper = false);

// Creates the data directory and its "logs" folder private to the user
// (closing them when they are open to others; failures ignored) and
// removes the log files older than 14 days from it; answers the log folder.
std::filesystem::path prepare_log_folder(const std::filesystem::path& data_dir,
                                         std::chrono::system_clock::time_point now);

// Logging to standard output and the day's file in `log_folder`, filtered by
// "LUMIDOCK_LOG", coloured unless "NO_COLOR" is set and not empty. The
// firewall helper (`helper`) writes its console lines to standard error
// instead, uncoloured, for the program that started it to take into its own
// log.
//
// The file's queue lives for the rest of the process: every end that does
// not unwind (framework::end_process_now) drains it first, and an exception
// that nobody caught is logged ("fatal error") and drained before the
// process aborts.
std::shared_ptr<LogQueue> install_process_logging(const std::filesystem::path& log_folder, bool helper = false);

// Hands what `queue` holds to the file: at most 100 ms to tell the writer,
// the rest of `limit` for it to write.
void drain_log_queue(LogQueue& queue, std::chrono::milliseconds limit);

// True when one argument (the program path included) is exactly
// "--firewall-allow".
bool firewall_helper_requested(const std::vector<std::string>& args);

using FirewallRuleAdder = std::function<std::expected<void, std::string>()>;
// The helper's whole work: logs, adds the rule, answers the exit code (0 or 1).
int run_firewall_helper(const FirewallRuleAdder& add_rule);

}  // namespace lumidock::shell
