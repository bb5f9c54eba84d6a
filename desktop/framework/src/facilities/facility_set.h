#pragma once

// The facilities as the GTK application holds them, built from the
// application configuration and the shell's choice of facilities. The
// application's facility methods hand over to these.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "facilities/autostart.h"
#include "facilities/notifications.h"
#include "facilities/single_instance.h"
#include "lumidock/framework/context.h"
#include "lumidock/framework/gtk_application.h"

namespace lumidock::framework::facilities {

// Before GTK starts. The first start gets the held lock (null when the
// facility is off); a second start hands `args` and its working folder to the
// first and ends this process with exit code 0.
std::expected<std::unique_ptr<SingleInstance>, std::string> claim_single_instance(
    const AppConfig& config, const Facilities& facilities, const std::vector<std::string>& args);

// The absolute path of the running executable.
std::string executable_path();

class FacilitySet {
public:
    FacilitySet(const AppConfig& config, Facilities facilities);

    // Main thread.
    std::expected<std::shared_ptr<Tray>, std::string> create_tray(TrayOptions options);
    // Any thread.
    void notify(const std::string& title, const std::string& body);
    // Main thread.
    // The dialog (owned by GTK until the user closes it), or null without the
    // dialogs facility.
    GtkWidget* show_message(const std::string& title, const std::string& message, MessageKind kind);
    // Main thread; `done` once, on the main thread.
    void choose_folder(GtkWindow* parent, const FolderDialogRequest& request,
                       std::function<void(FolderDialogResult)> done);
    // Any thread.
    Status open_path(const std::string& path);
    Status open_url(const std::string& url);
    Status enable_autostart();
    Status disable_autostart();
    bool autostart_enabled();
    // Main thread, right before the process ends: sends what the session bus
    // connection still holds, such as the answer to the tray menu's click
    // that asked to quit.
    void flush_bus();

private:
    AppConfig config_;
    Facilities facilities_;
    std::unique_ptr<Notifier> notifier_;
    std::optional<Autostart> autostart_;
    GDBusConnection* session_bus_ = nullptr;  // kept for the life of the process once the tray used it
};

}  // namespace lumidock::framework::facilities
