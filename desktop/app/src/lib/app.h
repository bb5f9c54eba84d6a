#pragma once

// The shell's state for the life of the process, the running backend (the
// device service as the shell holds it), and the hooks the framework calls:
// setup, second start, run events.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "firewall/elevation.h"
#include "firewall/firewall.h"
#include "http/runtime.h"
#include "http/server.h"
#include "lib/locked.h"
#include "lib/runs.h"
#include "lib/status.h"
#include "lib/tray.h"
#include "lumidock/framework/application.h"
#include "mdns/announcement.h"
#include "service/core_state.h"
#include "service/hint_watch.h"
#include "store/config.h"
#include "store/data_dir_lock.h"

namespace lumidock::shell {

// The running device service. Releasing it stops the server's accept loop and
// maintenance (connections already open run to their end) and withdraws the
// announcement, which may wait up to 500 ms for the responder: release it
// with no lock held.
struct Backend {
    std::optional<mdns::MdnsAnnouncement> announcement;  // none when announcing failed
    ServerHandle server;
    std::shared_ptr<CoreState> core;
    // Tells the pages ("hints") when the addresses that an offer names
    // change; none when the system's notices cannot be had.
    std::unique_ptr<PairingHintWatch> hint_watch;
};

// Announces the service; the real one multicasts, tests put in another.
using Announcer = std::function<std::expected<mdns::MdnsAnnouncement, std::string>(
    std::string_view server_name, std::string_view fingerprint, std::uint16_t port)>;
Announcer mdns_announcer();

// The systemd user unit that runs lumidock-service.
inline constexpr std::string_view kServiceUnit = "lumidock-service.service";

// Whether a process's control groups (the text of /proc/PID/cgroup) lie in
// the systemd unit `unit`: one folder of a group's path carries its name.
bool cgroup_in_unit(std::string_view cgroup_text, std::string_view unit);
// The same for a running process; false when its groups cannot be read.
bool process_in_unit(long pid, std::string_view unit);

struct AppOptions {
    unsigned workers = 0;  // 0: one per hardware thread (at least 2)
    unsigned blocking_threads = 4;
    // The server listens on this address of every start (all IPv4 interfaces;
    // tests keep it on loopback).
    boost::asio::ip::address_v4 listen_address = boost::asio::ip::address_v4::any();
    Announcer announce = mdns_announcer();
    CoreOptions core{};
    // The system's notices of changed interfaces; tests hand in their own.
    InterfaceNoticeSource interface_notices = system_interface_notices();
    // Reads this program's firewall state and runs the elevated helper: the
    // system's firewall and pkexec; tests put in their own.
    FirewallChecker firewall_check = system_firewall_checker();
    HelperRunner firewall_helper = system_firewall_helper();
    // Whether the process that holds the data directory runs under the
    // service's user unit; tests put in their own.
    std::function<bool(long pid)> holder_in_service_unit = [](long pid) { return process_in_unit(pid, kServiceUnit); };
};

class App {
public:
    explicit App(std::filesystem::path data_dir, AppOptions options = {});
    // Stops the async runtime before anything else goes, so that no task
    // outlives the state it works on.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const std::filesystem::path data_dir;
    Locked<std::optional<Backend>> backend;
    Locked<std::optional<TrayHandles>> tray;
    Locked<RunTracker> run_tracker;
    Locked<UiStatus> current_status{UiStatus{UiStatus::Starting{}}};
    Locked<FirewallState> firewall_state{FirewallState::Unknown};
    // True while an update check or download runs: one at a time.
    std::atomic<bool> update_running{false};
    // Where this process kept a "config.json" that could not be read, for the
    // wizard to say so; none when it never met one.
    Locked<std::optional<std::filesystem::path>> unreadable_config_copy;
    // The data directory's lock, held from the setup step on: no other
    // program writes the directory while a window of this one may.
    Locked<std::shared_ptr<DataDirLock>> data_dir_lock;
    // Whether a panel's tray shows the tray icon (as the framework last said).
    std::atomic<bool> tray_shown{false};
    // The error text of the last backend start when it failed; none once a
    // start begins again. Shown as the status while no backend runs.
    Locked<std::optional<std::string>> start_failure;
    // Set by the first stop_app: the stop runs once.
    std::atomic<bool> stopped{false};

