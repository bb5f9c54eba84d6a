// One application window: a GtkWindow holding a WebKitWebView with a
// content manager of its own, so every bridge call knows its window.

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "gtk_app.h"
#include "lumidock/framework/bridge.h"
#include "lumidock/framework/interface_scripts.h"
#include "lumidock/framework/pages.h"

namespace lumidock::framework::gtk {

namespace {

// Builds a window around one web view, carries the page's command calls to the application and the
// application's events back to the page. open() prepares the content manager, then the view, then
// the GTK window, and loads the page last. A call from the page is parsed, confirmed by the bridge
// script through an asynchronous question, and only then handed to the application, whose answer
// returns through a reply object shared along the way. Events go the other way through deliver(),
// which runs a script in the page when it has listeners there. Once the GTK window is destroyed,
// the object may live on through shared pointers, but its methods then refuse or do nothing.
Status gone() { return std::unexpected(std::string("the window is closed")); }

// Navigation stays on the window's own page; new windows and downloads
// are refused. WebKit does not tell the main frame's navigations from a
// subframe's here, so subframes are held to the same rule.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self) {
    auto* window = static_cast<WebWindow*>(self);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (admits_navigation(uri, window->page_address())) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            // TRUE tells WebKit that the decision has been made here; FALSE, as for a displayable
            // response below, leaves it to WebKit's default.
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            // A type that WebKit cannot display would otherwise have to become a download.
            if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        }
    }
    return FALSE;
}

// Returning null means that no view is made for a window the page asks for, whatever the policy
// handler decided.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
#ifdef NDEBUG
    return TRUE;  // release builds show no context menu
#else
    // Debug builds keep the menu, which leads to the inspector that open() enables for them.
    return FALSE;
#endif
}

// Only logs: the window stays open and the page is not loaded again. The reason appears as
// WebKit's enum number.
void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* window = static_cast<WebWindow*>(self);
    log_error("the web process of window " + window->label() + " ended (" + std::to_string(static_cast<int>(reason)) +
              ")");
}

// One reply to the page, sent at most once, on the main thread. The shell
// may drop its reply function on any thread; the WebKit objects are then
// released (and the page told that no answer came) on the main thread.
struct PageReply {
    // The constructor takes a reference of its own to both objects; the destructor's callback
    // gives them back.
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::atomic<bool> sent = false;

    PageReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
    // A copy would release the same two references a second time.
    PageReply(const PageReply&) = delete;
    PageReply& operator=(const PageReply&) = delete;
    ~PageReply() {
        // The PageReply is gone by the time the callback runs, so the callback gets this plain
        // copy of the pointers and the flag instead of the object itself.
        struct Held {
            WebKitScriptMessageReply* reply;
            JSCContext* js;
            bool sent;
        };
        auto* held = new Held{reply, js, sent.load()};
        // GLib allows sources to be added from any thread, and this one runs in the main loop. The
        // default priority keeps it from waiting behind idle work.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                auto* h = static_cast<Held*>(data);
                // Without this answer the page's call would stay pending when the reply function
                // was dropped unused.
                if (!h->sent) {
                    std::string envelope = reply_envelope(std::unexpected(std::string("the application sent no answer")));
                    JSCValue* value = jsc_value_new_string(h->js, envelope.c_str());
                    webkit_script_message_reply_return_value(h->reply, value);
                    g_object_unref(value);
                }
                g_object_unref(h->js);
                webkit_script_message_reply_unref(h->reply);
                delete h;
                // One run only: held has just been deleted, so a second run would read freed
                // memory.
                return G_SOURCE_REMOVE;
            },
            held, nullptr);
    }
    void send(const std::string& envelope) {
        // The exchange sets the flag and reads the old value in one step, so of two callers only
        // the first gets past.
        if (sent.exchange(true)) return;
        JSCValue* value = jsc_value_new_string(js, envelope.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

// What has to survive while WebKit runs the claim question. The shared pointers keep the window
// and the reply alive until on_claimed has taken its decision.
struct PendingClaim {
    std::shared_ptr<WebWindow> window;
    std::shared_ptr<PageReply> reply;
    std::string request;
    std::string command;
};

void on_claimed(GObject* view, GAsyncResult* result, gpointer data) {
    // Takes over the claim that on_script_message allocated, so each way out of this function
    // frees it.
    std::unique_ptr<PendingClaim> claim(static_cast<PendingClaim*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    // Only a real boolean true counts. A failed script gives no value, and a value of another type
    // is a refusal as well.
    const bool claimed = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    // The window may have closed while the question was out. This has to be tested before view()
    // is used below, since on_destroy sets the view to null.
    if (!claimed || claim->window->destroyed()) {
        claim->reply->send(reply_envelope(
            std::unexpected("call refused: " + claim->command + " does not come from the application's page")));
        return;
    }
    // Read once the claim has held, so the application sees the address the view has now, not the
    // one it had when the message came in.
    const char* uri = webkit_web_view_get_uri(claim->window->view());
    // The function shares the reply object. If the application drops it without calling it, the
    // last reference goes and the destructor answers the page.
    claim->window->handle(uri ? uri : "", claim->request, [reply = claim->reply](const CommandResult& result) {
        reply->send(reply_envelope(result));
    });
}

// Each path returns TRUE, which tells WebKit that the reply is taken care of, possibly later. The
// early paths answer at once; the last one leaves the answer to on_claimed, which gets the reply
// inside the claim.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
    auto* window = static_cast<WebWindow*>(self);
    auto page_reply = std::make_shared<PageReply>(reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) {
        page_reply->send(reply_envelope(std::unexpected(std::string("malformed command request"))));
        return TRUE;
    }
    // The text is allocated for the caller, so it is copied into a string and freed at once.
    char* text = jsc_value_to_string(value);
    std::string request(text ? text : "");
    g_free(text);
    // Parsed here for the call id and the command name; the application later gets the request
    // text as it was posted.
    auto parsed = parse_bridge_request(request);
    if (!parsed) {
        page_reply->send(reply_envelope(std::unexpected(parsed.error())));
        return TRUE;
    }
    // The handler lives in the bridge's world alone, where only the bridge
    // script of the main frame runs; the call counts only when that script
    // says it posted this very request. The question is asked in that world
    // too: nothing the page defines (a replaced Promise.prototype.then, from
    // the main frame or a subframe) takes part in the answer.
    auto* claim = new PendingClaim{window->shared_from_this(), page_reply, std::move(request), parsed->command};
    // WebKit turns the entries of this dictionary into variables of the function body, so id and
    // request reach the script as values, not as pieces of its text.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "id", g_variant_new_string(parsed->call_id.c_str()));
    // The request was moved into the claim above, so it has to be read from there.
    g_variant_builder_add(&builder, "{sv}", "request", g_variant_new_string(claim->request.c_str()));
    // Ownership of the claim passes to on_claimed with this call. A page without the claim
    // function yields false and so a refusal.
    webkit_web_view_call_async_javascript_function(
        window->view(), "const claim = window.__LUMIDOCK_CLAIM__; return claim ? claim(id, request) === true : false;",
        -1, g_variant_builder_end(&builder), kBridgeWorldName, nullptr, nullptr, on_claimed, claim);
    return TRUE;
}

// Fetches the outcome only to release it; whether the event arrived is not reported to anyone.
void on_event_delivered(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) g_object_unref(value);
    // A page that is loading or gone misses the event, as a closed window would.
    if (error) g_error_free(error);
}

}  // namespace

// Only stores values. The GTK and WebKit objects are made in open(), which can report a failure
// through its Status. The window has to be owned by a shared_ptr, because the handlers call
// shared_from_this().
WebWindow::WebWindow(GtkApp& app, const WindowOptions& options, WindowEventHandler handler, std::string token)
    : app_(app),
      label_(options.label),
      page_address_(page_uri(options.page)),
      token_(std::move(token)),
      handler_(std::move(handler)) {}

WebWindow::~WebWindow() = default;

void WebWindow::handle(const std::string& uri, const std::string& request,
                       std::function<void(const CommandResult&)> reply) {
    // Keep the window alive while the shell's handler runs.
    auto self = shared_from_this();
    app_.handle_call(*this, uri, request, std::move(reply));
}

