#include "lumidock/framework/gtk_application.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <malloc.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "display_watch.h"
#include "gtk_app.h"
#include "lumidock/framework/bridge.h"
#include "lumidock/framework/pages.h"
#include "lumidock/framework/process_end.h"
#include "lumidock/framework/updater.h"

namespace lumidock::framework::gtk {

namespace {

constexpr std::string_view kScheme = "lumidock";
constexpr std::string_view kOrigin = "lumidock://localhost/";
// A proxy address no connection can reach: port 0 of the loopback address
// is never listened on.
constexpr const char* kNowhereProxy = "http://127.0.0.1:0";
// Seconds the engine stays after the last window closed (and the program
// waits after a start without a window) before it comes to rest.
constexpr guint kEngineLinger = 10;
// Seconds the engine's processes take to end once their context is gone.
constexpr guint kEngineEnd = 5;

std::string random_token() {
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no safe token, no bridge
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

// Work handed to the main loop; freed by GLib whether or not it ran.
struct PostedWork {
    std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
    auto* work = static_cast<PostedWork*>(data);
    work->fn();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<PostedWork*>(data); }

// Hands back what the start-up or the web engine left behind: the heap's
// free pages, and this process's clean pages of the libraries it mapped
// (the engine's and the GL driver's code and read-only data, tens of MiB
// that nothing else shares). Pages still in use fault back in from the page
// cache; pages other processes map too are left alone by the kernel.
void return_idle_memory() {
    malloc_trim(0);
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return;
    char line[4096];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long start = 0;
        unsigned long end = 0;
        char perms[5] = {};
        int path_at = 0;
        if (std::sscanf(line, "%lx-%lx %4s %*s %*s %*s %n", &start, &end, perms, &path_at) < 3) continue;
        // Read-only file mappings only: written pages cannot be dropped.
        if (line[path_at] != '/' || perms[1] != '-') continue;
        ::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
    }
    std::fclose(maps);
}

// Automation (WebDriver) only when a test asks for it.
bool automation_requested() {
    const char* automation = std::getenv("LUMIDOCK_AUTOMATION");
    return automation && std::string_view(automation) == "1";
}

std::string not_supported(const std::string& key) { return key + " is not supported"; }

}  // namespace

void log_error(const std::string& what) {
    bool journal = false;
    if (const char* stream = std::getenv("JOURNAL_STREAM")) {
        unsigned long long device = 0;
        unsigned long long inode = 0;
        char end = 0;
        struct stat info{};
        journal = std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) == 2 &&
                  ::fstat(STDERR_FILENO, &info) == 0 && info.st_dev == device && info.st_ino == inode;
    }
    std::fprintf(stderr, "%slumidock framework: %s\n", journal ? "<3>" : "", what.c_str());
}

std::string page_uri(const std::string& page) {
    std::string_view path = page;
    while (path.starts_with('/')) path.remove_prefix(1);
    return std::string(kOrigin) + std::string(path);
}

bool is_app_page(std::string_view uri) { return uri.starts_with(kOrigin); }

// ----- GtkApp ------------------------------------------------------------------------

GtkApp::GtkApp(std::vector<std::string> args, AppContext context, Facilities facilities, AppHooks hooks)
    : args_(std::move(args)),
      context_(std::move(context)),
      facilities_(std::move(facilities)),
      hooks_(std::move(hooks)),
      facility_set_(context_.config, facilities_),
      main_thread_(std::this_thread::get_id()) {}

GtkApp::~GtkApp() {
    if (loop_) g_main_loop_unref(loop_);
}

Status GtkApp::init() {
    if (!context_.permissions) return std::unexpected(std::string("the application context has no permission table"));
    if (context_.config.identifier.empty()) return std::unexpected(std::string("the application context has no identifier"));

    automation_ = automation_requested();
    loop_ = g_main_loop_new(nullptr, FALSE);
    return {};
}

