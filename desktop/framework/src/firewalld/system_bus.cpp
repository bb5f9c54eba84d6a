/*
 * Looks up the system bus address, opens a separate client connection to it and hands that to the
 * caller, turning a GLib error at either step into text.
 */
#include "system_bus.h"

namespace lumidock::framework {

namespace {

std::string take_error_text(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

}  // namespace

GDBusConnection* open_system_bus(std::string& failure) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) {
        failure = take_error_text(error);
        return nullptr;
    }
    // The message bus flag makes GIO send the Hello call, which a bus requires before it accepts
    // other messages.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (bus == nullptr) {
        failure = take_error_text(error);
        return nullptr;
    }
    // GIO's default for this differs between shared and private connections, so it is set
    // explicitly.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

}  // namespace lumidock::framework