// The scripts and the message handler are added before the view exists, because the scripts are
// injected at document start and must be there when the page loads. Several steps can fail, and
// the window is shown only after all of them have passed.
Status WebWindow::open(const WindowOptions& options) {
    content_ = GObjectPtr<WebKitUserContentManager>(webkit_user_content_manager_new());
    if (app_.context().config.global_script_interface) {
        // The interface in the page's world; the token, the handler and the
        // bridge script in a world of their own.
        const std::string page_source = window_script(app_.context().interface_scripts, label_);
        const std::string bridge_source = bridge_script(token_);
        WebKitUserScript* scripts[] = {
            webkit_user_script_new_for_world(bridge_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorldName, nullptr,
                                             nullptr),
            webkit_user_script_new(page_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
        };
        // The content manager keeps its own reference to a script, so the one from its creation is
        // dropped here.
        for (WebKitUserScript* script : scripts) {
            webkit_user_content_manager_add_script(content_.get(), script);
            webkit_user_script_unref(script);
        }
    }
    // Connected before the handler is registered, so that no message can arrive while nobody
    // listens. The part after "::" limits the callback to this one handler name.
    g_signal_connect(content_.get(), (std::string("script-message-with-reply-received::") + kBridgeHandlerName).c_str(),
                     G_CALLBACK(on_script_message), this);
    // on_destroy unregisters with the same name and world; change them in both places.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), kBridgeHandlerName,
                                                                               kBridgeWorldName)) {
        return std::unexpected(std::string("the command bridge could not be registered"));
    }

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-javascript", TRUE, "javascript-can-open-windows-automatically", FALSE, "enable-page-cache", FALSE,
        "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, "enable-fullscreen", FALSE, nullptr);
    // A <link rel=dns-prefetch> looks its name up past the proxy that keeps
    // every connection in (see GtkApp::web_context), and a preconnect link
    // has nothing to do either: the pages need neither.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    // Features are found by name in the list that the installed WebKit offers, so a name it does
    // not know is passed over without an error.
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        const std::string_view name = webkit_feature_get_identifier(feature);
        if (name == "LinkDNSPrefetch" || name == "LinkPreconnect") webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    // Any value other than exactly "1" leaves the console output off.
    if (const char* console = std::getenv("LUMIDOCK_WEBVIEW_CONSOLE"); console && std::string_view(console) == "1") {
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    }

    // The context, the content manager and the automation flag can be set only while the view is
    // being constructed, so they must be passed here and not through later setters.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(), "user-content-manager",
                                         content_.get(), "settings", settings, "is-controlled-by-automation",
                                         app_.automation() ? TRUE : FALSE, nullptr));
    // The view holds a reference of its own to the settings.
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
    // The windows have fixed sizes and no way back from full screen: a
    // request that gets past the setting is refused here.
    g_signal_connect(view_, "enter-fullscreen", G_CALLBACK(+[](WebKitWebView*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window_), options.resizable ? TRUE : FALSE);
    // A window that cannot be resized takes its child's requested size.
    gtk_widget_set_size_request(GTK_WIDGET(view_), options.inner_width, options.inner_height);
    gtk_window_set_default_size(GTK_WINDOW(window_), options.inner_width, options.inner_height);
    if (options.centered) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);

    // Starts as a copy of the application's icon, which an icon in the options replaces. A PNG
    // that cannot be decoded makes open() fail instead of falling back.
    RgbaImage icon = app_.context().default_window_icon;
    if (!options.icon_png.empty()) {
        auto decoded = decode_png(options.icon_png.data(), options.icon_png.size());
        if (!decoded) return std::unexpected("window icon: " + decoded.error());
        icon = std::move(*decoded);
    }
    // The pixbuf reads height rows of width * 4 bytes, so the buffer has to match exactly: 32 by
    // 32 needs 4096 bytes. The cast makes the product a size_t from the start. An image that does
    // not match is left out without an error.
    if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == std::size_t(icon.width) * icon.height * 4) {
        // g_bytes_new copies the pixels, so they do not depend on the local icon, which ends with
        // this function.
        GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                      int(icon.height), int(icon.width * 4));
        g_bytes_unref(pixels);
        gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
        g_object_unref(pixbuf);
    }

    // The container takes over the new view's floating reference; from here on the view lives and
    // dies with the window.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&WebWindow::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&WebWindow::on_destroy), this);
    webkit_web_view_load_uri(view_, page_address_.c_str());
    gtk_widget_show_all(window_);
    return {};
}

