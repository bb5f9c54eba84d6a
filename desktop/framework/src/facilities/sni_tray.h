#pragma once

// The tray icon as a StatusNotifierItem on the session bus, with its menu
// exported over com.canonical.dbusmenu. Tray hosts (KDE, most panels,
// GNOME's AppIndicator extension) find it through the
// org.kde.StatusNotifierWatcher, which it registers with whenever one
// appears. Main thread only: D-Bus calls into it arrive on the main loop.

#include <map>
#include <memory>
#include <string>

#include <gio/gio.h>

#include "lumidock/framework/application.h"

typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace lumidock::framework::facilities {

// Straight RGBA rows to the item's ARGB32 in network byte order.
std::vector<std::uint8_t> rgba_to_argb32(const RgbaImage& image);

class SniTray final : public Tray {
public:
    // `connection` is the session bus, or null when there is none: the tray
    // then keeps its state and is shown nowhere. `item_id` is the item's Id,
    // `title` its Title.
    static std::expected<std::unique_ptr<SniTray>, std::string> create(GDBusConnection* connection,
                                                                      std::string item_id, std::string title,
                                                                      TrayOptions options);
    ~SniTray() override;
    SniTray(const SniTray&) = delete;
    SniTray& operator=(const SniTray&) = delete;

    Status set_icon(const RgbaImage& image) override;
    Status set_tooltip(const std::string& text) override;
    Status set_menu_text(const std::string& entry_id, const std::string& text) override;

    // The bus name that the watcher was given ("" without a bus).
    const std::string& bus_name() const { return bus_name_; }

private:
    SniTray(GDBusConnection* connection, std::string item_id, std::string title, TrayOptions options);
    Status export_on_bus();
    void build_menu();
    void emit(const char* signal, GVariant* parameters = nullptr);
    void register_with_watcher();

    static void on_method_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                               gpointer self);
    static GVariant* on_get_property(GDBusConnection*, const gchar* sender, const gchar* path,
                                     const gchar* interface, const gchar* property, GError** error, gpointer self);
    static void on_watcher_appeared(GDBusConnection*, const gchar* name, const gchar* owner, gpointer self);
    static void on_watcher_vanished(GDBusConnection*, const gchar* name, gpointer self);
    static void on_registered(GObject* source, GAsyncResult* result, gpointer self);
    static void on_watcher_signal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                                  const gchar* signal, GVariant* parameters, gpointer self);
    static void on_host_property(GObject* source, GAsyncResult* result, gpointer self);
    // Asks the watcher whether any tray host is registered with it.
    void read_host_registered();
    // Tells the owner when "shown" has changed.
    void report_shown();
    static void on_item_activated(DbusmenuMenuitem* item, guint timestamp, gpointer self);

    GDBusConnection* connection_ = nullptr;  // owned reference, or null
    std::string item_id_;
    std::string title_;
    TrayOptions options_;
    RgbaImage icon_;
    std::string tooltip_;

    std::string bus_name_;
    bool owns_name_ = false;
    guint object_id_ = 0;
    guint watch_id_ = 0;
    guint host_signals_id_ = 0;
    // Shown: the watcher took the item and has a host registered (a watcher
    // alone shows nothing: some run one without any panel tray).
    bool registered_ = false;
    bool host_registered_ = false;
    bool shown_ = false;
    GCancellable* cancellable_ = nullptr;

    DbusmenuServer* menu_server_ = nullptr;
    DbusmenuMenuitem* menu_root_ = nullptr;
    std::map<std::string, DbusmenuMenuitem*> menu_items_;  // by entry id; the root owns them
};

}  // namespace lumidock::framework::facilities
