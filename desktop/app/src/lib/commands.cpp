/*
 * Carries out the commands that the pages send and turns each outcome into JSON or a sentence in
 * the user's language. make_table ties a command's name to its argument list and a body; the
 * bodies read their arguments by position, mostly call one of the functions further down, and pass
 * the result through answer or to_json. Changed settings are first written to the configuration
 * file and then take effect by starting the backend anew, while pairing and device commands work
 * on the running backend under its lock. In the wizard, wizard_save has to succeed before
 * wizard_start, which starts from the saved configuration.
 */
#include "lib/commands.h"

#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "http/runtime.h"
#include "lib/app.h"
#include "lib/texts.h"
#include "lib/windows.h"
#include "platform/append_file.h"
#include "service/maintenance.h"
#include "service/pairing.h"
#include "store/config.h"
#include "store/target_folder_lock.h"

namespace lumidock::shell {
namespace {

using framework::CommandResult;
using framework::Json;


// A failure as the page shows it: the sentence in the user's language, the
// system's own words about the cause in it.
std::string failure_text(std::string_view key, std::string_view cause) {
    // The cause fills the {error} placeholder of the text stored under the key. It may itself be a
    // finished sentence, as config_read_failure does when it nests one text in another.
    return format_text(key, {{"error", std::string(cause)}});
}

// Settings that cannot be read, in the user's language: the kind of fault
// and where it is. The parser's own message is for the log.
std::string config_read_failure(const IoError& error) {
    // The fault's kind goes to the log as a warning and the parser's message only at debug level;
    // the user gets neither of the two log lines but a text built from kind and position.
    const ConfigReadFault fault = config_read_fault(error);
    log::warn("config unreadable", {{"fault", log::quoted(std::string_view(describe_config_read_fault(fault)))}});
    log::debug("config parser message", {{"error", log::quoted(std::string_view(error.text()))}});
    if (fault.kind == ConfigReadFault::Kind::System || fault.line == 0)
        return failure_text("error.config_read", describe_config_read_fault(fault));
    const std::string line = std::to_string(fault.line);
    const std::string column = std::to_string(fault.column);
    const char* key =
        fault.kind == ConfigReadFault::Kind::NotJson ? "error.config_not_json" : "error.config_not_settings";
    return failure_text("error.config_read", format_text(key, {{"line", line}, {"column", column}}));
}

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

FolderLayout layout_for(bool day_folders) { return day_folders ? FolderLayout::Day : FolderLayout::Month; }

// The settings write probe: ".write-probe" with "ok", directly in the folder.
IoResult<void> probe_folder(const std::filesystem::path& folder) {
    // Creating, opening and writing are separate steps, and the first that fails gives the error
    // the user sees. Existence of the folder alone would not show that files can be written there.
    const std::filesystem::path probe = folder / ".write-probe";
    if (auto created = platform::create_empty_file(probe); !created) return created;
    auto file = platform::AppendFile::open_existing(probe);
    if (!file) return std::unexpected(file.error());
    static constexpr std::uint8_t kOk[] = {'o', 'k'};
    // The result is kept rather than returned at once, so that the file is closed and removed
    // whether or not the write succeeded. A failed removal does not change the answer: the
    // question was only whether writing works.
    auto written = file->write_all(kOk);
    file->close();
    std::error_code ignored;
    std::filesystem::remove(probe, ignored);
    return written;
}

// Creates the folder (a failure is the caller's to ignore or report), reads
// its metadata, and opens it in the file manager.
// The folder's lock for this data directory, held by the caller until the
// backend that serves the folder has started (and shares it). Refused, in
// the user's language, while another data directory's service holds it: the
// settings then keep their folder. A folder that cannot be locked at all is
// left to the probe and the start, which say what there is to say.
std::expected<std::shared_ptr<TargetFolderLock>, std::string> claim_target_folder(App& app,
                                                                                  const std::filesystem::path& folder) {
    // There are three outcomes: a lock, an error text, or a null pointer that still counts as
    // success. Callers must therefore test the expected and not the pointer within it.
    auto lock = lock_target_folder(Storage{folder, FolderLayout::Month}, app.data_dir);
    if (lock) return std::move(*lock);
    // Only a folder in use by another service is refused here. Every other kind of lock error
    // falls through to the null pointer below.
    if (lock.error().kind() == TargetFolderLockError::Kind::InUse)
        return std::unexpected(target_folder_lock_message(lock.error()));
    return nullptr;
}

std::expected<void, std::string> open_folder(App& app, const std::filesystem::path& folder) {
    // The result of creating is dropped because the status call below decides: a folder that
    // already exists is fine, and one that is still out of reach is reported there with the
    // system's error.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    std::error_code error;
    (void)std::filesystem::status(folder, error);
    if (error) return std::unexpected(failure_text("error.open_folder", os_error_text(error)));
    if (auto opened = app.application().open_path(path_text(folder)); !opened)
        return std::unexpected(failure_text("error.open_folder", opened.error()));
    return {};
}

// ----- answers ------------------------------------------------------------

CommandResult answer(const std::expected<void, std::string>& result) {
    // A command without a value of its own answers JSON null on success. For a result of this type
    // the plain overload wins over the template below, which would have no value to convert.
    if (!result) return std::unexpected(result.error());
    return Json(nullptr);
}

template <typename T>
CommandResult answer(const std::expected<T, std::string>& result) {
    // The error text is passed on unchanged, so it must already be in the user's language when it
    // gets here.
    if (!result) return std::unexpected(result.error());
    return to_json(*result);
}

// The index is the argument's place in the command's list in make_table, and the type must be the
// one declared there: at() throws when the index is out of range, and std::get throws when the
// variant holds another type. Reordering a list means changing the indexes in its body too.
const std::string& string_arg(const Args& args, std::size_t i) { return std::get<std::string>(args.at(i)); }
bool bool_arg(const Args& args, std::size_t i) { return std::get<bool>(args.at(i)); }

// ----- task bodies ----------------------------------------------------------
// Plain coroutine functions: their arguments live in the frame.

boost::asio::awaitable<CommandResult> set_folder_layout_task(App& app, Args args) {
    // Args is taken by value, so the arguments belong to the coroutine frame and stay valid across
    // the suspension; a reference could outlive what it refers to.
    const auto report = co_await set_folder_layout(app, bool_arg(args, 0));
    co_return answer(report);
}

boost::asio::awaitable<CommandResult> open_pairing_task(App& app, Args) {
    co_await open_pairing(app);
    co_return Json(nullptr);
}

boost::asio::awaitable<CommandResult> firewall_status_task(App& app, Args) {
    co_return to_json(co_await firewall_status(app));
}

boost::asio::awaitable<CommandResult> firewall_allow_task(App& app, Args) {
    auto state = co_await firewall_allow(app);
    // Unlike firewall_status, which yields a plain state, allowing can fail with a text, so the
    // error is passed on before the state is converted.
    if (!state) co_return std::unexpected(std::move(state.error()));
    co_return to_json(*state);
}

std::vector<CommandSpec> make_table() {
    using enum ArgType;
    // Both helpers fill the same table; the type of the body, SyncBody or TaskBody, is what sets
    // the two kinds of command apart. Work that has to wait for something belongs in a task, as a
    // sync body has no way to suspend.
    std::vector<CommandSpec> table;
    auto sync = [&](std::string_view name, std::vector<ArgSpec> args, SyncBody body) {
        table.push_back(CommandSpec{name, std::move(args), std::move(body)});
    };
    auto task = [&](std::string_view name, std::vector<ArgSpec> args, TaskBody body) {
        table.push_back(CommandSpec{name, std::move(args), std::move(body)});
    };

    sync("get_locale", {}, [](App&, const Args&) -> CommandResult {
        // Any language other than German is reported as "en", so a further language needs its own
        // case here.
        return Json(choose_language() == Language::German ? "de" : "en");
    });
    sync("wizard_defaults", {}, [](App& app, const Args&) -> CommandResult { return to_json(wizard_defaults(app)); });
    sync("wizard_save", {{"targetDir", String}, {"serverName", String}, {"dayFolders", Boolean}},
         [](App& app, const Args& args) {
             return answer(wizard_save(app, string_arg(args, 0), string_arg(args, 1), bool_arg(args, 2)));
         });
    sync("wizard_start", {}, [](App& app, const Args&) { return answer(wizard_start(app)); });
    sync("get_config", {}, [](App& app, const Args&) -> CommandResult { return to_json(get_config(app)); });
    sync("save_settings", {{"targetDir", String}, {"serverName", String}},
         [](App& app, const Args& args) { return answer(save_settings(app, string_arg(args, 0), string_arg(args, 1))); });
    task("set_folder_layout", {{"dayFolders", Boolean}}, set_folder_layout_task);
    sync("open_target_folder", {}, [](App& app, const Args&) { return answer(open_target_folder(app)); });
    sync("open_log_folder", {}, [](App& app, const Args&) { return answer(open_log_folder(app)); });
    sync("pairing_start", {}, [](App& app, const Args&) { return answer(pairing_start(app)); });
    sync("pairing_stop", {}, [](App& app, const Args&) -> CommandResult {
        pairing_stop(app);
        return Json(nullptr);
    });
    task("open_pairing", {}, open_pairing_task);
    sync("list_devices", {}, [](App& app, const Args&) -> CommandResult { return to_json(list_devices(app)); });
    sync("remove_device", {{"fingerprint", String}},
         [](App& app, const Args& args) { return answer(remove_device(app, string_arg(args, 0))); });
    sync("get_status", {}, [](App& app, const Args&) -> CommandResult { return to_json(get_status(app)); });
    sync("get_last_run", {}, [](App& app, const Args&) -> CommandResult { return to_json(get_last_run(app)); });
    task("firewall_status", {}, firewall_status_task);
    task("firewall_allow", {}, firewall_allow_task);
    sync("tray_shown", {}, [](App& app, const Args&) -> CommandResult { return Json(tray_shown(app)); });
    return table;
}

}  // namespace

std::span<const CommandSpec> command_table() {
    // Built once, on the first call, and kept until the process ends; the span handed out points
    // into it and so stays valid. Initialisation of a local static is thread-safe, and the table
    // is const afterwards.
    static const std::vector<CommandSpec> table = make_table();
    return table;
}

bool invoke_handler(App& app, framework::Invocation& invocation) { return dispatch(command_table(), app, invocation); }

// Compares the paths part by part as written, without asking the file system: links and ".." are
// not resolved, and upper and lower case are not treated as equal on Linux.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Skips empty parts, which a trailing slash produces. "/a/b/" splits into "/", "a", "b" and an
    // empty part, "/a/b" into the first three only; with the empty one skipped both reach their
    // end together and count as the same folder.
    auto next = [](std::filesystem::path::const_iterator it, std::filesystem::path::const_iterator end) {
        while (it != end && it->empty()) ++it;
        return it;
    };
    auto ia = next(a.begin(), a.end());
    auto ib = next(b.begin(), b.end());
    while (ia != a.end() && ib != b.end()) {
        if (*ia != *ib) return false;
        ia = next(std::next(ia), a.end());
        ib = next(std::next(ib), b.end());
    }
    // Both must be used up: "/a/b" against "/a/b/c" matches in every shared part, but "c" is left
    // over, so the answer is false.
    return ia == a.end() && ib == b.end();
}