    // The framework application; set by the first hook that runs.
    void attach(framework::Application& application);
    framework::Application& application() const;

    Runtime& runtime() { return *runtime_; }
    // The requests of every server this process starts, for the stop.
    RequestDrain& requests() { return *requests_; }
    const std::shared_ptr<RequestDrain>& shared_requests() const { return requests_; }
    // Starts `task` on the async runtime; it runs detached.
    void spawn(boost::asio::awaitable<void> task);

    const AppOptions& options() const { return options_; }

private:
    const AppOptions options_;
    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<RequestDrain> requests_ = std::make_shared<RequestDrain>();
    std::atomic<framework::Application*> application_{nullptr};
};

// The running backend's core state, or the text of "error.not_running".
std::expected<std::shared_ptr<CoreState>, std::string> with_backend(App& app);

// Withdraws the running backend's pending pairing token; the text of
// "error.not_running" without a backend.
std::expected<void, std::string> stop_pairing_on_close(App& app);

// Whether the running backend has a paired device; an error (without text)
// when no backend runs.
std::expected<bool, std::monostate> has_paired_devices(App& app);

// Stops a running backend, then starts one from `config`: core state, HTTPS
// server (blocking until it listens), announcement, status and event tasks.
// A failure's text is kept in `start_failure` until the next start.
// Call it where a thread may block: the main thread or the blocking pool,
// never a worker of the async runtime.
std::expected<void, std::string> start_backend(App& app, Config config);

// Loads the configuration; one that exists but cannot be read is moved aside
// first (load_config_keeping_unreadable), logged with `message`, the file's
// name, the copy's name and the error, and the copy remembered in the App,
// so that nothing saved afterwards replaces it. The answer is the load's:
// none after such a move.
std::expected<std::optional<Config>, std::string> load_config_keeping_copy(App& app, std::string_view message);

enum class WizardStart { Running, NoConfiguration };
std::expected<WizardStart, std::string> start_backend_from_wizard(App& app);

// One per backend: re-derives the status on every change of the service's
// status, until the core state is gone.
boost::asio::awaitable<void> watch_server_status(App& app, StatusReceiver receiver);

// The exit status of a start that finds its data directory held by another
// program (as lumidock-service's).
inline constexpr int kExitDataDirInUse = 4;

// What the user reads when the data directory cannot be locked: the folder
// and, when known, the program that holds it, in the user's language. A
// holder under the service's user unit comes back at every login: the text
// then says how to stop that unit for good.
std::string data_dir_lock_message(const DataDirLockError& error, bool holder_in_service_unit = false);

// A start at login that finds the directory served by lumidock-service meets
// nothing wrong: the service does the work, and the program ends with 0 and
// one log line, without a message.
bool ends_quietly_beside(const DataDirLockError& error, bool autostart);

// What the user reads when another data directory's service holds the
// target folder: the folder and, when known, that program, in the user's
// language.
std::string target_folder_lock_message(const TargetFolderLockError& error);

// Quit from the tray and a stop signal alike: the process is asked to end
// with 0, and stop_app runs on the way out.
void quit_app(App& app);

// The stop before the process ends, however it was asked for; once. Pending
// pairing codes are withdrawn, the server stops taking connections, the
// announcement is withdrawn (its goodbye sent), every body being received
// ends as one cut short (its bytes synced, its upload's session recorded),
// and requests in hand get a moment to finish. The main thread, or the
// thread that ends the process for an update: never a worker of the async
// runtime or its blocking pool.
void stop_app(App& app);

// The framework's hooks. Main thread. The setup step takes the data
// directory's lock before anything else; when another program holds it, it
// shows why and the process ends with kExitDataDirInUse (at login beside the
// service: quietly, with 0).
framework::Status setup_app(App& app);
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);
framework::ExitDecision on_run_event(App& app, const framework::RunEvent& event);

// The hooks over `app` (which must outlive the application), the page
// commands' dispatcher included.
framework::AppHooks app_hooks(App& app);

}  // namespace lumidock::shell
