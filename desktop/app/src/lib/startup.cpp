#include "lib/startup.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "lib/product.h"
#include "lumidock/framework/process_end.h"
#include "platform/journal.h"
#include "platform/system_info.h"
#include "store/record_file.h"

namespace lumidock::shell {

namespace {

std::optional<std::string_view> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

// The elevated helper's lines go to standard error, uncoloured: the program
// that ran it reads them from there into its own log.
LoggingSetup process_logging_setup(bool helper) {
    LoggingSetup setup;
    setup.filter = log_filter_from(environment(std::string(kLogFilterVariable).c_str()));
    setup.colour = !helper && console_colour_from(environment("NO_COLOR"), platform::standard_output_is_terminal());
    setup.console = helper ? stderr : stdout;
    setup.journal = !helper && platform::stream_is_journal(::fileno(setup.console));
    return setup;
}

constexpr std::chrono::milliseconds kLogHandover{100};

// An exception that nobody caught: its text and the lines before it reach
// the file before the process aborts.
[[noreturn]] void end_on_fatal_error() {
    static std::atomic<bool> ending{false};
    if (!ending.exchange(true)) {
        std::string what = "an exception of unknown type";
        if (const std::exception_ptr current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& error) {
                what = error.what();
            } catch (...) {
            }
        }
        log::error("fatal error", {{"error", log::quoted(std::string_view(what))}});
        framework::drain_before_process_end();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

std::filesystem::path prepare_log_folder(const std::filesystem::path& data_dir,
                                         std::chrono::system_clock::time_point now) {
    // The data directory holds the settings, the paired phones and their
    // indexes: private to the user, even when an earlier start made it open.
    (void)create_private_folder(data_dir);
    const std::filesystem::path log_folder = data_dir / "logs";
    (void)create_private_folder(log_folder);
    remove_old_logs(log_folder, now - kLogRetention);
    return log_folder;
}

void hold_process_logging(bool helper) { hold_logging(process_logging_setup(helper)); }

void drain_log_queue(LogQueue& queue, std::chrono::milliseconds limit) {
    const auto handover = std::min(kLogHandover, limit);
    queue.finish(handover, limit - handover);
}

std::shared_ptr<LogQueue> install_process_logging(const std::filesystem::path& log_folder, bool helper) {
    LoggingSetup setup = process_logging_setup(helper);
    setup.log_folder = log_folder;
    std::shared_ptr<LogQueue> queue = install_logging(setup);
    framework::set_process_end_drain([queue](std::chrono::milliseconds limit) { drain_log_queue(*queue, limit); });
    std::set_terminate(end_on_fatal_error);
    return queue;
}

bool firewall_helper_requested(const std::vector<std::string>& args) {
    for (const std::string& arg : args)
        if (arg == "--firewall-allow") return true;
    return false;
}

int run_firewall_helper(const FirewallRuleAdder& add_rule) {
    log::info("Lumidock firewall helper starting", {{"version", kVersion}});
    if (auto added = add_rule(); !added) {
        // firewalld's own text is in it: one quoted field, whatever it holds.
        log::error("firewall helper failed", {{"error", log::quoted(std::string_view(added.error()))}});
        return 1;
    }
    return 0;
}

}  // namespace lumidock::shell