// ----- setup and settings -------------------------------------------------

WizardDefaults wizard_defaults(App& app) {
    log::info("wizard_defaults invoked");
    auto config = load_config(config_path(app.data_dir));
    std::optional<std::string> unreadable_copy;
    if (auto copy = app.unreadable_config_copy.get()) unreadable_copy = path_text(*copy);
    // The outer test is for a file that could be read, the inner one for a configuration being
    // there at all. Only when both hold are the saved values offered, with the flag set to true;
    // otherwise the defaults below are, with false.
    if (config && *config)
        return WizardDefaults{path_text((*config)->target_dir), (*config)->server_name, true, unreadable_copy};
    return WizardDefaults{path_text(default_target_dir()), default_server_name(), false, unreadable_copy};
}

std::expected<void, std::string> wizard_save(App& app, std::string_view target, std::string_view name, bool day_folders) {
    log::info("wizard_save invoked", {{"target_dir", log::quoted(target)},
                                      {"server_name", log::quoted(name)},
                                      {"day_folders", day_folders ? "true" : "false"}});
    // Trimming comes before the check for emptiness, so a field with nothing but spaces is refused
    // like an empty one, and " Studio PC " is saved as "Studio PC".
    const std::string target_text = trimmed(target);
    if (target_text.empty()) return std::unexpected(lookup_text("error.target_dir"));
    const std::string name_text = trimmed(name);
    if (name_text.empty()) return std::unexpected(lookup_text("error.server_name"));

    // The folder is created and checked before the configuration is touched, so a refused folder
    // leaves an earlier configuration as it was.
    const std::filesystem::path target_dir(target_text);
    std::error_code error;
    std::filesystem::create_directories(target_dir, error);
    if (error) return std::unexpected(failure_text("error.target_create", os_error_text(error)));
    // Only checked: the wizard's start takes the folder for good.
    if (auto claimed = claim_target_folder(app, target_dir); !claimed) return std::unexpected(claimed.error());

    Config config{target_dir, name_text, kDefaultPort, layout_for(day_folders)};
    const std::filesystem::path path = config_path(app.data_dir);
    // Only the port of an earlier configuration is kept. One that cannot be
    // read is kept aside under its own name instead of being replaced.
    if (auto existing = load_config_keeping_copy(app, "config unreadable, kept aside before saving");
        existing && *existing)
        config.preferred_port = (*existing)->preferred_port;
    // Must come after the load above, which moves an unreadable file aside; saving first would
    // replace that file before its copy was made.
    if (auto saved = save_config(path, config); !saved)
        return std::unexpected(failure_text("error.config_save", saved.error().text()));
    return {};
}

