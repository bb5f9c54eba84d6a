#pragma once

// The desktop framework as the shell sees it: plain C++ types only. The GTK
// and WebKitGTK backend (desktop/framework/src/) and the in-memory fake for
// shell tests (desktop/framework/testing/) both implement these interfaces,
// and a Windows backend can sit beside them later.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumidock::framework {

// Ordered: answers and event payloads keep their keys in the order written
// (a tagged value with its tag first), which the pages rely on.
using Json = nlohmann::ordered_json;

// Success, or the framework's error text.
using Status = std::expected<void, std::string>;

// ----- images ---------------------------------------------------------------

// Straight (not premultiplied) 8-bit RGBA, row after row.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// Checks that `text` parses as an absolute URL; the error is the parser's
// message ("relative URL without a base" for a text without a scheme).
Status check_absolute_url(std::string_view text);

// Decodes a PNG (any bit depth; 16-bit samples are reduced to 8 bits).
std::expected<RgbaImage, std::string> decode_png(const std::uint8_t* data, std::size_t size);

// ----- windows --------------------------------------------------------------

struct WindowOptions {
    std::string label;
    std::string title;
    std::string page = "index.html";  // a path of the embedded page table
    int inner_width = 800;
    int inner_height = 600;
    bool resizable = false;
    bool centered = true;
    std::vector<std::uint8_t> icon_png;  // empty: the context's default icon
};

enum class WindowEvent {
    CloseRequested,
    Destroyed,
};

// A window that the application keeps by its label. Every call belongs on
// the main thread; a handle outliving its window answers errors.
class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual Status show() = 0;
    virtual Status unminimize() = 0;
    virtual Status set_focus() = 0;
    virtual Status set_title(const std::string& title) = 0;
    virtual Status close() = 0;
};

using WindowEventHandler = std::function<void(WindowEvent)>;

// ----- tray -----------------------------------------------------------------

struct TrayMenuEntry {
    std::string id;  // empty for a separator
    std::string text;
    bool enabled = true;
    bool separator = false;

    static TrayMenuEntry item(std::string id, std::string text, bool enabled) {
        return TrayMenuEntry{std::move(id), std::move(text), enabled, false};
    }
    static TrayMenuEntry make_separator() { return TrayMenuEntry{{}, {}, false, true}; }
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
};

struct TrayOptions {
    std::string id;  // "main"; the backend qualifies it with the identifier
    RgbaImage icon;
    std::string tooltip;
    std::vector<TrayMenuEntry> menu;
    bool menu_on_left_click = false;
    std::function<void(const std::string& entry_id)> on_menu_event;
    std::function<void(const TrayEvent&)> on_tray_event;
    // Main thread: whether a tray host (a panel's tray) now shows the icon,
    // each time that changes. Until the first call it is not shown.
    std::function<void(bool shown)> on_shown;
};

// Main thread only.
class Tray {
public:
    virtual ~Tray() = default;
    virtual Status set_icon(const RgbaImage& image) = 0;
    virtual Status set_tooltip(const std::string& text) = 0;
    virtual Status set_menu_text(const std::string& entry_id, const std::string& text) = 0;
};

// ----- dialogs, notifications, opener, autostart ----------------------------

enum class MessageKind { Info, Error };

struct FolderDialogRequest {
    std::string title;
    std::optional<std::string> default_path;
};

// The chosen folder, nullopt when cancelled, or an error text.
using FolderDialogResult = std::expected<std::optional<std::string>, std::string>;

// ----- updater ---------------------------------------------------------------

struct UpdaterSettings {
    std::vector<std::string> endpoints;  // one HTTPS address of the feed
    std::string pubkey;                  // base64 of a minisign public-key file
};

// How an update reaches this copy: it replaces its own executable, the
// system's package installer installs it, or the user has to (no installer
// that this program can hand it to).
enum class InstallPath { ReplaceExecutable, SystemPackage, ByHand };

struct AvailableUpdate {
    std::string version;          // offered
    std::string current_version;  // running
    std::string download_url;     // the package
    std::string signature;        // Base64 of the package's minisign signature file
    InstallPath install_path = InstallPath::ReplaceExecutable;
};

// Why an update was not installed. Whether the version itself is at fault
// (it does not run here, the installer refused its package) or something
// that passes (a person, the installer, the network) decides whether it is
// tried again.
struct InstallFailure {
    enum class Cause {
        // The package could not be fetched, written or verified: nothing of
        // it was tried.
        Download,
        // The verified program does not run on this machine or does not
        // answer its version.
        NotRunnable,
        // The installer refused the package: it needs packages this system
        // does not have.
        MissingDependencies,
        // The installer refused the package itself (broken, conflicting,
        // another architecture).
        PackageRefused,
        // The administrator's permission was not given: declined, cancelled,
        // or nobody could be asked.
        Declined,
        // The installer is not there, stopped during the installation, did
        // not finish in time, or failed for a reason of its own.
        InstallerAbsent,
        InstallerStopped,
        InstallerTimedOut,
        InstallerFailed,
        // The installer reported success, but the running version is still
        // the one in place.
        NotInstalled,
        // This machine: a folder not writable, a file that could not be
        // written, a new version that could not be started.
        Local,
    };
    Cause cause = Cause::Local;
    // What happened, with the installer's own words: for the log.
    std::string error;
};
using InstallStatus = std::expected<void, InstallFailure>;