// Before open() and after the destruction window_ is null, so the call then does nothing. Hiding
// destroys nothing, so no window event follows from it.
void WebWindow::hide_at_exit() {
    if (window_ && !destroyed_) gtk_widget_hide(window_);
}

// The handler is told but cannot stop the closing: FALSE lets GTK go on to destroy the window,
// which leads to on_destroy. The extra reference covers a handler that lets go of the window.
gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<WebWindow*>(self);
    auto keep = window->shared_from_this();
    if (window->handler_) window->handler_(WindowEvent::CloseRequested);
    return FALSE;  // the window closes
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* window = static_cast<WebWindow*>(self);
    // GTK may emit "destroy" more than once for a widget; the flag lets the clean-up and the
    // Destroyed event happen only once.
    if (window->destroyed_) return;
    auto keep = window->shared_from_this();
    // The flag is set and the pointers are cleared before the handler runs, so a method it calls
    // on this window returns an error instead of touching a dying widget.
    window->destroyed_ = true;
    window->window_ = nullptr;
    window->view_ = nullptr;
    window->listeners_.clear();
    // content_ holds its own reference, so the manager can outlast the view. Disconnecting by data
    // removes the callback that carries this window as a raw pointer.
    if (window->content_) {
        webkit_user_content_manager_unregister_script_message_handler_in_world(window->content_.get(),
                                                                               kBridgeHandlerName, kBridgeWorldName);
        g_signal_handlers_disconnect_by_data(window->content_.get(), window);
    }
    // The handler hears of the end before the application does. The reference in keep holds the
    // window through both calls, even if the application drops its own.
    if (window->handler_) window->handler_(WindowEvent::Destroyed);
    window->app_.window_destroyed(*window);
}

// Needs a window that open() has created: the guard here, repeated in the methods down to close(),
// tests only for destruction.
Status WebWindow::show() {
    if (destroyed_) return gone();
    gtk_widget_show(window_);
    return {};
}

Status WebWindow::unminimize() {
    if (destroyed_) return gone();
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
}

// Presenting also shows a hidden window and restores a minimized one; whether it gets the focus is
// up to the window manager.
Status WebWindow::set_focus() {
    if (destroyed_) return gone();
    gtk_window_present(GTK_WINDOW(window_));
    return {};
}

Status WebWindow::set_title(const std::string& title) {
    if (destroyed_) return gone();
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    return {};
}

// Takes the same way as the user's close button, so CloseRequested comes before Destroyed. GTK 3
// queues the request, so the window may still exist when this returns.
Status WebWindow::close() {
    if (destroyed_) return gone();
    gtk_window_close(GTK_WINDOW(window_));
    return {};
}

// An unknown event or id is ignored. An event's entry goes with its last listener, so deliver()
// can tell from the lookup alone that nobody listens.
void WebWindow::remove_listener(const std::string& event, std::int64_t id) {
    auto it = listeners_.find(event);
    if (it == listeners_.end()) return;
    it->second.erase(id);
    if (it->second.empty()) listeners_.erase(it);
}

// Runs nothing in the page when the window is gone or has no listener for the event.
void WebWindow::deliver(const std::string& event, const std::string& payload_text) {
    auto it = listeners_.find(event);
    if (destroyed_ || it == listeners_.end()) return;
    if (!g_utf8_validate(event.c_str(), -1, nullptr)) return;  // a page could not have listened for it
    // Sent as JSON text: listeners 3 and 7 become "[3,7]".
    Json ids = Json::array();
    for (auto id : it->second) ids.push_back(id);
    // Name, payload and listener ids travel as arguments, never as script text.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload_text.c_str()));
    g_variant_builder_add(&builder, "{sv}", "ids", g_variant_new_string(ids.dump().c_str()));
    // The null world name means the page's own world, where the interface script runs, unlike the
    // claim question, which stays in the bridge's world. The callback gets no pointer to the
    // window, so the window may go away before the script has finished.
    webkit_web_view_call_async_javascript_function(
        view_,
        "const ipc = window.__LUMIDOCK_IPC__; if (ipc) ipc.dispatch(event, payload, ids); return null;", -1,
        g_variant_builder_end(&builder), nullptr, nullptr, nullptr, on_event_delivered, nullptr);
}

}  // namespace lumidock::framework::gtk
