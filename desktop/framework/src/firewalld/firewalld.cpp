// firewalld over GDBus.

#include "lumidock/framework/firewalld.h"

#include "system_bus.h"

#include <gio/gio.h>

namespace lumidock::framework {

namespace {

// The bus name and the main interface share the same text but fill different arguments of a call.
// Runtime calls go to the main path, and permanent ones start at the config path.
constexpr const char* kBusName = "org.fedoraproject.FirewallD1";
constexpr const char* kPath = "/org/fedoraproject/FirewallD1";
constexpr const char* kConfigPath = "/org/fedoraproject/FirewallD1/config";
constexpr const char* kMain = "org.fedoraproject.FirewallD1";
constexpr const char* kZone = "org.fedoraproject.FirewallD1.zone";
constexpr const char* kConfig = "org.fedoraproject.FirewallD1.config";
constexpr const char* kConfigZone = "org.fedoraproject.FirewallD1.config.zone";
constexpr const char* kConfigService = "org.fedoraproject.FirewallD1.config.service";
// Applies to each D-Bus call separately, so a method that looks up an object path first can block
// for up to 50 seconds.
constexpr int kTimeoutMs = 25000;

// unique_ptr skips the deleter for null, which lets a Variant hold the result of a lookup that
// found nothing.
struct VariantDeleter {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

// Takes ownership of the error and frees it, so callers must not touch it afterwards. The message
// is copied out before the free. Null gives code 0 with a fixed text.
FirewalldError error_from(GError* error) {
    FirewalldError out;
    if (error == nullptr) return {0, "unknown error"};
    // The error's domain is not kept, so equal codes from different GLib domains look the same to
    // the caller.
    out.code = error->code;
    // The remote error's name only repeats what firewalld's text says.
    g_dbus_error_strip_remote_error(error);
    out.message = error->message != nullptr ? error->message : "";
    g_error_free(error);
    return out;
}

// Expects an array of type a(ss). The "&s" strings point into the array and are copied into the
// vector, so the result outlives it. The port stays text: ("8080", "tcp") becomes one pair, and a
// range like "5000-5010" passes through unchanged.
std::vector<FirewalldPort> ports_of(GVariant* array) {
    std::vector<FirewalldPort> ports;
    GVariantIter iter;
    const char* port = nullptr;
    const char* protocol = nullptr;
    g_variant_iter_init(&iter, array);
    while (g_variant_iter_next(&iter, "(&s&s)", &port, &protocol)) ports.emplace_back(port, protocol);
    return ports;
}

// Expects an array of type as; an empty one gives an empty vector. The strings are borrowed from
// the array and copied on insertion.
std::vector<std::string> strings_of(GVariant* array) {
    std::vector<std::string> out;
    GVariantIter iter;
    const char* s = nullptr;
    g_variant_iter_init(&iter, array);
    while (g_variant_iter_next(&iter, "&s", &s)) out.emplace_back(s);
    return out;
}

// Every operation is a blocking call. Methods with "permanent" in their names go through the
// config object, the others act on the running firewall, and neither kind updates the other here.
class GdbusFirewalld final : public Firewalld {
public:
    // Takes over the caller's reference to the connection.
    explicit GdbusFirewalld(GDBusConnection* bus) : bus_(bus) {}
    // Closing is right only because the connection belongs to this object alone; on a shared one
    // it would cut off the other users.
    ~GdbusFirewalld() override {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }

    FirewalldResult<std::string> default_zone() override {
        auto reply = call(kPath, kMain, "getDefaultZone", nullptr, "(s)");
        if (!reply) return std::unexpected(reply.error());
        const char* zone = nullptr;
        g_variant_get(reply->get(), "(&s)", &zone);
        // The text still belongs to the reply, so it is copied before the reply is released on
        // return.
        return std::string(zone);
    }

    FirewalldResult<std::vector<std::string>> active_zones() override {
        auto reply = call(kPath, kZone, "getActiveZones", nullptr, "(a{sa{sas}})");
        if (!reply) return std::unexpected(reply.error());
        std::vector<std::string> zones;
        Variant dict(g_variant_get_child_value(reply->get(), 0));
        GVariantIter iter;
        g_variant_iter_init(&iter, dict.get());
        const char* name = nullptr;
        GVariant* value = nullptr;
        // "&s" lends the name, but "@a{sas}" hands out a new reference on each pass, and
        // g_variant_iter_next does not release the previous one. The unref below therefore has to
        // run for every entry.
        while (g_variant_iter_next(&iter, "{&s@a{sas}}", &name, &value)) {
            zones.emplace_back(name);
            g_variant_unref(value);
        }
        return zones;
    }

