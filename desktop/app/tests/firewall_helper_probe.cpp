// The firewall helper mode on its own, for tests that run it directly as
// the same user: "--firewall-allow" adds the rule on the system's firewalld
// (DBUS_SYSTEM_BUS_ADDRESS) and exits with 0 or 1, logging to its standard
// error as the program's helper mode does.

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "firewall/firewalld_api.h"
#include "lib/logging.h"
#include "lib/startup.h"

int main(int argc, char** argv) {
    using namespace lumidock::shell;
    auto sink = std::make_shared<ShellSink>(LogFilter{}, stderr, false, nullptr);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("helper", std::move(sink)));
    const std::vector<std::string> args(argv, argv + argc);
    if (!firewall_helper_requested(args)) return 2;
    return run_firewall_helper([&]() -> std::expected<void, std::string> {
        const auto port = firewall_port_from_args(args);
        if (!port) return std::unexpected(port.error());
        return add_system_firewall_rule(*port, "Lets the phone reach Lumidock");
    });
}
