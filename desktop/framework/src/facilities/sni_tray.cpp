#include "facilities/sni_tray.h"

#include <unistd.h>

#include <atomic>

#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <spdlog/spdlog.h>

#include "facilities/gobject_ptr.h"

namespace lumidock::framework::facilities {
namespace {

constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* entry_id_key = "lumidock-entry-id";

constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// A desktop without a tray host is told once per process, not per tray.
std::atomic<bool> warned_no_host{false};
std::atomic<unsigned> next_instance{1};

void warn_once(const char* message) {
    if (!warned_no_host.exchange(true)) spdlog::warn("{}", message);
}

GDBusInterfaceInfo* interface_info() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(item_xml, nullptr);
    return node->interfaces[0];
}

// D-Bus strings must be UTF-8; a file or device name in a status text may
// not be.
std::string valid_utf8(const std::string& text) {
    GCharPtr valid(g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size())));
    return valid.get();
}

// dbusmenu reads "_" as the mark of an access key; the tray's texts have none.
std::string menu_label(const std::string& text) {
    std::string label;
    for (char c : valid_utf8(text)) {
        label += c;
        if (c == '_') label += '_';
    }
    return label;
}

GVariant* pixmaps(const RgbaImage& image) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (image.width > 0 && image.height > 0) {
        const auto argb = rgba_to_argb32(image);
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(image.width),
                              static_cast<gint32>(image.height), bytes);
    }
    return g_variant_builder_end(&builder);
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

std::vector<std::uint8_t> rgba_to_argb32(const RgbaImage& image) {
    std::vector<std::uint8_t> argb(image.rgba.size());
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
        argb[i] = image.rgba[i + 3];
        argb[i + 1] = image.rgba[i];
        argb[i + 2] = image.rgba[i + 1];
        argb[i + 3] = image.rgba[i + 2];
    }
    return argb;
}

std::expected<std::unique_ptr<SniTray>, std::string> SniTray::create(GDBusConnection* connection,
                                                                    std::string item_id, std::string title,
                                                                    TrayOptions options) {
    const auto& icon = options.icon;
    if (icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
        return std::unexpected(std::string("tray icon: pixel data does not match its size"));
    }
    std::unique_ptr<SniTray> tray(new SniTray(connection, std::move(item_id), std::move(title), std::move(options)));
    tray->build_menu();
    if (connection == nullptr) {
        warn_once("no session bus; the tray icon is not shown");
        return tray;
    }
    if (auto exported = tray->export_on_bus(); !exported) return std::unexpected(exported.error());
    return tray;
}

SniTray::SniTray(GDBusConnection* connection, std::string item_id, std::string title, TrayOptions options)
    : connection_(connection != nullptr ? G_DBUS_CONNECTION(g_object_ref(connection)) : nullptr),
      item_id_(std::move(item_id)),
      title_(valid_utf8(title)),
      options_(std::move(options)),
      icon_(options_.icon),
      tooltip_(valid_utf8(options_.tooltip)),
      cancellable_(g_cancellable_new()) {}

SniTray::~SniTray() {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
    if (host_signals_id_ != 0) g_dbus_connection_signal_unsubscribe(connection_, host_signals_id_);
    if (object_id_ != 0) g_dbus_connection_unregister_object(connection_, object_id_);
    if (owns_name_) {
        g_dbus_connection_call(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ReleaseName", g_variant_new("(s)", bus_name_.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    for (auto& [id, item] : menu_items_) g_signal_handlers_disconnect_by_data(item, this);
    if (menu_server_ != nullptr) g_object_unref(menu_server_);
    if (menu_root_ != nullptr) g_object_unref(menu_root_);
    if (connection_ != nullptr) g_object_unref(connection_);
}

void SniTray::build_menu() {
    menu_root_ = dbusmenu_menuitem_new();
    for (const auto& entry : options_.menu) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        if (entry.separator) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
        } else {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(entry.text).c_str());
            dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
            g_object_set_data_full(G_OBJECT(item), entry_id_key, g_strdup(entry.id.c_str()), g_free);
            g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&SniTray::on_item_activated),
                             this);
            menu_items_.emplace(entry.id, item);
        }
        dbusmenu_menuitem_child_append(menu_root_, item);
        g_object_unref(item);  // the root holds it
    }
}

Status SniTray::export_on_bus() {
    // A well-known name of the item's own, the form every host accepts.
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(next_instance++);
    GErrorPtr error;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", bus_name_.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out());
    guint32 result = 0;
    if (reply != nullptr) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
    }
    if (result == 1 /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */) {
        owns_name_ = true;
    } else {
        bus_name_ = g_dbus_connection_get_unique_name(connection_);
    }

    static const GDBusInterfaceVTable vtable = {&SniTray::on_method_call, &SniTray::on_get_property, nullptr, {}};
    object_id_ = g_dbus_connection_register_object(connection_, item_path, interface_info(), &vtable, this, nullptr,
                                                   error.out());
    if (object_id_ == 0) return std::unexpected("tray icon: " + error.message());

    menu_server_ = dbusmenu_server_new(menu_path);
    dbusmenu_server_set_root(menu_server_, menu_root_);

    // Hosts come and go with their panel; the watcher says so.
    host_signals_id_ = g_dbus_connection_signal_subscribe(connection_, watcher_name, watcher_name, nullptr,
                                                          watcher_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                          &SniTray::on_watcher_signal, this, nullptr);
    watch_id_ = g_bus_watch_name_on_connection(connection_, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &SniTray::on_watcher_appeared, &SniTray::on_watcher_vanished, this,
                                               nullptr);
    return {};
}

