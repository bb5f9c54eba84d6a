#pragma once

// A client of firewalld on the system D-Bus (org.fedoraproject.FirewallD1):
// the few runtime and permanent-configuration calls that the shell's
// firewall check and its helper need. Plain C++; GDBus stays inside.
// Every call blocks (with the bus's default time-out): use it from a
// blocking thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lumidock::framework {

// A failed call: the GError code and the text (for a firewalld exception,
// its D-Bus error name's text such as "INVALID_SERVICE: lumidock").
struct FirewalldError {
    std::int32_t code = 0;
    std::string message;
};

template <typename T>
using FirewalldResult = std::expected<T, FirewalldError>;

// (port, protocol), for example ("8737", "tcp"), or a range ("8000-8999").
using FirewalldPort = std::pair<std::string, std::string>;

struct FirewalldZoneSettings {
    std::string target;  // "default", "ACCEPT", "DROP", "%%REJECT%%"
    std::vector<std::string> services;
    std::vector<FirewalldPort> ports;
    std::vector<std::string> protocols;   // whole protocols let in, such as "tcp"
    std::vector<std::string> rich_rules;  // as firewalld writes them
};

class Firewalld {
public:
    virtual ~Firewalld() = default;

    // Runtime (what is in force now).
    virtual FirewalldResult<std::string> default_zone() = 0;
    // The zones bound to an interface or a source.
    virtual FirewalldResult<std::vector<std::string>> active_zones() = 0;
    virtual FirewalldResult<FirewalldZoneSettings> zone_settings(const std::string& zone) = 0;
    virtual FirewalldResult<std::vector<std::string>> services() = 0;
    virtual FirewalldResult<std::vector<FirewalldPort>> service_ports(const std::string& service) = 0;
    virtual FirewalldResult<void> remove_service_from_zone(const std::string& zone, const std::string& service) = 0;
    // A service is known at run time only from firewalld's last start or
    // reload, and a reload drops every change made at run time alone; a new
    // rule goes into force as a port of the zone instead.
    virtual FirewalldResult<void> add_port_to_zone(const std::string& zone, const FirewalldPort& port) = 0;
    virtual FirewalldResult<void> remove_port_from_zone(const std::string& zone, const FirewalldPort& port) = 0;

    // Permanent configuration.
    virtual FirewalldResult<std::vector<std::string>> permanent_services() = 0;
    virtual FirewalldResult<std::vector<FirewalldPort>> permanent_service_ports(const std::string& service) = 0;
    virtual FirewalldResult<std::vector<std::string>> permanent_zones() = 0;
    virtual FirewalldResult<std::vector<std::string>> permanent_zone_services(const std::string& zone) = 0;
    virtual FirewalldResult<void> add_permanent_service(const std::string& name, const std::string& short_name,
                                                        const std::string& description,
                                                        const std::vector<FirewalldPort>& ports) = 0;
    virtual FirewalldResult<void> remove_permanent_service(const std::string& name) = 0;
    virtual FirewalldResult<void> add_service_to_permanent_zone(const std::string& zone, const std::string& service) = 0;
    virtual FirewalldResult<void> remove_service_from_permanent_zone(const std::string& zone,
                                                                     const std::string& service) = 0;
};

// Connects to firewalld on the system bus (DBUS_SYSTEM_BUS_ADDRESS when
// set). Null when no system bus is reachable or firewalld is not running on
// it: then no firewall of this kind filters.
std::unique_ptr<Firewalld> connect_firewalld();

}  // namespace lumidock::framework
