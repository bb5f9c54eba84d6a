#pragma once

// firewalld seen through FirewallApi.
//
// Profiles are the zones in force: the zones of the active connections
// (sorted by name), or the default zone when no connection has a zone of its
// own; zone i is profile bit 1 << i. A zone has the firewall on unless its
// target accepts everything. This program's rule is the firewalld service
// "lumidock" (TCP, the port the server is bound to): its profiles are the
// zones that have the service enabled, and it admits TCP only while its
// ports hold that port. Adding the rule defines the service permanently,
// enables it in the zones of its profiles and reloads firewalld, which puts
// it in force at run time too.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "firewall/firewall.h"
#include "lumidock/framework/firewalld.h"

namespace lumidock::shell {

// The service that stands for a rule name: firewalld allows letters,
// digits, "-" and "_" only ("Lumidock (replaced 0)" → "lumidock-replaced-0").
std::string firewalld_service_name(std::string_view rule_name);

class FirewalldFirewall final : public FirewallApi {
public:
    FirewalldFirewall(framework::Firewalld& firewalld, std::string exe_path, std::uint16_t port);

    FirewallResult<std::int32_t> current_profile_types() override;
    FirewallResult<bool> firewall_enabled(std::int32_t profile_type) override;
    FirewallResult<std::shared_ptr<FirewallRules>> rules() override;

    // Zone names by profile bit index (after current_profile_types).
    FirewallResult<std::vector<std::string>> profile_zones();

    framework::Firewalld& firewalld() { return firewalld_; }
    const std::string& exe_path() const { return exe_path_; }
    std::uint16_t port() const { return port_; }

private:
    framework::Firewalld& firewalld_;
    std::string exe_path_;
    std::uint16_t port_;
};

// The port the helper admits: "--firewall-port=N" among `args`, else the
// default preferred port.
std::uint16_t firewall_port_from_args(const std::vector<std::string>& args);

// The firewall state of this executable on this system; NotNeeded when
// firewalld is not running. Blocking.
FirewallState query_system_firewall_state(std::uint16_t port);

// The helper's rule change on this system, for the server's `port`. Blocking.
std::expected<void, std::string> add_system_firewall_rule(std::uint16_t port, const std::string& description);

}  // namespace lumidock::shell