WebKitWebContext* GtkApp::web_context() {
    if (rest_timer_ != 0) {
        g_source_remove(rest_timer_);
        rest_timer_ = 0;
    }
    if (web_context_) return web_context_.get();
    // The pages keep nothing between runs: an ephemeral data manager writes
    // no cookies, caches or local storage to the user's folders.
    GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new_ephemeral());
    // The pages need no network, yet the engine connects and resolves names
    // ahead of the policy and of the navigation decision (a preconnect link,
    // the target of a clicked link). Every address of every scheme goes to a
    // proxy that leads nowhere, and with a proxy in place the engine also
    // leaves names unresolved. Our own scheme never reaches the network.
    WebKitNetworkProxySettings* nowhere = webkit_network_proxy_settings_new(kNowhereProxy, nullptr);
    webkit_website_data_manager_set_network_proxy_settings(data.get(), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, nowhere);
    webkit_network_proxy_settings_free(nowhere);
    web_context_ = GObjectPtr<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(data.get()));
    webkit_web_context_set_cache_model(web_context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web_context_.get(), std::string(kScheme).c_str(), &GtkApp::on_scheme_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
    // Downloads are never wanted: a page cannot save files through the view.
    g_signal_connect(web_context_.get(), "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }),
                     nullptr);
    if (automation_) {
        webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
        g_signal_connect(web_context_.get(), "automation-started", G_CALLBACK(&GtkApp::on_automation_started), this);
    }
    return web_context_.get();
}

void GtkApp::rest_later() {
    if (rest_timer_ != 0) return;
    rest_timer_ = g_timeout_add_seconds(kEngineLinger, &GtkApp::on_rest, this);
}

gboolean GtkApp::on_rest(gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    app->rest_timer_ = 0;
    if (!app->windows_.empty()) return G_SOURCE_REMOVE;
    if (!app->web_context_) {
        return_idle_memory();
        return G_SOURCE_REMOVE;
    }
    // The last reference: the engine ends its web and network processes.
    app->web_context_.reset();
    // Pages those processes still map are not handed back: wait until they
    // have gone.
    g_timeout_add_seconds(
        kEngineEnd,
        +[](gpointer self) -> gboolean {
            if (static_cast<GtkApp*>(self)->windows_.empty()) return_idle_memory();
            return G_SOURCE_REMOVE;
        },
        app);
    return G_SOURCE_REMOVE;
}

bool GtkApp::post_to_main(std::function<void()> fn) {
    if (ended_.load()) return false;
    auto* work = new PostedWork{std::move(fn)};
    if (on_main_thread()) {
        // From the main thread the work still runs later, never inside the
        // caller's stack (as on every other thread).
        g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, work, free_posted);
    } else {
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, work, free_posted);
    }
    return true;
}

void GtkApp::emit(const std::string& event, const Json& payload) {
    post_to_main([this, event, payload] { deliver_event(std::nullopt, event, payload); });
}

void GtkApp::emit_to(const std::string& label, const std::string& event, const Json& payload) {
    post_to_main([this, label, event, payload] { deliver_event(label, event, payload); });
}

void GtkApp::deliver_event(const std::optional<std::string>& label, const std::string& event, const Json& payload) {
    std::string text = safe_json_text(payload);
    // A copy: a page's handler cannot close a window under this loop, but a
    // destroyed window may still sit in the list for a moment.
    auto windows = windows_;
    for (auto& [name, window] : windows) {
        if (label && name != *label) continue;
        if (!window->destroyed()) window->deliver(event, text);
    }
}

void GtkApp::exit(int code) {
    post_to_main([this, code] { request_exit(code); });
}

void GtkApp::request_exit(std::optional<int> code) {
    ExitDecision decision = ExitDecision::Allow;
    if (hooks_.on_run_event) decision = hooks_.on_run_event(*this, RunEvent{RunEvent::Kind::ExitRequested, code});
    // Refused: the main loop keeps running without windows (nothing but an
    // exit request ends it).
    if (decision == ExitDecision::Allow) end_process(code.value_or(0));
}

void GtkApp::end_process(int code) {
    // The windows leave the screen at once; the shell's stop may take a
    // moment (the announcement's withdrawal, requests in hand).
    if (!display_gone_) {
        for (auto& [name, window] : windows_) window->hide_at_exit();
        if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
    }
    if (hooks_.on_run_event) hooks_.on_run_event(*this, RunEvent{RunEvent::Kind::Exit, code});
    ended_ = true;
    // The socket file goes with it; the lock is the descriptor's and goes
    // with the process. A start from now on finds no one to hand over to.
    single_instance_.reset();
    facility_set_.flush_bus();
    // Other threads (the runtime's workers, the log writer) may still run;
    // static destructors under them would race, so they never run. The
    // stop's last lines reach the log file first.
    end_process_now(code);
}

