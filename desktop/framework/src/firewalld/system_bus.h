#pragma once

// A connection of our own to the system bus, for the firewalld client and the
// updater's PackageKit client. GIO only, like the rest of this folder.

#include <gio/gio.h>

#include <string>

namespace lumidock::framework {

// Opens a new connection to the system bus rather than taking GIO's shared
// one, which keeps the address it was first opened with and lives as long as
// the process. The caller owns the returned reference; a closed connection
// does not end the process. Without a bus: nullptr, and `failure` says why.
GDBusConnection* open_system_bus(std::string& failure);

}  // namespace lumidock::framework
