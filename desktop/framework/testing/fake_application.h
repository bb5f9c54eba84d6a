#pragma once

// An in-memory Application for shell tests: records every call, runs posted
// work only when the test pumps, and lets the test play the user (close a
// window, click the tray, pick a menu entry, call a command from a page).
//
// Threads: the test's own thread stands for the main thread. post_to_main,
// emit, emit_to, exit, notify, show_message, open_path and open_url may be
// called from any thread (the async runtime's workers, the blocking pool);
// everything else belongs to the test's thread. The recorded values are read
// through copies taken under the lock.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumidock/framework/application.h"

namespace lumidock::framework::testing {

struct EmittedEvent {
    std::optional<std::string> label;  // none: to every window
    std::string event;
    Json payload;
};

struct Notification {
    std::string title;
    std::string body;
};

struct MessageBox {
    std::string title;
    std::string message;
    MessageKind kind;
};

// What a window went through, kept after it is destroyed.
struct WindowRecord {
    WindowOptions options;  // as created
    std::string title;      // the current title (set_title changes it)
    int show_calls = 0;
    int unminimize_calls = 0;
    int focus_calls = 0;
    bool minimized = false;  // set by the test with minimize_window
    bool open = true;        // false once destroyed
};

// The tray as the shell left it.
struct TrayRecord {
    std::string id;
    RgbaImage icon;
    std::string tooltip;
    std::vector<TrayMenuEntry> menu;  // texts as last set
    bool menu_on_left_click = false;
    int icon_sets = 0;  // set_icon calls after creation
};

struct RunEventRecord {
    RunEvent event;
    ExitDecision decision;
};

// The answer to a command invoked by the test; filled when the shell replies.
class PendingReply {
public:
    bool ready() const;
    // The reply, waiting (without pumping) at most `timeout`.
    std::optional<CommandResult> wait(std::chrono::milliseconds timeout) const;
    std::optional<CommandResult> result() const;

private:
    friend class FakeApplication;
    void set(CommandResult result);

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::optional<CommandResult> result_;
};

class FakeApplication : public Application {
public:
    // The error text that the page receives for a command that the shell
    // declines; the same as the real bridge's.
    static std::string unknown_command_text(const std::string& command);

    explicit FakeApplication(AppHooks hooks = {}, std::vector<std::string> args = {"lumidock"});
    ~FakeApplication() override;

    // ----- Application ---------------------------------------------------
    const std::vector<std::string>& args() const override;
    bool post_to_main(std::function<void()> fn) override;
    void emit(const std::string& event, const Json& payload) override;
    void emit_to(const std::string& label, const std::string& event, const Json& payload) override;
    // Queued like the real backend does: the run-event handler sees the
    // request when the test pumps.
    void exit(int code) override;
    std::expected<std::shared_ptr<Window>, std::string> create_window(const WindowOptions& options,
                                                                      WindowEventHandler on_event) override;
    std::shared_ptr<Window> window(const std::string& label) override;
    std::expected<std::shared_ptr<Tray>, std::string> create_tray(TrayOptions options) override;
    void notify(const std::string& title, const std::string& body) override;
    void show_message(const std::string& title, const std::string& message, MessageKind kind) override;
    // Recorded as a message box; the user closes it at once: the exit request
    // with `code` follows when the test pumps.
    void show_message_and_exit(const std::string& title, const std::string& message, int code) override;
    Status open_path(const std::string& path) override;
    Status open_url(const std::string& url) override;
    Status enable_autostart() override;
    Status disable_autostart() override;
    bool autostart_enabled() override;
    std::unique_ptr<UpdaterBuilder> updater_builder() override;

    // ----- driving the application -----------------------------------------
    // Runs the setup hook as the real loop does once it is ready.
    Status run_setup();
    // Runs queued main-thread work, including work posted while pumping, until
    // the queue is empty. Returns how many items ran.
    std::size_t pump();
    // Pumps until `done` holds, waiting for posts from other threads in
    // between; false when `timeout` passed first.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Calls the second-instance hook as a second start would.
    void second_instance(std::vector<std::string> args, std::string cwd);
    // A stop signal (SIGTERM, SIGINT, SIGHUP) as the real loop takes it: the
    // stop-signal hook, or without one an exit request with 0.
    void stop_signal(int signal);
    // The display goes away, as the real loop takes it: the display-lost
    // hook, then at once (nothing posted runs in between) the exit request
    // with 0 and the end of the process.
    void display_lost(const std::string& how = "the X server's connection broke");