std::expected<std::shared_ptr<Window>, std::string> GtkApp::create_window(const WindowOptions& options,
                                                                          WindowEventHandler on_event) {
    if (!on_main_thread()) return std::unexpected(std::string("windows are created on the main thread"));
    if (options.label.empty()) return std::unexpected(std::string("a window needs a label"));
    if (auto existing = window(options.label)) {
        return std::unexpected("a window labelled " + options.label + " already exists");
    }
    auto window = std::make_shared<WebWindow>(*this, options, std::move(on_event), random_token());
    if (auto opened = window->open(options); !opened) return std::unexpected(opened.error());
    windows_.emplace_back(options.label, window);
    return window;
}

std::shared_ptr<Window> GtkApp::window(const std::string& label) {
    for (auto& [name, window] : windows_) {
        if (name == label && !window->destroyed()) return window;
    }
    return nullptr;
}

void GtkApp::window_destroyed(WebWindow& window) {
    std::erase_if(windows_, [&](auto& entry) { return entry.second.get() == &window; });
    if (windows_.empty()) {
        rest_later();
        request_exit(std::nullopt);
    }
}

namespace {

// What the stop signals' handler shares with the main loop: lock-free atomics
// and a pipe, all that a signal handler may touch.
int stop_signal_pipe[2] = {-1, -1};
std::atomic<int> first_stop_signal{0};
std::atomic<std::int64_t> first_stop_at_ns{0};
// A second stop signal earlier than this belongs to the same request (the
// session's SIGTERM and SIGHUP come together; a key held down repeats).
constexpr std::int64_t kCutShortAfterNs = 1'000'000'000;

std::int64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The first stop signal starts the stop on the main loop. While it runs
// (the main loop waits for it) a signal of another kind is ignored: a
// session's end sends SIGTERM and SIGHUP at once, and the second must not cut
// the first one's stop short. Only the same signal again, a second or more
// after the first, ends the process at once, as it would without this
// handler: Ctrl-C twice stops a hanging stop.
void on_stop_signal_raised(int signal) {
    const int saved_errno = errno;
    const std::int64_t now = monotonic_ns();
    int first = 0;
    if (first_stop_signal.compare_exchange_strong(first, signal)) {
        first_stop_at_ns.store(now);
        const auto byte = static_cast<unsigned char>(signal);
        [[maybe_unused]] const ssize_t written = ::write(stop_signal_pipe[1], &byte, 1);
    } else if (first == signal) {
        const std::int64_t since = first_stop_at_ns.load();
        if (since != 0 && now - since >= kCutShortAfterNs) {
            struct sigaction default_action {};
            default_action.sa_handler = SIG_DFL;
            sigemptyset(&default_action.sa_mask);
            ::sigaction(signal, &default_action, nullptr);
            // Delivered once this handler returns, with the signal's own
            // default: the process ends.
            ::raise(signal);
        }
    }
    errno = saved_errno;
}

}  // namespace

