#pragma once

// The GTK/WebKitGTK application: windows by label, the page scheme, the
// command bridge and events. Everything here runs on the main thread except
// the members marked "any thread".

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "facilities/facility_set.h"
#include "gobject_ptr.h"
#include "lumidock/framework/gtk_application.h"
#include "lumidock/framework/permissions.h"

namespace lumidock::framework::gtk {

class GtkApp;

class WebWindow : public Window, public std::enable_shared_from_this<WebWindow> {
public:
    WebWindow(GtkApp& app, const WindowOptions& options, WindowEventHandler handler, std::string token);
    ~WebWindow() override;

    // Builds the GTK window and web view and starts loading the page.
    Status open(const WindowOptions& options);

    const std::string& label() const override { return label_; }
    Status show() override;
    Status unminimize() override;
    Status set_focus() override;
    Status set_title(const std::string& title) override;
    Status close() override;
    // Takes the window off the screen at the process's end, without the
    // destruction that would run the shell's window handlers.
    void hide_at_exit();

    bool destroyed() const { return destroyed_; }
    WebKitWebView* view() const { return view_; }
    const std::string& token() const { return token_; }
    // The one document this window shows ("lumidock://localhost/index.html").
    const std::string& page_address() const { return page_address_; }

    // Event listeners the page registered (plugin:event|listen).
    void add_listener(const std::string& event, std::int64_t id) { listeners_[event].insert(id); }
    void remove_listener(const std::string& event, std::int64_t id);
    // A bridge call from the page now showing `uri`.
    void handle(const std::string& uri, const std::string& request, std::function<void(const CommandResult&)> reply);
    // Calls the page's dispatcher when it listens for `event`.
    void deliver(const std::string& event, const std::string& payload_text);

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);

    GtkApp& app_;
    std::string label_;
    std::string page_address_;
    std::string token_;
    WindowEventHandler handler_;
    GtkWidget* window_ = nullptr;  // owned by GTK's list of toplevels until destroyed
    WebKitWebView* view_ = nullptr;
    GObjectPtr<WebKitUserContentManager> content_;
    bool destroyed_ = false;
    std::map<std::string, std::set<std::int64_t>> listeners_;
};

class GtkApp final : public Application, public BuiltApplication {
public:
    GtkApp(std::vector<std::string> args, AppContext context, Facilities facilities, AppHooks hooks);
    ~GtkApp() override;

    Status init();
    // The held single-instance lock; second starts reach on_second_instance
    // once the loop runs.
    void adopt_single_instance(std::unique_ptr<facilities::SingleInstance> instance);

    // ----- Application ---------------------------------------------------------
    const std::vector<std::string>& args() const override { return args_; }
    bool post_to_main(std::function<void()> fn) override;
    void emit(const std::string& event, const Json& payload) override;
    void emit_to(const std::string& label, const std::string& event, const Json& payload) override;
    void exit(int code) override;
    std::expected<std::shared_ptr<Window>, std::string> create_window(const WindowOptions& options,
                                                                      WindowEventHandler on_event) override;
    std::shared_ptr<Window> window(const std::string& label) override;
    std::expected<std::shared_ptr<Tray>, std::string> create_tray(TrayOptions options) override;
    void notify(const std::string& title, const std::string& body) override;
    void show_message(const std::string& title, const std::string& message, MessageKind kind) override;
    void show_message_and_exit(const std::string& title, const std::string& message, int code) override;
    Status open_path(const std::string& path) override;
    Status open_url(const std::string& url) override;
    Status enable_autostart() override;
    Status disable_autostart() override;
    bool autostart_enabled() override;
    std::unique_ptr<UpdaterBuilder> updater_builder() override;

    // ----- BuiltApplication --------------------------------------------------------
    [[noreturn]] void run() override;

    // ----- for the windows -------------------------------------------------------------
    const AppContext& context() const { return context_; }
    // The web engine's context for a window about to open: made on first
    // use, so a program in the tray runs no engine process.
    WebKitWebContext* web_context();
    bool automation() const { return automation_; }
    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
    // A window's GTK window is gone.
    void window_destroyed(WebWindow& window);
    // A call from a page. `reply` is called exactly once, on the main thread.
    void handle_call(WebWindow& window, const std::string& page_uri, const std::string& request_text,
                     std::function<void(const CommandResult&)> reply);

private:
    void plugin_call(WebWindow& window, const std::string& key, const Json& args,
                     std::function<void(const CommandResult&)> reply);
    // The folder dialog of plugin:dialog|open; answered through `done`.
    void folder_dialog(WebWindow& window, FolderDialogRequest request, std::function<void(FolderDialogResult)> done);
    void deliver_event(const std::optional<std::string>& label, const std::string& event, const Json& payload);
    void request_exit(std::optional<int> code);
    // Without a window the program only waits in the tray: a little later
    // (a window opened at once keeps the engine) the web engine's context
    // goes, and with it the web and network processes, and the memory that
    // the engine or the start-up left is handed back.
    void rest_later();
    static gboolean on_rest(gpointer self);
    [[noreturn]] void end_process(int code);
    // SIGTERM, SIGINT and SIGHUP ask for the same stop as the tray's Quit.
    void watch_stop_signals();
    static gboolean on_stop_signal(gint fd, GIOCondition, gpointer self);
    // A display that goes away (the X server ended at logout) is a stop as
    // the tray's Quit is, without drawing again.
    void watch_display();
    [[noreturn]] void display_lost(const char* how);

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);

    std::vector<std::string> args_;
    AppContext context_;
    Facilities facilities_;
    AppHooks hooks_;
    facilities::FacilitySet facility_set_;
    std::unique_ptr<facilities::SingleInstance> single_instance_;
    std::thread::id main_thread_;
    std::atomic<bool> ended_ = false;
    bool display_gone_ = false;
    bool automation_ = false;
    GObjectPtr<WebKitWebContext> web_context_;
    guint rest_timer_ = 0;
    GMainLoop* loop_ = nullptr;
    std::vector<std::pair<std::string, std::shared_ptr<WebWindow>>> windows_;  // creation order
};

// The page address of `page` ("index.html") on the application's scheme.
std::string page_uri(const std::string& page);

// "lumidock framework: {what}" on standard error, an error: with the
// journal's priority prefix when standard error is the journal's stream
// (JOURNAL_STREAM names its device and inode).
void log_error(const std::string& what);
// True for an address of a page served by the application's scheme.
bool is_app_page(std::string_view uri);

}  // namespace lumidock::framework::gtk