std::expected<void, std::string> wizard_start(App& app) {
    log::info("wizard_start invoked");
    auto started = start_backend_from_wizard(app);
    if (!started) return std::unexpected(failure_text("error.server_start", started.error()));
    // Finding no configuration is not an error of the start itself, so it arrives as a value and
    // is turned into an error text here.
    if (*started == WizardStart::NoConfiguration) return std::unexpected(lookup_text("error.not_running"));
    return {};
}

std::optional<ConfigView> get_config(App& app) {
    auto config = load_config(config_path(app.data_dir));
    // An unreadable configuration and a missing one look the same to the page: both give no view.
    if (!config || !*config) return std::nullopt;
    // Where another host holds the name, phones list this PC under the one
    // the announcement was renamed to; the header says which.
    auto announced = app.backend.with([](const std::optional<Backend>& backend) -> std::optional<std::string> {
        // Without a backend or an announcement there is no announced name, and the view carries
        // none beside the configured one.
        if (!backend || !backend->announcement) return std::nullopt;
        return backend->announcement->instance_name();
    });
    return ConfigView{path_text((*config)->target_dir), (*config)->server_name,
                      (*config)->folder_layout == FolderLayout::Day, std::move(announced)};
}

std::expected<void, std::string> save_settings(App& app, std::string_view target, std::string_view name) {
    const std::string target_text = trimmed(target);
    if (target_text.empty()) return std::unexpected(lookup_text("error.target_dir"));
    const std::string name_text = trimmed(name);
    if (name_text.empty()) return std::unexpected(lookup_text("error.server_name"));

    const std::filesystem::path path = config_path(app.data_dir);
    auto loaded = load_config(path);
    // An unreadable configuration ends the call here, so nothing is saved over it; the wizard's
    // save moves such a file aside instead. A missing one is refused as well, since the port and
    // the folder layout are carried over from what was loaded.
    if (!loaded) return std::unexpected(config_read_failure(loaded.error()));
    if (!*loaded) return std::unexpected(lookup_text("error.not_set_up"));
    Config config = std::move(**loaded);

    const std::filesystem::path target_dir(target_text);
    // Nothing changed means no save and no restart of the server. The name is compared after
    // trimming, so added spaces at its ends do not count as a change.
    if (same_folder(target_dir, config.target_dir) && name_text == config.server_name) return {};

    std::error_code error;
    std::filesystem::create_directories(target_dir, error);
    if (error) return std::unexpected(failure_text("error.target_create", os_error_text(error)));
    if (auto probed = probe_folder(target_dir); !probed)
        return std::unexpected(failure_text("error.target_write", probed.error().text()));
    // Kept in a variable to the end of the function, so that the lock is still held while
    // start_backend runs. Were it released after the check, another service could take the folder
    // in between.
    const auto claimed = claim_target_folder(app, target_dir);
    if (!claimed) return std::unexpected(claimed.error());

    log::info("save_settings invoked", {{"target", log::quoted(target_dir)}, {"server_name", log::quoted(std::string_view(name_text))}});
    config.target_dir = target_dir;
    config.server_name = name_text;
    // Saved before the start, so a failed start still leaves the new settings in the file, and the
    // next start uses them.
    if (auto saved = save_config(path, config); !saved)
        return std::unexpected(failure_text("error.config_save", saved.error().text()));
    if (auto started = start_backend(app, std::move(config)); !started)
        return std::unexpected(failure_text("error.server_start", started.error()));
    return {};
}