void GtkApp::watch_stop_signals() {
    static_assert(std::atomic<int>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free);
    if (::pipe2(stop_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        log_error("no pipe for the stop signals; they end the program at once");
        return;
    }
    g_unix_fd_add(stop_signal_pipe[0], G_IO_IN, &GtkApp::on_stop_signal, this);
    struct sigaction action {};
    action.sa_handler = &on_stop_signal_raised;
    sigemptyset(&action.sa_mask);
    // Each stop signal is held back while the handler runs for another.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

gboolean GtkApp::on_stop_signal(gint fd, GIOCondition, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    unsigned char byte = 0;
    if (::read(fd, &byte, 1) != 1) return G_SOURCE_CONTINUE;
    if (app->hooks_.on_stop_signal) {
        app->hooks_.on_stop_signal(*app, byte);
    } else {
        app->exit(0);
    }
    // Only the first stop signal is written: nothing more comes.
    return G_SOURCE_REMOVE;
}

// ----- the display --------------------------------------------------------------------------

namespace {

GtkApp* display_owner = nullptr;

}  // namespace

void GtkApp::watch_display() {
    display_owner = this;
    watch_display_connection(gdk_display_get_default(), +[](const char* how) {
        if (display_owner) display_owner->display_lost(how);
    });
}

void GtkApp::display_lost(const char* how) {
    // Called from inside GDK or Xlib: the stop runs here and now, and the
    // process ends without going back to them. Nothing after this draws.
    display_gone_ = true;
    if (hooks_.on_display_lost) hooks_.on_display_lost(*this, how);
    request_exit(0);
    end_process(0);
}

// ----- facilities -------------------------------------------------------------------------------

std::expected<std::shared_ptr<Tray>, std::string> GtkApp::create_tray(TrayOptions options) {
    if (!on_main_thread()) return std::unexpected(std::string("the tray icon is created on the main thread"));
    return facility_set_.create_tray(std::move(options));
}

void GtkApp::notify(const std::string& title, const std::string& body) { facility_set_.notify(title, body); }

void GtkApp::show_message(const std::string& title, const std::string& message, MessageKind kind) {
    post_to_main([this, title, message, kind] { facility_set_.show_message(title, message, kind); });
}

namespace {

struct ExitAfterMessage {
    GtkApp* app;
    int code;
};

}  // namespace

void GtkApp::show_message_and_exit(const std::string& title, const std::string& message, int code) {
    post_to_main([this, title, message, code] {
        GtkWidget* dialog = facility_set_.show_message(title, message, MessageKind::Error);
        if (!dialog) return exit(code);
        g_signal_connect_data(dialog, "destroy",
                              G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                  auto* after = static_cast<ExitAfterMessage*>(data);
                                  after->app->exit(after->code);
                              }),
                              new ExitAfterMessage{this, code},
                              +[](gpointer data, GClosure*) { delete static_cast<ExitAfterMessage*>(data); },
                              GConnectFlags{});
    });
}

Status GtkApp::open_path(const std::string& path) { return facility_set_.open_path(path); }

Status GtkApp::open_url(const std::string& url) { return facility_set_.open_url(url); }

Status GtkApp::enable_autostart() { return facility_set_.enable_autostart(); }

Status GtkApp::disable_autostart() { return facility_set_.disable_autostart(); }

bool GtkApp::autostart_enabled() { return facility_set_.autostart_enabled(); }

void GtkApp::adopt_single_instance(std::unique_ptr<facilities::SingleInstance> instance) {
    single_instance_ = std::move(instance);
}

namespace {

class UnavailableUpdaterBuilder : public UpdaterBuilder {
public:
    Status set_endpoints(std::vector<std::string>) override { return {}; }
    std::expected<std::unique_ptr<Updater>, std::string> build() override {
        return std::unexpected(std::string("the updater is not supported"));
    }
};

}  // namespace

std::unique_ptr<UpdaterBuilder> GtkApp::updater_builder() {
    if (!facilities_.updater) return std::make_unique<UnavailableUpdaterBuilder>();
    auto settings = updater_settings_from(Json::parse(context_.config.facility_settings.dump()));
    if (!settings) {
        log_error("updater settings: " + settings.error());
        return std::make_unique<UnavailableUpdaterBuilder>();
    }
    UpdaterOptions options;
    options.settings = std::move(*settings);
    options.current_version = context_.config.version;
    // A start from the login entry stays one after the update's restart.
    options.relaunch_args = relaunch_arguments(args_);
    return make_updater_builder(std::move(options));
}

void GtkApp::folder_dialog(WebWindow& window, FolderDialogRequest request, std::function<void(FolderDialogResult)> done) {
    GtkWidget* top = window.view() ? gtk_widget_get_toplevel(GTK_WIDGET(window.view())) : nullptr;
    facility_set_.choose_folder(top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, request, std::move(done));
}

// ----- the command bridge --------------------------------------------------------------------