void SniTray::emit(const char* signal, GVariant* parameters) {
    if (object_id_ == 0) {
        if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
        return;
    }
    g_dbus_connection_emit_signal(connection_, nullptr, item_path, item_interface, signal, parameters, nullptr);
}

Status SniTray::set_icon(const RgbaImage& image) {
    if (image.rgba.size() != std::size_t{image.width} * image.height * 4) {
        return std::unexpected(std::string("tray icon: pixel data does not match its size"));
    }
    icon_ = image;
    emit("NewIcon");
    return {};
}

Status SniTray::set_tooltip(const std::string& text) {
    tooltip_ = valid_utf8(text);
    emit("NewToolTip");
    return {};
}

Status SniTray::set_menu_text(const std::string& entry_id, const std::string& text) {
    const auto item = menu_items_.find(entry_id);
    if (item == menu_items_.end()) return std::unexpected("tray menu has no entry " + entry_id);
    dbusmenu_menuitem_property_set(item->second, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(text).c_str());
    return {};
}

void SniTray::register_with_watcher() {
    g_dbus_connection_call(connection_, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
                           &SniTray::on_registered, this);
}

void SniTray::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    static_cast<SniTray*>(self)->register_with_watcher();
}

void SniTray::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    tray->registered_ = false;
    tray->host_registered_ = false;
    tray->report_shown();
    warn_once("no StatusNotifierWatcher on the session bus; the tray icon is shown once a tray host starts");
}

void SniTray::on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                                GVariant*, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    const std::string_view name(signal);
    if (name == "StatusNotifierHostRegistered") {
        tray->host_registered_ = true;
        tray->report_shown();
    } else if (name == "StatusNotifierHostUnregistered") {
        // Another host may still be there.
        tray->read_host_registered();
    }
}

void SniTray::read_host_registered() {
    g_dbus_connection_call(connection_, watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, &SniTray::on_host_property,
                           this);
}

void SniTray::on_host_property(GObject* source, GAsyncResult* result, gpointer self) {
    GErrorPtr error;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
    // Cancelled: the tray is gone, and `self` with it.
    if (reply == nullptr && g_error_matches(error.operator->(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto* tray = static_cast<SniTray*>(self);
    bool registered = false;
    if (reply != nullptr) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
    } else {
        spdlog::debug("the StatusNotifierWatcher did not say whether a host is registered error={}", error.message());
    }
    tray->host_registered_ = registered;
    tray->report_shown();
}

void SniTray::report_shown() {
    const bool shown = registered_ && host_registered_;
    if (shown == shown_) return;
    shown_ = shown;
    if (options_.on_shown) options_.on_shown(shown);
}

void SniTray::on_registered(GObject* source, GAsyncResult* result, gpointer self) {
    GErrorPtr error;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
    if (reply != nullptr) {
        g_variant_unref(reply);
        spdlog::debug("tray icon registered with the StatusNotifierWatcher");
        auto* tray = static_cast<SniTray*>(self);
        tray->registered_ = true;
        tray->read_host_registered();
        return;
    }
    // Cancelled: the tray is gone, and `self` with it.
    if (g_error_matches(error.operator->(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    spdlog::warn("tray icon not registered with the StatusNotifierWatcher error={}", error.message());
}

void SniTray::on_item_activated(DbusmenuMenuitem* item, guint, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), entry_id_key));
    if (id != nullptr && tray->options_.on_menu_event) tray->options_.on_menu_event(id);
}

void SniTray::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    const std::string name(method);
    std::optional<MouseButton> button;
    if (name == "Activate") button = MouseButton::Left;
    else if (name == "SecondaryActivate") button = MouseButton::Middle;
    else if (name == "ContextMenu") button = MouseButton::Right;
    // Answer first: the handler may open a window and take its time.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // A host reports a finished click, so it arrives as the release.
    if (button && tray->options_.on_tray_event) {
        tray->options_.on_tray_event(TrayEvent{TrayEvent::Kind::Click, *button, ButtonState::Up});
    }
}

GVariant* SniTray::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                   GError** error, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    const std::string name(property);
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(tray->item_id_.c_str());
    if (name == "Title") return g_variant_new_string(tray->title_.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName") {
        return g_variant_new_string("");
    }
    if (name == "IconPixmap") return pixmaps(tray->icon_);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
    if (name == "ToolTip") {
        return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), tray->tooltip_.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(menu_path);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

}  // namespace lumidock::framework::facilities