boost::asio::awaitable<std::expected<ResortReport, std::string>> set_folder_layout(App& app, bool day_folders) {
    auto loaded = load_config(config_path(app.data_dir));
    if (!loaded) co_return std::unexpected(config_read_failure(loaded.error()));
    if (!*loaded) co_return std::unexpected(lookup_text("error.not_set_up"));
    // Lives in the coroutine frame, so the blocking job below may refer to it while the coroutine
    // is suspended. start_backend takes its configuration by value and works on its own copy.
    Config config = std::move(**loaded);

    const FolderLayout wanted = layout_for(day_folders);
    // Only the restart depends on a change; the sorting below runs either way. With Month saved
    // and day folders wanted, the layout is saved, the backend restarted and the files sorted; a
    // second call with the same wish goes straight to the sorting, which lets a failed one be
    // repeated.
    if (wanted != config.folder_layout) {
        config.folder_layout = wanted;
        if (auto saved = save_config(config_path(app.data_dir), config); !saved)
            co_return std::unexpected(failure_text("error.config_save", saved.error().text()));
        // The start blocks until the server listens: never on an async worker.
        std::expected<void, std::string> started =
            co_await run_blocking(app.runtime().blocking(), [&app, &config] { return start_backend(app, config); });
        if (!started) co_return std::unexpected(failure_text("error.server_start", started.error()));
    }

    // Fetched after the restart, since an earlier core state would belong to the backend just
    // replaced. The shared pointer stays in the frame and keeps the state alive for the sorting
    // job, even if the backend is released meanwhile.
    auto core = with_backend(app);
    if (!core) co_return std::unexpected(std::move(core.error()));
    CoreState& state = **core;
    try {
        // Runs on the blocking pool and is awaited inside the try block, so that an exception
        // coming out of the await becomes the command's error text.
        co_return co_await run_blocking(app.runtime().blocking(), [&state] { return resort_all_indexes(state); });
    } catch (const std::exception& failure) {
        co_return std::unexpected(failure_text("error.resort", failure.what()));
    }
}