void GtkApp::handle_call(WebWindow& window, const std::string& uri, const std::string& request_text,
                         std::function<void(const CommandResult&)> reply) {
    auto request = parse_bridge_request(request_text);
    if (!request) return reply(std::unexpected(request.error()));
    // The token is only known to the interface injected into the window's
    // main frame: a subframe or anything posting on its own is refused.
    if (request->token != window.token()) {
        return reply(std::unexpected("call refused: " + request->command + " does not come from the application's page"));
    }
    CallSite site{window.label(), is_app_page(uri), uri};
    if (!site.local) {
        return reply(std::unexpected("call refused: " + request->command + " does not come from the application's page"));
    }
    if (is_framework_operation(request->command)) {
        if (auto allowed = check_operation(*context_.permissions, request->command, site); !allowed) {
            return reply(std::unexpected(allowed.error()));
        }
        return plugin_call(window, request->command, request->args, std::move(reply));
    }

    // The shell may answer at once or later from any thread; the page gets
    // exactly one answer, on the main thread.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto shared_reply = std::make_shared<std::function<void(const CommandResult&)>>(std::move(reply));
    Invocation invocation{window.label(), request->command, std::move(request->args),
                          [this, answered, shared_reply](CommandResult result) {
                              if (answered->exchange(true)) return;
                              if (on_main_thread()) {
                                  (*shared_reply)(result);
                              } else {
                                  post_to_main([shared_reply, result = std::move(result)] { (*shared_reply)(result); });
                              }
                          }};
    bool taken = false;
    try {
        taken = hooks_.invoke && hooks_.invoke(invocation);
    } catch (const std::exception& e) {
        if (!answered->exchange(true)) (*shared_reply)(std::unexpected(std::string(e.what())));
        return;
    }
    if (!taken && !answered->exchange(true)) (*shared_reply)(std::unexpected(unknown_command_text(request->command)));
}

void GtkApp::plugin_call(WebWindow& window, const std::string& key, const Json& args,
                         std::function<void(const CommandResult&)> reply) {
    auto text_arg = [&](const char* name) -> std::optional<std::string> {
        auto it = args.find(name);
        if (it == args.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto id_arg = [&](const char* name) -> std::optional<std::int64_t> {
        auto it = args.find(name);
        if (it == args.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<std::int64_t>();
    };

    if (key == "plugin:event|listen") {
        auto event = text_arg("event");
        auto id = id_arg("handler");
        if (!event || !id) return reply(std::unexpected(key + ": wants an event name and a handler id"));
        window.add_listener(*event, *id);
        return reply(Json(*id));
    }
    if (key == "plugin:event|unlisten") {
        auto event = text_arg("event");
        auto id = id_arg("eventId");
        if (!event || !id) return reply(std::unexpected(key + ": wants an event name and a handler id"));
        window.remove_listener(*event, *id);
        return reply(Json(nullptr));
    }
    if (key == "plugin:window|close") {
        auto closed = window.close();
        return reply(closed ? CommandResult(Json(nullptr)) : CommandResult(std::unexpected(closed.error())));
    }
    if (key == "plugin:window|set_title") {
        auto title = text_arg("title");
        if (!title) return reply(std::unexpected(key + ": wants a title"));
        auto set = window.set_title(*title);
        return reply(set ? CommandResult(Json(nullptr)) : CommandResult(std::unexpected(set.error())));
    }
    if (key == "plugin:window|set_focus") {
        auto focused = window.set_focus();
        return reply(focused ? CommandResult(Json(nullptr)) : CommandResult(std::unexpected(focused.error())));
    }
    if (key == "plugin:dialog|open") {
        Json options = args.value("options", Json::object());
        if (!options.is_object()) return reply(std::unexpected(key + ": wants an options object"));
        // The only dialog the pages open: one folder.
        if (!options.value("directory", false) || options.value("multiple", false)) {
            return reply(std::unexpected(key + ": only the choice of one folder is supported"));
        }
        FolderDialogRequest request;
        if (auto t = options.find("title"); t != options.end() && t->is_string()) request.title = *t;
        if (auto p = options.find("defaultPath"); p != options.end() && p->is_string()) request.default_path = *p;
        auto shared_reply = std::make_shared<std::function<void(const CommandResult&)>>(std::move(reply));
        return folder_dialog(window, std::move(request), [this, shared_reply](FolderDialogResult result) {
            CommandResult answer = result ? CommandResult(*result ? Json(**result) : Json(nullptr))
                                          : CommandResult(std::unexpected(result.error()));
            if (on_main_thread()) {
                (*shared_reply)(answer);
            } else {
                post_to_main([shared_reply, answer] { (*shared_reply)(answer); });
            }
        });
    }
    if (key == "plugin:opener|open_url") {
        auto url = text_arg("url");
        if (!url) return reply(std::unexpected(key + ": wants an address"));
        if (!opener_url_allowed(*context_.permissions, *url)) {
            return reply(std::unexpected(std::string("the opener's scope does not allow this address")));
        }
        auto opened = open_url(*url);
        return reply(opened ? CommandResult(Json(nullptr)) : CommandResult(std::unexpected(opened.error())));
    }
    reply(std::unexpected(not_supported(key)));
}

// ----- the page scheme ------------------------------------------------------------------------

void GtkApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    // Only the one host; the path without query or fragment (WebKit strips them).
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path ? raw_path : "";
    std::optional<ServedPage> page;
    int status = 404;
    if (is_app_page(uri) || uri == "lumidock://localhost") {
        auto served = serve_page(app->context_, path.empty() ? "/" : path);
        if (!served) {
            log_error(served.error());
            status = 500;
        } else if (*served) {
            page = std::move(**served);
            status = 200;
        }
    }
    GBytes* bytes = page ? g_bytes_new(page->body.data(), page->body.size()) : g_bytes_new(nullptr, 0);
    gsize size = g_bytes_get_size(bytes);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(response.get(), status, status == 200 ? "OK" : status == 404 ? "Not Found"
                                                                                                       : "Internal Server Error");
    webkit_uri_scheme_response_set_content_type(response.get(), page ? page->mime.c_str() : "text/plain");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string policy = page ? page->content_security_policy : served_policy(app->context_, path);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ----- automation -----------------------------------------------------------------------------

void GtkApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app->context_.config.product_name.c_str());
    const auto& v = app->context_.package.version;
    webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                        static_cast<guint64>(v.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkApp::on_automation_create_view), self);
}

