#pragma once

// firewalld seen through FirewallApi.
//
// Profiles are the zones in force: the zones bound to an interface or a
// source (sorted by name), or the default zone when none is, as firewalld
// then puts every connection there; zone i is profile bit 1 << i. A zone has
// the firewall on unless its target accepts everything. This program's rule
// is the firewalld service "lumidock" (TCP, the port the server is bound
// to): its profiles are the zones that admit that port for it, and it
// admits TCP only while its ports hold that port. A zone that lets the port
// in by a rule of its own (opened by hand) counts as allowed as well.
// Adding the rule defines the service permanently and enables it in the
// zones in force that still keep the port closed, except those whose target
// drops or rejects connections; at run time, where firewalld knows a new
// service only after a reload that would drop the administrator's run-time
// changes, the port is added to those zones directly. Removing a rule also
// closes its ports at run time.

#include <cstdint>
#include <expected>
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
    // The zones that let the server's port in by any rule of theirs.
    FirewallResult<std::int32_t> profiles_open_anyway() override;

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

// Whether `zone` (its run-time settings) lets connections to `port`/tcp
// in: a target that accepts all, a port or range, a service that holds the
// port, the whole of TCP, or a plain rich rule that accepts it; a plain rich
// rule that drops or rejects it wins over all of these.
FirewallResult<bool> zone_admits_port(framework::Firewalld& firewalld, const framework::FirewalldZoneSettings& zone,
                                      std::uint16_t port);

// The server never binds below this (it runs unprivileged), so the helper
// opens nothing below it either.
inline constexpr unsigned kLowestFirewallPort = 1024;

// The port the helper admits: exactly one "--firewall-port=N" among `args`,
// N plain decimal digits from 1024 to 65535; else the refusal naming the
// value.
std::expected<std::uint16_t, std::string> firewall_port_from_args(const std::vector<std::string>& args);

// The firewall state of this executable on this system; NotNeeded when
// firewalld is not running. Blocking.
FirewallState query_system_firewall_state(std::uint16_t port);

// The helper's rule change on this system, for the server's `port`. Blocking.
std::expected<void, std::string> add_system_firewall_rule(std::uint16_t port, const std::string& description);

}  // namespace lumidock::shell