std::expected<void, std::string> open_target_folder(App& app) {
    auto config = load_config(config_path(app.data_dir));
    // The folder comes from the configuration file and not from the backend, so this works while
    // no backend runs.
    if (!config || !*config) return std::unexpected(lookup_text("error.no_target_yet"));
    return open_folder(app, (*config)->target_dir);
}

std::expected<void, std::string> open_log_folder(App& app) { return open_folder(app, app.data_dir / "logs"); }

// ----- pairing, devices, status ---------------------------------------------

std::expected<PairingInfo, std::string> pairing_start(App& app) {
    log::info("pairing_start invoked");
    // The backend stays locked until the answer is built, so that the offer
    // and the port belong to the same server.
    return app.backend.with([](const std::optional<Backend>& backend) -> std::expected<PairingInfo, std::string> {
        if (!backend) return std::unexpected(lookup_text("error.not_running"));
        const std::uint16_t port = backend->server.local_addr.port();
        CoreState& core = *backend->core;
        // One offer feeds the QR code, the link and the JSON text, so that whichever way a phone
        // takes it in, it gets the same data.
        const PairingPayload offer = new_pairing_offer(core, port);
        auto svg = render_qr_svg(offer, core.options.pair_page_url);
        if (!svg) return std::unexpected(std::move(svg.error()));
        return PairingInfo{std::move(*svg),
                           build_pair_url(offer, core.options.pair_page_url),
                           pairing_payload_json(offer),
                           backend->announcement ? backend->announcement->instance_name() : offer.name,
                           port,
                           offer.hints,
                           offer.fp};
    });
}

