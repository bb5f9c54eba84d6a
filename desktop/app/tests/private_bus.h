#pragma once

// A private D-Bus daemon that stands in for the system bus
// (DBUS_SYSTEM_BUS_ADDRESS), and the firewalld stand-in on it.

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "child_process.h"

namespace lumidock::testing {

class PrivateSystemBus {
public:
    PrivateSystemBus()
        : daemon_({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}) {
        address_ = daemon_.first_line();
        if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    }
    ~PrivateSystemBus() { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
    const std::string& address() const { return address_; }

private:
    ChildProcess daemon_;
    std::string address_;
};

}  // namespace lumidock::testing