    // A command from the page of window `label` through the registered
    // InvokeHandler. A declined command is answered at once with
    // unknown_command_text. A reply sent later (from a task) arrives in the
    // returned value; pump_until(reply->ready) waits for it.
    std::shared_ptr<PendingReply> invoke(const std::string& label, const std::string& command, Json args = Json::object());
    // invoke and pump until the reply is there; nullopt on timeout.
    std::optional<CommandResult> invoke_and_wait(const std::string& label, const std::string& command,
                                                 Json args = Json::object(),
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // The user closes the window (close request, then destruction; the handler
    // sees both). When it was the last window, the run-event handler receives
    // an exit request without a code. False when no such window is open.
    bool close_window_by_user(const std::string& label);
    // The user minimises the window; unminimize clears it.
    bool minimize_window(const std::string& label);
    // The tray: a click or other pointer event, and a pick from its menu.
    bool tray_event(const TrayEvent& event);
    bool tray_click(MouseButton button = MouseButton::Left);
    bool tray_menu_pick(const std::string& entry_id);
    // A tray host now shows the tray icon, or no longer does (a panel's
    // tray started or ended). False without a tray.
    bool tray_host(bool shown);

    // ----- failures to inject ------------------------------------------------
    void fail_window_creation(std::optional<std::string> error);
    void fail_tray_creation(std::optional<std::string> error);
    void fail_opener(std::optional<std::string> error);
    void fail_autostart(std::optional<std::string> error);
    void set_updater_builder(std::function<std::unique_ptr<UpdaterBuilder>()> factory);

    // ----- what was recorded -------------------------------------------------
    std::vector<std::string> open_windows() const;  // labels, in creation order
    std::vector<WindowRecord> windows_created() const;  // every window ever created, in order
    std::optional<WindowRecord> window_record(const std::string& label) const;  // latest of that label
    std::vector<std::string> windows_closed() const;  // labels, in order of destruction
    std::vector<EmittedEvent> emitted() const;
    std::vector<Notification> notifications() const;
    std::vector<MessageBox> message_boxes() const;
    std::vector<std::string> opened_paths() const;
    std::vector<std::string> opened_urls() const;
    std::optional<TrayRecord> tray() const;
    std::vector<RunEventRecord> run_events() const;
    std::vector<int> exit_requests() const;  // codes passed to exit(), in order
    // The code the process would have ended with (an allowed exit request,
    // after which the run-event handler saw Exit, as it does before the
    // real process ends).
    std::optional<int> exited_with() const;
    std::size_t queued() const;  // posted work not yet pumped
    void clear_records();  // emitted events, notifications, message boxes, opened paths/URLs

private:
    class FakeWindow;
    class FakeTray;
    friend class FakeWindow;
    friend class FakeTray;

    struct WindowSlot {
        std::shared_ptr<FakeWindow> window;
        WindowEventHandler handler;
        std::size_t record;  // index into records_
    };

    // Destroys the open window `label`: handler sees `events` in order, then
    // the last-window rule applies.
    void destroy_window(const std::string& label, bool close_requested);
    void deliver_run_event(const RunEvent& event);

    AppHooks hooks_;
    std::vector<std::string> args_;

    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> queue_;
    bool ended_ = false;

    // Main-thread state (the test's thread).
    std::vector<std::pair<std::string, WindowSlot>> windows_;
    std::shared_ptr<FakeTray> tray_;
    TrayOptions tray_options_;
    std::optional<std::string> window_error_;
    std::optional<std::string> tray_error_;
    std::function<std::unique_ptr<UpdaterBuilder>()> updater_factory_;

    // Guarded by mutex_ (written from any thread).
    std::vector<WindowRecord> records_;
    std::vector<std::string> closed_;
    std::vector<EmittedEvent> emitted_;
    std::vector<Notification> notifications_;
    std::vector<MessageBox> message_boxes_;
    std::vector<std::string> opened_paths_;
    std::vector<std::string> opened_urls_;
    std::optional<TrayRecord> tray_record_;
    std::vector<RunEventRecord> run_events_;
    std::vector<int> exit_requests_;
    std::optional<int> exited_with_;
    std::optional<std::string> opener_error_;
    std::optional<std::string> autostart_error_;
    bool autostart_ = false;
};

}  // namespace lumidock::framework::testing