void pairing_stop(App& app) {
    app.backend.with([](const std::optional<Backend>& backend) {
        // Without a backend there is nothing to withdraw, and the call does nothing.
        if (backend) stop_pairing(*backend->core);
    });
}

boost::asio::awaitable<void> open_pairing(App& app) {
    // Windows are opened on the main thread only.
    (void)app.application().post_to_main([&app] { open_pair_window(app); });
    // Ends as soon as the request is posted: the page's answer does not wait for the window, nor
    // does it tell whether one opened.
    co_return;
}

std::vector<PairedDevice> list_devices(App& app) {
    return app.backend.with([](const std::optional<Backend>& backend) -> std::vector<PairedDevice> {
        if (!backend) return {};
        // The list is copied while both locks are held, so the caller's copy is unaffected by
        // later changes. The backend is locked first and its devices second, the same order as in
        // remove_device; keep to it, as the opposite order elsewhere could deadlock.
        return backend->core->devices.with([](const DeviceStore& store) { return store.devices; });
    });
}

std::expected<void, std::string> remove_device(App& app, std::string_view fingerprint) {
    // Two layers of result: none means that no backend runs, and inside it is either an error or
    // the store's bool. That bool is not looked at below, so it makes no difference to the answer.
    auto removed = app.backend.with([&](const std::optional<Backend>& backend) -> std::optional<IoResult<bool>> {
        if (!backend) return std::nullopt;
        return backend->core->devices.with(
            [&](DeviceStore& store) { return remove_paired_device(store, fingerprint); });
    });
    if (!removed) return std::unexpected(lookup_text("error.not_running"));
    // Every lock is released: the derivation takes them itself.
    refresh_status(app);
    // Checked only after the status was derived anew, so the status is brought up to date even
    // when the removal reports an error.
    if (!*removed) return std::unexpected(failure_text("error.remove_device", removed->error().text()));
    return {};
}

UiStatus get_status(App& app) { return app.current_status.get(); }

std::optional<LastRun> get_last_run(App& app) {
    // Returns a copy made under the tracker's lock; none as long as the tracker holds no last run.
    return app.run_tracker.with([](const RunTracker& tracker) { return tracker.last_run; });
}

bool tray_shown(App& app) { return app.tray_shown.load(); }

}  // namespace lumidock::shell
