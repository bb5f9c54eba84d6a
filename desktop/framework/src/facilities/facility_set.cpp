/*
 * Decides by the shell's choice which desktop facilities are active and passes calls on to the
 * code that does the work. The single-instance claim comes before GTK starts and may end the
 * process. The constructor then creates the notifier and the autostart entry only if they are
 * wanted, and later calls test for the object or the flag. A facility that is off answers with an
 * error, null, false or no action, depending on the method. The tray's bus connection is kept so
 * that pending messages can be flushed at the end.
 */
#include "facilities/facility_set.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "facilities/dialogs.h"
#include "facilities/opener.h"
#include "facilities/sni_tray.h"
#include "lumidock/framework/process_end.h"
#include "lumidock/framework/updater.h"

namespace lumidock::framework::facilities {

// Gives an empty string when the link cannot be read; Autostart::enable() refuses such a path.
std::string executable_path() {
    std::error_code ec;
    std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // An executable replaced by an update while it runs reads so.
    constexpr std::string_view deleted = " (deleted)";
    // Cuts the 10 characters of the suffix: "/usr/bin/app (deleted)" becomes "/usr/bin/app", the
    // path where the replacement lies.
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return path;
}

std::expected<std::unique_ptr<SingleInstance>, std::string> claim_single_instance(
    const AppConfig& config, const Facilities& facilities, const std::vector<std::string>& args) {
    // Null is a success here, so a caller must not take it for a failed claim.
    if (!facilities.single_instance) return nullptr;
    // Without a runtime folder the lock lives in the data directory.
    const auto fallback = std::filesystem::path(g_get_user_config_dir()) / config.product_name;
    std::error_code ec;
    // With the error code form, a working folder that has been removed gives an empty path instead
    // of an exception.
    const auto cwd = std::filesystem::current_path(ec);
    auto claimed = SingleInstance::claim(single_instance_dir(fallback), config.identifier + "-sim",
                                         SecondStart{args, cwd.string()});
    if (!claimed) return std::unexpected("single instance: " + claimed.error());
    if (std::holds_alternative<SingleInstance::Forwarded>(*claimed)) {
        spdlog::info("handed the start over to the running instance");
        // Started by an update while another copy runs: this start did its
        // part, nothing is to be put back.
        report_update_started();
        // This must not return: the std::get below would throw on a Forwarded result.
        end_process_now(0);
    }
    return std::move(std::get<SingleInstance::First>(*claimed).instance);
}

FacilitySet::FacilitySet(const AppConfig& config, Facilities facilities)
    : config_(config), facilities_(std::move(facilities)) {
    // The member is read here because the parameter has been moved from.
    if (facilities_.notifications) notifier_ = std::make_unique<Notifier>(config_.product_name);
    if (facilities_.autostart) {
        // The path is looked up once, at construction, and enable() later writes that one. An
        // identifier of "demo" gives the file demo.desktop.
        autostart_.emplace(autostart_entry_path(config_.identifier + ".desktop"), config_.product_name,
                           executable_path(), std::vector<std::string>{facilities_.autostart_argument});
    }
}

std::expected<std::shared_ptr<Tray>, std::string> FacilitySet::create_tray(TrayOptions options) {
    // No session bus is no failure: the tray then shows nowhere, and the
    // windows still work.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // The reason is dropped, since a null bus already tells SniTray::create all that is passed on.
    g_clear_error(&error);
    // Built before the next statement moves options away.
    const std::string item_id = config_.identifier + "-" + options.id;
    auto tray = SniTray::create(bus, item_id, config_.product_name, std::move(options));
    // The first connection's reference stays in session_bus_; later calls bring a further
    // reference, which is released. This comes before the check of the tray, so a failed creation
    // leaks none.
    if (bus != nullptr && session_bus_ == nullptr) session_bus_ = bus;
    else if (bus != nullptr) g_object_unref(bus);
    if (!tray) return std::unexpected(tray.error());
    return std::shared_ptr<Tray>(std::move(*tray));
}

void FacilitySet::flush_bus() {
    // Blocks until the queued messages are written out. They are sent from a worker thread, which
    // would end with the process and lose them.
    if (session_bus_ != nullptr) g_dbus_connection_flush_sync(session_bus_, nullptr, nullptr);
}

void FacilitySet::notify(const std::string& title, const std::string& body) {
    // Without the facility the notification is dropped silently.
    if (notifier_) notifier_->show(title, body);
}

GtkWidget* FacilitySet::show_message(const std::string& title, const std::string& message, MessageKind kind) {
    if (!facilities_.dialogs) return nullptr;
    return show_message_dialog(title, message, kind);
}

void FacilitySet::choose_folder(GtkWindow* parent, const FolderDialogRequest& request,
                                std::function<void(FolderDialogResult)> done) {
    // The shell's own folder dialog comes first, even when the dialogs facility is off.
    if (facilities_.folder_dialog) return facilities_.folder_dialog(request, std::move(done));
    // Here done runs before this method returns, unlike with the real dialog, so the caller must
    // be ready for the answer at once.
    if (!facilities_.dialogs) return done(std::unexpected(std::string("plugin:dialog|open is not supported")));
    // The qualifier is needed: the plain name would find this method and call it again without
    // end.
    facilities::choose_folder(parent, request, std::move(done));
}

Status FacilitySet::open_path(const std::string& path) {
    if (!facilities_.opener) return std::unexpected(std::string("opening folders is not supported"));
    return facilities::open_path(path);
}

Status FacilitySet::open_url(const std::string& url) {
    if (!facilities_.opener) return std::unexpected(std::string("opening addresses is not supported"));
    return facilities::open_url(url);
}

Status FacilitySet::enable_autostart() {
    // The optional is empty when the facility is off and must not be dereferenced then.
    if (!autostart_) return std::unexpected(std::string("autostart is not supported"));
    return autostart_->enable();
}

Status FacilitySet::disable_autostart() {
    if (!autostart_) return std::unexpected(std::string("autostart is not supported"));
    return autostart_->disable();
}

// Reads as false both when the facility is off and when the entry is missing.
bool FacilitySet::autostart_enabled() { return autostart_ && autostart_->enabled(); }

}  // namespace lumidock::framework::facilities
