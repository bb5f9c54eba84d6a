#pragma once

// The pages' commands: the dispatcher over the table of all nineteen, and
// the bodies of the setup, settings, pairing, device and status commands.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "firewall/firewall.h"
#include "lib/dispatcher.h"
#include "lib/json_forms.h"
#include "lumidock/framework/application.h"

namespace lumidock::shell {

class App;

// Routes one call by its command name; false declines an unknown name.
bool invoke_handler(App& app, framework::Invocation& invocation);

// The nineteen commands.
std::span<const CommandSpec> command_table();

// Setup and settings.
WizardDefaults wizard_defaults(App& app);
std::expected<void, std::string> wizard_save(App& app, std::string_view target, std::string_view name, bool day_folders);
std::expected<void, std::string> wizard_start(App& app);
std::optional<ConfigView> get_config(App& app);
std::expected<void, std::string> save_settings(App& app, std::string_view target, std::string_view name);
// A task: the restart and the re-sort run on the blocking pool.
boost::asio::awaitable<std::expected<ResortReport, std::string>> set_folder_layout(App& app, bool day_folders);
std::expected<void, std::string> open_target_folder(App& app);
std::expected<void, std::string> open_log_folder(App& app);

// Pairing, devices, status.
std::expected<PairingInfo, std::string> pairing_start(App& app);
void pairing_stop(App& app);
boost::asio::awaitable<void> open_pairing(App& app);
std::vector<PairedDevice> list_devices(App& app);
std::expected<void, std::string> remove_device(App& app, std::string_view fingerprint);
UiStatus get_status(App& app);
std::optional<LastRun> get_last_run(App& app);
// Whether a panel's tray shows the tray icon; the pages name the tray only
// when it does (the event "tray" follows every change).
bool tray_shown(App& app);

// The two firewall commands, firewall_status and firewall_allow, are
// declared with the firewall check (firewall/firewall.h).

// Whether two folder texts name the same path, component by component (a
// trailing separator makes no difference).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace lumidock::shell