// Blocking operations: call them from the blocking pool, never the main thread.
class Updater {
public:
    virtual ~Updater() = default;
    // Nothing when the feed offers no newer version.
    virtual std::expected<std::optional<AvailableUpdate>, std::string> check() = 0;
    // Downloads, verifies the signature and installs. Once the new version is
    // in place and started, the facility ends this process with code 0, so a
    // successful call normally does not return; nothing is installed when
    // the download or the signature fails. `on_downloaded` runs once the
    // package is complete and its signature holds; `on_handover` right
    // before the installation is really made (the executable swapped, or
    // after the system's installer succeeded) and the new version started;
    // `on_installed` once the new version is in place and started, right
    // before this process ends.
    virtual InstallStatus download_and_install(const AvailableUpdate& update,
                                               std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk,
                                               std::function<void()> on_downloaded, std::function<void()> on_handover,
                                               std::function<void()> on_installed) = 0;
};

class UpdaterBuilder {
public:
    virtual ~UpdaterBuilder() = default;
    // Fails for an address that is not an absolute HTTPS URL.
    virtual Status set_endpoints(std::vector<std::string> endpoints) = 0;
    virtual std::expected<std::unique_ptr<Updater>, std::string> build() = 0;
};

// ----- commands from pages ---------------------------------------------------

// The answer of a shell command: a JSON value, or the error text that the
// page's promise is rejected with.
using CommandResult = std::expected<Json, std::string>;
// May be called from any thread, exactly once.
using CommandReply = std::function<void(CommandResult)>;

struct Invocation {
    std::string window_label;
    std::string command;
    Json args;  // an object (empty when the page passed none)
    CommandReply reply;
};

// Returns false to decline (unknown command): the bridge then answers the
// page with unknown_command_text and `reply` is never called.
using InvokeHandler = std::function<bool(Invocation&)>;

// The bridge's answer to a command that the shell declines.
std::string unknown_command_text(const std::string& command);

// ----- run events -------------------------------------------------------------

// Ready: once, after the setup hook succeeded. ExitRequested: without a code
// when the last window has been destroyed, with the code of exit(code);
// Prevent keeps the process running. Exit: the process ends with `exit_code`
// right after the handler returns (flush logs there); the decision is ignored.
struct RunEvent {
    enum class Kind { Ready, ExitRequested, Exit };
    Kind kind = Kind::Ready;
    std::optional<int> exit_code;  // ExitRequested: none when the last window closed
};

enum class ExitDecision { Allow, Prevent };

// ----- the application ---------------------------------------------------------

class Application {
public:
    virtual ~Application() = default;

    // The process's arguments, the program path first.
    virtual const std::vector<std::string>& args() const = 0;

    // Any thread. False when the loop has ended (the work is dropped).
    virtual bool post_to_main(std::function<void()> fn) = 0;
    // Any thread: an event to every window (or to the one with `label`).
    virtual void emit(const std::string& event, const Json& payload) = 0;
    virtual void emit_to(const std::string& label, const std::string& event, const Json& payload) = 0;
    // Any thread: asks the run-event handler to let the process end with `code`.
    virtual void exit(int code) = 0;

    // Main thread only.
    virtual std::expected<std::shared_ptr<Window>, std::string> create_window(const WindowOptions& options,
                                                                              WindowEventHandler on_event) = 0;
    virtual std::shared_ptr<Window> window(const std::string& label) = 0;  // null when none is open
    virtual std::expected<std::shared_ptr<Tray>, std::string> create_tray(TrayOptions options) = 0;

    // Any thread; failures are ignored (and logged by the backend).
    virtual void notify(const std::string& title, const std::string& body) = 0;
    // Any thread; shown on the main thread, never waited for.
    virtual void show_message(const std::string& title, const std::string& message, MessageKind kind) = 0;
    // Any thread: an error the program cannot go on from. Shown on the main
    // thread; once the user has closed it, the process is asked to end with
    // `code` (an exit request with that code).
    virtual void show_message_and_exit(const std::string& title, const std::string& message, int code) = 0;

    // Opener: any thread; the error text of the system when it fails.
    virtual Status open_path(const std::string& path) = 0;
    virtual Status open_url(const std::string& url) = 0;

    // Autostart with the launch argument "--autostart".
    virtual Status enable_autostart() = 0;
    virtual Status disable_autostart() = 0;
    virtual bool autostart_enabled() = 0;

    // A builder carrying the configured updater settings.
    virtual std::unique_ptr<UpdaterBuilder> updater_builder() = 0;
};

// What the shell registers before the application is built.
struct AppHooks {
    // Runs once on the main thread when the loop is ready; an error ends the
    // start-up.
    std::function<Status(Application&)> setup;
    InvokeHandler invoke;
    std::function<ExitDecision(Application&, const RunEvent&)> on_run_event;
    // Runs on the main thread of the first instance.
    std::function<void(Application&, std::vector<std::string> args, std::string cwd)> on_second_instance;
    // Runs on the main thread when the session or the user asks the process
    // to stop (SIGTERM at logout, SIGINT from Ctrl-C, SIGHUP from a closed
    // terminal), once. While the stop runs, a signal of another kind is
    // ignored (a session's end sends SIGTERM and SIGHUP together); the same
    // signal again, a second or more after the first, ends the process at
    // once. Without it the framework asks to exit with 0.
    std::function<void(Application&, int signal)> on_stop_signal;
    // Runs on the main thread when the display has gone (the X server ended
    // at logout), with what was seen. Right after it the framework asks to
    // exit with 0 and ends the process, without drawing again and without
    // running posted work: whatever the stop needs happens in this hook and
    // in the run-event handler.
    std::function<void(Application&, const std::string& how)> on_display_lost;
};

}  // namespace lumidock::framework
