// The firewall helper mode on its own, for tests that run it directly as
// the same user: "--firewall-allow" adds the rule on the system's firewalld
// (DBUS_SYSTEM_BUS_ADDRESS) and exits with 0 or 1.

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.h"
#include "firewall/firewalld_api.h"

int main(int argc, char** argv) {
    spdlog::set_default_logger(spdlog::stderr_logger_mt("helper"));
    const std::vector<std::string> args(argv, argv + argc);
    if (std::find(args.begin(), args.end(), "--firewall-allow") == args.end()) return 2;
    auto added = lumidock::shell::add_system_firewall_rule(lumidock::shell::firewall_port_from_args(args),
                                                           "Lets the phone reach Lumidock");
    if (!added) {
        lumidock::log::error("firewall helper failed", {{"error", added.error()}});
        return 1;
    }
    return 0;
}