WebKitWebView* GtkApp::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
    // The driver works on the windows the application opened itself: hand it
    // the newest one.
    auto* app = static_cast<GtkApp*>(self);
    for (auto it = app->windows_.rbegin(); it != app->windows_.rend(); ++it) {
        if (!it->second->destroyed()) return it->second->view();
    }
    return nullptr;
}

// ----- running ----------------------------------------------------------------------------------

void GtkApp::run() {
    // Before the setup step: a stop that comes while it runs waits for it
    // and then stops in order.
    watch_stop_signals();
    watch_display();
    post_to_main([this] {
        if (hooks_.setup) {
            Status set_up = hooks_.setup(*this);
            if (!set_up) {
                log_error("setup failed: " + set_up.error());
                end_process(1);
            }
        }
        if (hooks_.on_run_event) hooks_.on_run_event(*this, RunEvent{RunEvent::Kind::Ready, std::nullopt});
        if (windows_.empty()) rest_later();
    });
    // After the setup step: a second start never finds the shell unprepared.
    if (single_instance_) {
        single_instance_->listen([this](facilities::SecondStart start) {
            post_to_main([this, start = std::move(start)] {
                if (hooks_.on_second_instance) hooks_.on_second_instance(*this, start.args, start.cwd);
            });
        });
    }
    g_main_loop_run(loop_);
    end_process(0);
}

}  // namespace lumidock::framework::gtk

namespace lumidock::framework {

bool open_display(int argc, char** argv) {
    // GDK probes OpenGL when it opens the display, which maps the GL driver
    // (with Mesa's llvmpipe, LLVM too: some 25 MiB) into a program that sits
    // in the tray all day; without it the web engine also draws our pages
    // without GL, in a far smaller web process. A user's own GDK_GL wins.
    // The engine is told the same through its own switch: asked nothing, it
    // would try GL itself, find it switched off and warn at every start.
    // Under a test's WebDriver session GL stays: the engine's automation
    // screenshots wait for composited frames that never come without it.
    if (!gtk::automation_requested()) {
        ::setenv("GDK_GL", "disable", 0);
        ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    }
    // A second call finds GTK set up and the display open.
    int gtk_argc = argc;
    return gtk_init_check(&gtk_argc, &argv);
}

std::expected<std::unique_ptr<BuiltApplication>, std::string> build_application(int argc, char** argv,
                                                                                AppContext context,
                                                                                Facilities facilities, AppHooks hooks) {
    std::vector<std::string> args(argv, argv + argc);
    // A second start hands its arguments over and ends here.
    auto instance = facilities::claim_single_instance(context.config, facilities, args);
    if (!instance) return std::unexpected(instance.error());
    if (!open_display(argc, argv)) {
        return std::unexpected(std::string("GTK could not be initialised (no display?)"));
    }
    auto app = std::make_unique<gtk::GtkApp>(std::move(args), std::move(context), std::move(facilities), std::move(hooks));
    if (auto ready = app->init(); !ready) return std::unexpected(ready.error());
    app->adopt_single_instance(std::move(*instance));
    return std::unique_ptr<BuiltApplication>(std::move(app));
}

}  // namespace lumidock::framework