    // Keys that are missing from the reply, or have another type than the one asked for, leave
    // their field at its default instead of failing the call.
    FirewalldResult<FirewalldZoneSettings> zone_settings(const std::string& zone) override {
        auto reply = call(kPath, kZone, "getZoneSettings2", g_variant_new("(s)", zone.c_str()), "(a{sv})");
        if (!reply) return std::unexpected(reply.error());
        Variant dict(g_variant_get_child_value(reply->get(), 0));
        FirewalldZoneSettings settings;
        settings.target = "default";
        const char* target = nullptr;
        if (g_variant_lookup(dict.get(), "target", "&s", &target)) settings.target = target;
        // The lookup returns a new reference or null. Holding it in the condition releases it at
        // the end of the statement.
        if (Variant services{g_variant_lookup_value(dict.get(), "services", G_VARIANT_TYPE("as"))})
            settings.services = strings_of(services.get());
        if (Variant ports{g_variant_lookup_value(dict.get(), "ports", G_VARIANT_TYPE("a(ss)"))})
            settings.ports = ports_of(ports.get());
        if (Variant protocols{g_variant_lookup_value(dict.get(), "protocols", G_VARIANT_TYPE("as"))})
            settings.protocols = strings_of(protocols.get());
        if (Variant rules{g_variant_lookup_value(dict.get(), "rules_str", G_VARIANT_TYPE("as"))})
            settings.rich_rules = strings_of(rules.get());
        return settings;
    }

    FirewalldResult<std::vector<std::string>> services() override {
        auto reply = call(kPath, kMain, "listServices", nullptr, "(as)");
        if (!reply) return std::unexpected(reply.error());
        Variant array(g_variant_get_child_value(reply->get(), 0));
        return strings_of(array.get());
    }

    // A service without a "ports" entry gives an empty list, not an error.
    FirewalldResult<std::vector<FirewalldPort>> service_ports(const std::string& service) override {
        auto reply = call(kPath, kMain, "getServiceSettings2", g_variant_new("(s)", service.c_str()), "(a{sv})");
        if (!reply) return std::unexpected(reply.error());
        Variant dict(g_variant_get_child_value(reply->get(), 0));
        std::vector<FirewalldPort> ports;
        if (Variant list{g_variant_lookup_value(dict.get(), "ports", G_VARIANT_TYPE("a(ss)"))}) ports = ports_of(list.get());
        return ports;
    }

    FirewalldResult<void> remove_service_from_zone(const std::string& zone, const std::string& service) override {
        // Without a reply type, a reply of any shape counts as success.
        auto reply = call(kPath, kZone, "removeService", g_variant_new("(ss)", zone.c_str(), service.c_str()), nullptr);
        if (!reply) return std::unexpected(reply.error());
        return {};
    }

    FirewalldResult<void> add_port_to_zone(const std::string& zone, const FirewalldPort& port) override {
        // The last argument is the timeout in seconds; 0 means the port does not expire by itself.
        // The change affects the runtime configuration only.
        auto reply = call(kPath, kZone, "addPort",
                          g_variant_new("(sssi)", zone.c_str(), port.first.c_str(), port.second.c_str(), 0), "(s)");
        if (!reply) return std::unexpected(reply.error());
        return {};
    }

    FirewalldResult<void> remove_port_from_zone(const std::string& zone, const FirewalldPort& port) override {
        auto reply = call(kPath, kZone, "removePort",
                          g_variant_new("(sss)", zone.c_str(), port.first.c_str(), port.second.c_str()), "(s)");
        if (!reply) return std::unexpected(reply.error());
        return {};
    }

    // Works in two steps: the name is resolved to the service's config object, then that object is
    // asked for its ports. An unknown name therefore fails in the first step.
    FirewalldResult<std::vector<FirewalldPort>> permanent_service_ports(const std::string& service) override {
        auto path = object_by_name("getServiceByName", service);
        if (!path) return std::unexpected(path.error());
        auto reply = call(path->c_str(), kConfigService, "getPorts", nullptr, "(a(ss))");
        if (!reply) return std::unexpected(reply.error());
        Variant list(g_variant_get_child_value(reply->get(), 0));
        return ports_of(list.get());
    }

    FirewalldResult<std::vector<std::string>> permanent_services() override {
        auto reply = call(kConfigPath, kConfig, "getServiceNames", nullptr, "(as)");
        if (!reply) return std::unexpected(reply.error());
        Variant array(g_variant_get_child_value(reply->get(), 0));
        return strings_of(array.get());
    }

    FirewalldResult<std::vector<std::string>> permanent_zones() override {
        auto reply = call(kConfigPath, kConfig, "getZoneNames", nullptr, "(as)");
        if (!reply) return std::unexpected(reply.error());
        Variant array(g_variant_get_child_value(reply->get(), 0));
        return strings_of(array.get());
    }

