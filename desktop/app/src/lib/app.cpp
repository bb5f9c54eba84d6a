#include "lib/app.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <ranges>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "lib/commands.h"
#include "lib/texts.h"
#include "lib/update.h"
#include "lib/windows.h"
#include "lumidock/framework/updater.h"
#include "platform/journal.h"
#include "service/pairing.h"
#include "service/server_start.h"

namespace lumidock::shell {

namespace asio = boost::asio;

// How long a restart waits for the old server to let go of its port.
constexpr std::chrono::seconds kListenerCloseLimit{2};
// How long requests in hand may run on once the program stops.
constexpr std::chrono::seconds kStopGrace{2};

Announcer mdns_announcer() {
    return [](std::string_view server_name, std::string_view fingerprint,
              std::uint16_t port) -> std::expected<mdns::MdnsAnnouncement, std::string> {
        auto announced = mdns::announce_mdns(server_name, fingerprint, port);
        if (!announced) return std::unexpected(announced.error().text);
        return std::move(*announced);
    };
}

App::App(std::filesystem::path data_dir_in, AppOptions options)
    : data_dir(std::move(data_dir_in)),
      options_(std::move(options)),
      runtime_(std::make_unique<Runtime>(options_.workers, options_.blocking_threads)) {}

namespace {

// Takes the running backend out and stops its server under the backend lock;
// the rest (the announcement's goodbye waits for the responder) is released
// by the caller after the lock.
std::optional<Backend> take_backend(Locked<std::optional<Backend>>& backend) {
    return backend.with([](std::optional<Backend>& running) {
        std::optional<Backend> taken = std::exchange(running, {});
        if (taken) stop_server(taken->server);
        return taken;
    });
}

}  // namespace

App::~App() {
    runtime_->stop();
    // The backend goes before the runtime: its server's loops have ended, and
    // the announcement's goodbye needs no runtime.
    take_backend(backend);
}

void App::attach(framework::Application& application) { application_.store(&application); }

framework::Application& App::application() const {
    framework::Application* application = application_.load();
    // Every hook attaches before it reaches here; nothing else runs earlier.
    if (application == nullptr) std::abort();
    return *application;
}

void App::spawn(asio::awaitable<void> task) { asio::co_spawn(runtime_->executor(), std::move(task), asio::detached); }

std::expected<std::shared_ptr<CoreState>, std::string> with_backend(App& app) {
    auto core = app.backend.with([](const std::optional<Backend>& backend) -> std::shared_ptr<CoreState> {
        return backend ? backend->core : nullptr;
    });
    if (!core) return std::unexpected(lookup_text("error.not_running"));
    return core;
}

std::expected<void, std::string> stop_pairing_on_close(App& app) {
    const bool running = app.backend.with([](const std::optional<Backend>& backend) {
        if (!backend) return false;
        stop_pairing(*backend->core);
        return true;
    });
    if (!running) return std::unexpected(lookup_text("error.not_running"));
    return {};
}

std::expected<bool, std::monostate> has_paired_devices(App& app) {
    return app.backend.with([](const std::optional<Backend>& backend) -> std::expected<bool, std::monostate> {
        if (!backend) return std::unexpected(std::monostate{});
        return backend->core->devices.with([](const DeviceStore& store) { return !store.devices.empty(); });
    });
}

namespace {

std::expected<void, std::string> start_backend_from(App& app, Config config) {
    // The old backend is taken out under the lock but released after it:
    // withdrawing its announcement waits for the responder, and nobody may
    // wait for the backend lock meanwhile.
    {
        std::optional<Backend> old = take_backend(app.backend);
        // The old listener closes on the runtime; binding before it has would
        // push the restarted server off its port.
        if (old && !wait_listener_closed(old->server, kListenerCloseLimit))
            log::warn("the old server's listener is still open");
    }

    const std::uint16_t preferred_port = config.preferred_port;
    const std::string server_name = config.server_name;
    auto core = open_core_state(app.data_dir, std::move(config), app.options().core);
    if (!core && core.error().target_folder_in_use()) {
        // The log in English, the user in the chosen language.
        const std::string reason = core.error().text();
        log::error("target folder in use by another data directory", {{"error", log::quoted(std::string_view(reason))}});
        return std::unexpected(target_folder_lock_message(*core.error().target_folder_error()));
    }
    if (!core) return std::unexpected(core.error().text());

    Runtime& runtime = app.runtime();
    const ServerContext context{runtime.executor(), runtime.blocking(), {}, runtime.loops(), app.shared_requests()};
    auto server = server_start(*core, asio::ip::tcp::endpoint(app.options().listen_address, preferred_port), context);
    if (!server) return std::unexpected(server.error().text());
    const std::uint16_t port = server->local_addr.port();

    std::optional<mdns::MdnsAnnouncement> announcement;
    if (auto announced = app.options().announce(server_name, (*core)->identity.fingerprint, port))
        announcement.emplace(std::move(*announced));
    else
        log::error("mDNS announce failed; devices need the address hints", {{"error", announced.error()}});

    // An open pairing window asks for a new code when the addresses that
    // its code names are no longer those of the machine.
    std::unique_ptr<PairingHintWatch> hint_watch;
    if (auto watch = PairingHintWatch::start(
            runtime.executor(), port, (*core)->options.interface_addresses,
            [&app](const std::vector<std::string>& hints) { app.application().emit("hints", framework::Json(hints)); },
            app.options().interface_notices))
        hint_watch = std::move(*watch);
    else
        log::warn("pairing offers cannot follow changes of the network", {{"error", watch.error().message()}});

    // The tasks hold the channels only, so that an old core state can go
    // once its connections end, and its tasks with it.
    app.spawn(watch_server_status(app, (*core)->hub.subscribe_status()));
    app.spawn(forward_server_events(app, (*core)->hub.subscribe_events()));

    {
        std::optional<Backend> replaced = app.backend.with([&](std::optional<Backend>& running) {
            std::optional<Backend> taken = std::exchange(
                running, Backend{std::move(announcement), std::move(*server), std::move(*core), std::move(hint_watch)});
            if (taken) stop_server(taken->server);
            return taken;
        });
    }

    refresh_status(app);
    if (auto enabled = app.application().enable_autostart(); !enabled)
        log::warn("could not enable autostart", {{"error", enabled.error()}});
    return {};
}

}  // namespace

std::expected<void, std::string> start_backend(App& app, Config config) {
    app.start_failure.set(std::nullopt);
    auto started = start_backend_from(app, std::move(config));
    if (!started) app.start_failure.set(started.error());
    return started;
}

std::expected<std::optional<Config>, std::string> load_config_keeping_copy(App& app, std::string_view message) {
    auto loaded = load_config_keeping_unreadable(config_path(app.data_dir), std::chrono::system_clock::now());
    if (loaded) return std::move(*loaded);
    const UnreadableConfig& unreadable = loaded.error();
    // The fault in plain words at the error's level; the parser's own words
    // only at debug.
    log::error(message, {{"path", log::quoted(unreadable.file)},
                         {"kept", unreadable.kept ? log::quoted(*unreadable.kept) : std::string("none")},
                         {"fault", log::quoted(std::string_view(describe_config_read_fault(config_read_fault(unreadable.error))))}});
    log::debug("config parser message", {{"error", log::quoted(std::string_view(unreadable.error.text()))}});
    if (unreadable.kept) app.unreadable_config_copy.set(*unreadable.kept);
    return std::unexpected(unreadable.text());
}

std::expected<WizardStart, std::string> start_backend_from_wizard(App& app) {
    if (app.backend.with([](const std::optional<Backend>& backend) { return backend.has_value(); }))
        return WizardStart::Running;
    auto config = load_config(config_path(app.data_dir));
    if (!config) return std::unexpected(config.error().text());
    if (!*config) return WizardStart::NoConfiguration;
    if (auto started = start_backend(app, std::move(**config)); !started) {
        log::error("backend start from wizard failed", {{"error", started.error()}});
        return std::unexpected(started.error());
    }
    log::info("backend started from wizard");
    return WizardStart::Running;
}

asio::awaitable<void> watch_server_status(App& app, StatusReceiver receiver) {
    receiver.current_and_mark_seen();
    refresh_status(app);
    for (;;) {
        auto [error, changed] = co_await receiver.async_changed(asio::as_tuple(asio::use_awaitable));
        // Closed: the core state is gone, and this backend with it.
        if (error || !changed) co_return;
        refresh_status(app);
    }
}

namespace {

void open_first_window(App& app) {
    const auto paired = has_paired_devices(app);
    if (paired && *paired)
        open_settings_window(app);
    else
        open_pair_window(app);
}

}  // namespace

bool cgroup_in_unit(std::string_view cgroup_text, std::string_view unit) {
    // Lines of "hierarchy:controllers:path"; the path's folders name the
    // slices, the unit and any groups the unit made below itself.
    for (const auto line : std::views::split(cgroup_text, '\n')) {
        const std::string_view entry(line.begin(), line.end());
        const auto first = entry.find(':');
        const auto second = first == std::string_view::npos ? first : entry.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        for (const auto folder : std::views::split(entry.substr(second + 1), '/'))
            if (std::string_view(folder.begin(), folder.end()) == unit) return true;
    }
    return false;
}

bool process_in_unit(long pid, std::string_view unit) {
    std::ifstream groups("/proc/" + std::to_string(pid) + "/cgroup");
    if (!groups) return false;
    const std::string text((std::istreambuf_iterator<char>(groups)), std::istreambuf_iterator<char>());
    return cgroup_in_unit(text, unit);
}

std::string data_dir_lock_message(const DataDirLockError& error, bool holder_in_service_unit) {
    const std::string dir = error.dir().string();
    if (error.kind() != DataDirLockError::Kind::InUse)
        return format_text("error.data_dir_lock", {{"dir", dir}, {"error", error.text()}});
    const std::string holder =
        error.holder() ? format_text("error.data_dir_holder",
                                     {{"program", error.holder()->program}, {"pid", std::to_string(error.holder()->pid)}})
                       : lookup_text("error.data_dir_holder_unknown");
    return format_text(holder_in_service_unit && error.holder() ? "error.data_dir_in_use_unit" : "error.data_dir_in_use",
                       {{"dir", dir}, {"holder", holder}});
}

bool ends_quietly_beside(const DataDirLockError& error, bool autostart) {
    return autostart && error.kind() == DataDirLockError::Kind::InUse && error.holder() &&
           error.holder()->program == "lumidock-service";
}

std::string target_folder_lock_message(const TargetFolderLockError& error) {
    const std::string holder =
        error.holder() ? format_text("error.data_dir_holder",
                                     {{"program", error.holder()->program}, {"pid", std::to_string(error.holder()->pid)}})
                       : lookup_text("error.data_dir_holder_unknown");
    return format_text("error.target_dir_in_use", {{"dir", error.dir().string()}, {"holder", holder}});
}

void quit_app(App& app) {
    // A download that runs now would leave its file in the program folder.
    clean_up_update_at_quit();
    app.application().exit(0);
}

void stop_app(App& app) {
    if (app.stopped.exchange(true)) return;
    std::optional<Backend> last = take_backend(app.backend);
    if (!last) return;
    log::info("stopping the service");
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    stop_pairing(*last->core);
    // Withdraws the service: phones learn at once that it has gone.
    last->announcement.reset();
    // Bodies being received, also on connections of a server that a
    // restart replaced, end as cut short: the phone resumes from what they
    // brought at the next start.
    if (!app.requests().drain(deadline))
        log::warn("requests still in hand at the end of the stop");
    // The connections hold the core state while they run: what is left of
    // the moment for their answers, then the process ends and closes them.
    std::weak_ptr<CoreState> core = last->core;
    last.reset();
    while (!core.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

namespace {

bool started_at_login(App& app) {
    const auto& args = app.application().args();
    return std::find(args.begin(), args.end(), "--autostart") != args.end();
}

// Takes the data directory's lock for the life of the process; false when
// another program holds it (the user has been told, the process is asked to
// end).
bool hold_data_dir(App& app) {
    auto lock = lock_data_dir(app.data_dir);
    if (lock) {
        app.data_dir_lock.set(std::move(*lock));
        return true;
    }
    const DataDirLockError& error = lock.error();
    if (ends_quietly_beside(error, started_at_login(app))) {
        log::info("data directory served by lumidock-service; Lumidock ends",
                  {{"data_dir", log::quoted(error.dir())}, {"pid", std::to_string(error.holder()->pid)}});
        app.application().exit(0);
        return false;
    }
    const bool in_use = error.kind() == DataDirLockError::Kind::InUse;
    log::error(in_use ? "data directory in use; Lumidock ends" : "could not lock the data directory; Lumidock ends",
               {{"data_dir", log::quoted(error.dir())}, {"error", log::quoted(std::string_view(error.text()))}});
    const bool under_unit = in_use && error.holder() && app.options().holder_in_service_unit &&
                            app.options().holder_in_service_unit(error.holder()->pid);
    const std::string message = data_dir_lock_message(error, under_unit);
    // For a start from a terminal, the same words as the window's; an
    // error in the journal.
    platform::write_lines(stderr, message + "\n", spdlog::level::err);
    app.application().show_message_and_exit("Lumidock", message, in_use ? kExitDataDirInUse : 1);
    return false;
}

}  // namespace

framework::Status setup_app(App& app) {
    // Every start takes the marker an update's restart left, whatever it
    // opens: left behind, it would keep a start by hand within the next
    // minutes windowless.
    const bool after_update = recent_update_relaunch(app);
    // Before the tray and any window: the wizard writes this directory too.
    if (!hold_data_dir(app)) return {};
    if (auto built = build_tray(app); !built) return built;

    app.spawn(refresh_tray_status(app));
    app.spawn(notify_when_quiet(app));
    app.spawn(poll_firewall_state(app));
    app.spawn(auto_update_loop(app));

    auto config = load_config_keeping_copy(app, "config unreadable, restarting wizard");
    if (!config) return open_wizard_window(app);
    if (!*config) return open_wizard_window(app);

    if (auto started = start_backend(app, std::move(**config)); !started) {
        log::error("backend start failed", {{"error", started.error()}});
        show_status(app, UiStatus{UiStatus::Error{format_text("error.server_start", {{"error", started.error()}})}});
    }

    if (started_at_login(app) || after_update) return {};
    open_first_window(app);
    return {};
}

void on_second_instance(App& app, const std::vector<std::string>&, const std::string&) { open_first_window(app); }

framework::ExitDecision on_run_event(App& app, const framework::RunEvent& event) {
    // Closing the last window asks to exit without a code: the application
    // stays in the tray. "Quit" asks with a code and is let through.
    if (event.kind == framework::RunEvent::Kind::ExitRequested && !event.exit_code)
        return framework::ExitDecision::Prevent;
    if (event.kind == framework::RunEvent::Kind::Exit) stop_app(app);
    return framework::ExitDecision::Allow;
}

framework::AppHooks app_hooks(App& app) {
    framework::AppHooks hooks;
    hooks.setup = [&app](framework::Application& application) {
        app.attach(application);
        auto set_up = setup_app(app);
        // The tray is there and the window decision made: when an update
        // started this process, it has come up.
        if (set_up) framework::report_update_started();
        return set_up;
    };
    hooks.invoke = [&app](framework::Invocation& invocation) { return invoke_handler(app, invocation); };
    hooks.on_run_event = [&app](framework::Application& application, const framework::RunEvent& event) {
        app.attach(application);
        return on_run_event(app, event);
    };
    hooks.on_stop_signal = [&app](framework::Application& application, int signal) {
        app.attach(application);
        log::info("stopping on signal", {{"signal", std::to_string(signal)}});
        quit_app(app);
    };
    hooks.on_display_lost = [&app](framework::Application& application, const std::string& how) {
        app.attach(application);
        // The exit request follows at once; no posted work runs any more.
        log::info("display lost; stopping", {{"cause", log::quoted(std::string_view(how))}});
        clean_up_update_at_quit();
    };
    hooks.on_second_instance = [&app](framework::Application& application, std::vector<std::string> args,
                                      std::string cwd) {
        app.attach(application);
        on_second_instance(app, args, cwd);
    };
    return hooks;
}

}  // namespace lumidock::shell
