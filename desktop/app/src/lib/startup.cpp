#include "lib/startup.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/log.h"
#include "lib/product.h"

namespace lumidock::shell {

namespace {

std::optional<std::string_view> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

}  // namespace

std::filesystem::path prepare_log_folder(const std::filesystem::path& data_dir,
                                         std::chrono::system_clock::time_point now) {
    std::error_code ignored;
    std::filesystem::create_directories(data_dir, ignored);
    const std::filesystem::path log_folder = data_dir / "logs";
    std::filesystem::create_directories(log_folder, ignored);
    remove_old_logs(log_folder, now - kLogRetention);
    return log_folder;
}

std::shared_ptr<LogQueue> install_process_logging(const std::filesystem::path& log_folder, bool helper) {
    LoggingSetup setup;
    setup.log_folder = log_folder;
    setup.filter = log_filter_from(environment(std::string(kLogFilterVariable).c_str()));
    setup.colour = !helper && console_colour_from(environment("NO_COLOR"));
    setup.console = helper ? stderr : stdout;
    return install_logging(setup);
}

bool firewall_helper_requested(const std::vector<std::string>& args) {
    for (const std::string& arg : args)
        if (arg == "--firewall-allow") return true;
    return false;
}

int run_firewall_helper(const FirewallRuleAdder& add_rule) {
    log::info("Lumidock firewall helper starting", {{"version", kVersion}});
    if (auto added = add_rule(); !added) {
        log::error("firewall helper failed", {{"error", added.error()}});
        return 1;
    }
    return 0;
}

void flush_and_exit(LogQueue* queue, int code) {
    if (queue != nullptr) queue->finish(std::chrono::milliseconds(100), std::chrono::seconds(1));
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace lumidock::shell