    FirewalldResult<std::vector<std::string>> permanent_zone_services(const std::string& zone) override {
        auto path = object_by_name("getZoneByName", zone);
        if (!path) return std::unexpected(path.error());
        auto reply = call(path->c_str(), kConfigZone, "getServices", nullptr, "(as)");
        if (!reply) return std::unexpected(reply.error());
        Variant array(g_variant_get_child_value(reply->get(), 0));
        return strings_of(array.get());
    }

    FirewalldResult<void> add_permanent_service(const std::string& name, const std::string& short_name,
                                                const std::string& description,
                                                const std::vector<FirewalldPort>& ports) override {
        GVariantBuilder settings;
        g_variant_builder_init(&settings, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&settings, "{sv}", "short", g_variant_new_string(short_name.c_str()));
        g_variant_builder_add(&settings, "{sv}", "description", g_variant_new_string(description.c_str()));
        GVariantBuilder port_list;
        // The definite element type lets the builder finish even when no ports are given,
        // producing an empty a(ss) array.
        g_variant_builder_init(&port_list, G_VARIANT_TYPE("a(ss)"));
        for (const auto& [port, protocol] : ports)
            g_variant_builder_add(&port_list, "(ss)", port.c_str(), protocol.c_str());
        g_variant_builder_add(&settings, "{sv}", "ports", g_variant_builder_end(&port_list));
        // Passing the builder for "a{sv}" makes g_variant_new end it and take its contents, so
        // settings must be neither ended nor reused here. The object path in the reply is checked
        // for type and then dropped.
        auto reply = call(kConfigPath, kConfig, "addService2", g_variant_new("(sa{sv})", name.c_str(), &settings), "(o)");
        if (!reply) return std::unexpected(reply.error());
        return {};
    }

    FirewalldResult<void> remove_permanent_service(const std::string& name) override {
        auto path = object_by_name("getServiceByName", name);
        if (!path) return std::unexpected(path.error());
        auto reply = call(path->c_str(), kConfigService, "remove", nullptr, nullptr);
        if (!reply) return std::unexpected(reply.error());
        return {};
    }

    FirewalldResult<void> add_service_to_permanent_zone(const std::string& zone, const std::string& service) override {
        return zone_call(zone, "addService", service);
    }

    FirewalldResult<void> remove_service_from_permanent_zone(const std::string& zone,
                                                             const std::string& service) override {
        return zone_call(zone, "removeService", service);
    }

private:
    // Consumes the floating reference of args, so callers pass a fresh g_variant_new result and
    // never unref it. GDBus checks the reply against reply_type and turns a mismatch into an
    // error, which is why callers unpack without checking types again.
    FirewalldResult<Variant> call(const char* path, const char* interface, const char* method, GVariant* args,
                                  const char* reply_type) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, kBusName, path, interface, method, args,
                                                      reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                      G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, nullptr, &error);
        // A null reply always comes with an error set, and error_from frees it.
        if (reply == nullptr) return std::unexpected(error_from(error));
        return Variant(reply);
    }

    // Serves both zones and services, depending on the lookup method given. The path is copied
    // because it points into the reply.
    FirewalldResult<std::string> object_by_name(const char* method, const std::string& name) {
        auto reply = call(kConfigPath, kConfig, method, g_variant_new("(s)", name.c_str()), "(o)");
        if (!reply) return std::unexpected(reply.error());
        const char* path = nullptr;
        g_variant_get(reply->get(), "(&o)", &path);
        return std::string(path);
    }

    // The lookup and the change are separate calls, so a zone removed in between shows up as an
    // error from the second one.
    FirewalldResult<void> zone_call(const std::string& zone, const char* method, const std::string& service) {
        auto path = object_by_name("getZoneByName", zone);
        if (!path) return std::unexpected(path.error());
        auto reply = call(path->c_str(), kConfigZone, method, g_variant_new("(s)", service.c_str()), nullptr);
        if (!reply) return std::unexpected(reply.error());
        return {};
    }

    // Owned reference, closed and released by the destructor.
    GDBusConnection* bus_;
};

}  // namespace

// Returns null both when the system bus can't be reached and when firewalld isn't running; the
// failure text is dropped.
std::unique_ptr<Firewalld> connect_firewalld() {
    std::string failure;
    GDBusConnection* bus = open_system_bus(failure);
    if (bus == nullptr) return nullptr;
    GError* error = nullptr;
    // Asks the bus itself who owns the name, so the probe does not start firewalld.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kBusName),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr,
                                                  &error);
    // "(b)" writes a gboolean, which is wider than a C++ bool. If the call fails this stays FALSE,
    // and firewalld counts as not running.
    gboolean running = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &running);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    if (!running) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        return nullptr;
    }
    // The client now owns the connection. If firewalld stops later, its calls return errors.
    return std::make_unique<GdbusFirewalld>(bus);
}

}  // namespace lumidock::framework
