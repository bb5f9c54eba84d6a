// The real backend under Xvfb: opens a window of each granted label and one
// of a stranger label on the test page, answers the page's commands and
// events, collects what the page checked from inside, closes every window
// (the last close must not end the process), waits for the web engine's
// processes to end, opens a window again whose page runs every check once
// more, and ends through exit(code).
//
// Exit code 0 when every check passed. LUMIDOCK_SCREENSHOT=<file.png> takes
// a screenshot of the screen once all pages have reported.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

#include "context/app_context.h"
#include "gtk_app.h"
#include "lumidock/framework/gtk_application.h"
#include "lumidock/framework/interface_scripts.h"

namespace lumidock::framework::test {
PageAssets test_page_assets();
}

using namespace lumidock::framework;

namespace {

const std::vector<std::string> kLabels = {"wizard", "pair", "settings", "stranger"};
// The window opened again once the engine had ended.
const std::vector<std::string> kReopened = {"settings"};

Json hostile_payload() {
    return Json{{"quotes", "\"'`\\"},
                {"markup", "</script><script>window.injected = true</script>"},
                {"separators", "a\u2028b\u2029c"},
                {"escapedSurrogate", "\\ud800 and \\udfff"},
                {"unicode", "ü€😀"},
                {"nested", Json::array({1, nullptr, true, Json{{"k", "v"}, {"", -0.5}}})}};
}

struct Run {
    std::mutex mutex;
    std::map<std::string, Json> reports;
    std::set<std::string> destroyed;
    int failures = 0;
    bool exit_without_code_refused = false;
    bool close_requested_seen = false;
    // 1: the four windows; 2: the one opened after all had closed.
    int round = 1;
};

Run run_state;
Application* g_app = nullptr;

void fail(const std::string& what) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++run_state.failures;
}

const std::vector<std::string>& round_labels() { return run_state.round == 1 ? kLabels : kReopened; }

// Processes below this one that still run (the web engine's: nothing else
// here starts any).
std::vector<std::string> running_children() {
    std::map<int, std::vector<int>> children;
    std::map<int, std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid_text = entry.path().filename().string();
        if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos || close + 4 >= text.size()) continue;
        const char state = text[close + 2];
        if (state == 'Z' || state == 'X') continue;  // ended, not yet reaped
        const int pid = std::stoi(pid_text);
        children[std::atoi(text.c_str() + close + 4)].push_back(pid);
        const auto open = text.find('(');
        names[pid] = text.substr(open + 1, close - open - 1);
    }
    std::vector<std::string> found;
    std::vector<int> todo = children[int(::getpid())];
    while (!todo.empty()) {
        const int pid = todo.back();
        todo.pop_back();
        found.push_back(names[pid]);
        for (int child : children[pid]) todo.push_back(child);
    }
    return found;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

WindowEventHandler note_events(const std::string& label) {
    return [label](WindowEvent event) {
        std::lock_guard lock(run_state.mutex);
        if (event == WindowEvent::CloseRequested) run_state.close_requested_seen = true;
        if (event == WindowEvent::Destroyed) run_state.destroyed.insert(label);
    };
}

WindowOptions test_window(const std::string& label) {
    WindowOptions options;
    options.label = label;
    options.title = "Test " + label;
    options.inner_width = 420;
    options.inner_height = 520;
    return options;
}

// Every window closed: the engine's processes end on their own; a window
// opened afterwards starts them anew, shows its page and gets its events.
void reopen_once_the_engine_ended(Application& app) {
    std::thread([&app] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
        std::vector<std::string> left = running_children();
        while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            left = running_children();
        }
        app.post_to_main([&app, left] {
            std::lock_guard lock(run_state.mutex);
            if (!left.empty()) fail("the web engine still runs 45 s after the last window closed: " + joined(left));
            std::printf("every window closed: the web engine's processes ended\n");
            run_state.round = 2;
            run_state.reports.clear();
            run_state.destroyed.clear();
            for (const auto& label : kReopened) {
                if (auto window = app.create_window(test_window(label), note_events(label)); !window) {
                    fail("opening " + label + " again: " + window.error());
                    app.exit(1);
                }
            }
        });
    }).detach();
}

void all_reported(Application& app) {
    for (const auto& label : round_labels()) {
        for (const auto& result : run_state.reports[label]["results"]) {
            bool ok = result.value("ok", false);
            std::printf("%-9s %s %s%s%s\n", label.c_str(), ok ? "ok    " : "FAILED", result.value("name", "").c_str(),
                        ok ? "" : ": ", ok ? "" : result.value("detail", "").c_str());
            if (!ok) ++run_state.failures;
        }
        if (run_state.reports[label]["results"].size() < 20) fail(label + " reported too few checks");
    }
    if (const char* shot = std::getenv("LUMIDOCK_SCREENSHOT"); run_state.round == 1 && shot && *shot) {
        std::string command = "import -window root '" + std::string(shot) + "'";
        if (std::system(command.c_str()) != 0) fail("screenshot");
    }
    // The granted windows close themselves from their pages; the stranger may
    // not, so it is closed from here.
    app.emit("close-now", nullptr);
    if (auto stranger = app.window("stranger")) {
        if (!stranger->close()) fail("closing the stranger window");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Every wait has a deadline: a hung page or loop fails the test.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(180));
        std::fprintf(stderr, "FAILED: no result within 180 s\n");
        std::fflush(nullptr);
        ::_exit(2);
    }).detach();

    auto context = lumidock::shell::build_app_context(test::test_page_assets());
    if (!context) {
        std::fprintf(stderr, "context: %s\n", context.error().c_str());
        return 1;
    }

    AppHooks hooks;
    hooks.setup = [](Application& app) -> Status {
        // No window yet: no web engine either.
        if (auto early = running_children(); !early.empty()) fail("engine processes before any window: " + joined(early));
        for (const auto& label : kLabels) {
            auto window = app.create_window(test_window(label), note_events(label));
            if (!window) return std::unexpected(window.error());
        }
        if (app.create_window(WindowOptions{.label = "pair", .title = "again", .page = "index.html", .inner_width = 1,
                                            .inner_height = 1, .resizable = false, .centered = true, .icon_png = {}},
                              nullptr)) {
            return std::unexpected(std::string("a second window of one label was created"));
        }
        return {};
    };
    hooks.invoke = [](Invocation& call) -> bool {
        Application* app = g_app;
        if (call.command == "echo") {
            call.reply(Json{{"label", call.window_label}, {"args", call.args}});
        } else if (call.command == "fail") {
            call.reply(std::unexpected(std::string("it failed: \"quoted\" </script>")));
        } else if (call.command == "later") {
            std::thread([reply = call.reply, n = call.args.value("n", 0)] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                reply(Json(n));
            }).detach();
        } else if (call.command == "window_token") {
            // Handed to the page only here, so that it can forge a subframe's call.
            auto window = std::dynamic_pointer_cast<gtk::WebWindow>(app->window(call.window_label));
            call.reply(window ? Json(window->token()) : Json(nullptr));
        } else if (call.command == "post_raw") {
            // Stands in for a request that reaches the handler without the
            // bridge script having posted it: posted in the bridge's world
            // with the window's own token.
            auto window = std::dynamic_pointer_cast<gtk::WebWindow>(app->window(call.window_label));
            if (!window || !window->view()) {
                call.reply(std::unexpected(std::string("no window")));
                return true;
            }
            const std::string request = Json{{"id", call.args.value("id", "")},
                                             {"token", window->token()},
                                             {"cmd", call.args.value("cmd", "echo")},
                                             {"args", Json::object()}}
                                            .dump();
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&builder, "{sv}", "request", g_variant_new_string(request.c_str()));
            auto* reply = new CommandReply(call.reply);
            webkit_web_view_call_async_javascript_function(
                window->view(), "return await window.webkit.messageHandlers.lumidock.postMessage(request);", -1,
                g_variant_builder_end(&builder), kBridgeWorldName, nullptr, nullptr,
                +[](GObject* view, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<CommandReply> reply(
                        static_cast<CommandReply*>(data));
                    GError* error = nullptr;
                    JSCValue* value =
                        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
                    if (!value) {
                        (*reply)(std::unexpected(std::string(error ? error->message : "no answer")));
                        if (error) g_error_free(error);
                        return;
                    }
                    char* text = jsc_value_to_string(value);
                    (*reply)(Json(std::string(text ? text : "")));
                    g_free(text);
                    g_object_unref(value);
                },
                reply);
        } else if (call.command == "click_at") {
            // A click through the display server, which the page takes as the
            // user's own.
            auto window = std::dynamic_pointer_cast<gtk::WebWindow>(app->window(call.window_label));
            GdkWindow* surface = window && window->view() ? gtk_widget_get_window(GTK_WIDGET(window->view())) : nullptr;
            if (!surface) {
                call.reply(std::unexpected(std::string("no window")));
                return true;
            }
            const int x = call.args.value("x", 0);
            const int y = call.args.value("y", 0);
            GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(surface)));
            for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
                GdkEvent* event = gdk_event_new(type);
                if (type == GDK_MOTION_NOTIFY) {
                    event->motion.window = GDK_WINDOW(g_object_ref(surface));
                    event->motion.x = x;
                    event->motion.y = y;
                    event->motion.time = GDK_CURRENT_TIME;
                } else {
                    event->button.window = GDK_WINDOW(g_object_ref(surface));
                    event->button.x = x;
                    event->button.y = y;
                    event->button.button = 1;
                    event->button.time = GDK_CURRENT_TIME;
                }
                gdk_event_set_device(event, pointer);
                gtk_main_do_event(event);
                gdk_event_free(event);
            }
            call.reply(Json(nullptr));
        } else if (call.command == "window_fullscreen") {
            auto window = std::dynamic_pointer_cast<gtk::WebWindow>(app->window(call.window_label));
            GtkWidget* top = window && window->view() ? gtk_widget_get_toplevel(GTK_WIDGET(window->view())) : nullptr;
            GdkWindow* surface = top ? gtk_widget_get_window(top) : nullptr;
            if (!surface) {
                call.reply(std::unexpected(std::string("no window")));
                return true;
            }
            call.reply(Json((gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN) != 0));
        } else if (call.command == "probe_addresses") {
            // The loopback listeners of the test's network rig, when it runs
            // under one: host:port pairs that must never be contacted.
            const char* hosts = std::getenv("LUMIDOCK_PROBE_HOSTS");
            if (!hosts || !*hosts) {
                call.reply(Json(nullptr));
            } else {
                Json list = Json::array();
                std::string_view rest = hosts;
                while (!rest.empty()) {
                    const auto comma = rest.find(',');
                    list.push_back(std::string(rest.substr(0, comma)));
                    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
                }
                call.reply(Json{{"hosts", list}});
            }
        } else if (call.command == "emit_hostile") {
            app->emit_to(call.window_label, "hostile", hostile_payload());
            app->emit_to(call.window_label, "hostile", "</script><script>window.injected = true</script>");
            app->emit_to(call.window_label, "hostile", nullptr);
            app->emit("broadcast", Json{{"to", "all"}});
            call.reply(Json(nullptr));
        } else if (call.command == "report") {
            call.reply(Json(nullptr));
            std::lock_guard lock(run_state.mutex);
            run_state.reports[call.window_label] = call.args;
            if (run_state.reports.size() == round_labels().size()) {
                app->post_to_main([app] {
                    std::lock_guard inner(run_state.mutex);
                    all_reported(*app);
                });
            }
        } else {
            return false;
        }
        return true;
    };
    hooks.on_run_event = [](Application& app, const RunEvent& event) -> ExitDecision {
        if (event.kind == RunEvent::Kind::Exit) {
            std::printf("exit with %d\n", event.exit_code.value_or(-1));
            return ExitDecision::Allow;
        }
        if (event.kind != RunEvent::Kind::ExitRequested) return ExitDecision::Allow;
        if (!event.exit_code) {
            // The last window is gone: refuse, then prove the loop still runs
            // by opening a window again, and after it closed by ending
            // through exit(code) from a posted task.
            std::lock_guard lock(run_state.mutex);
            run_state.exit_without_code_refused = true;
            if (run_state.destroyed.size() != round_labels().size()) fail("exit requested before every window closed");
            if (!run_state.close_requested_seen) fail("no close request reached a window handler");
            if (run_state.round == 1) {
                reopen_once_the_engine_ended(app);
                return ExitDecision::Prevent;
            }
            app.post_to_main([&app] {
                std::lock_guard inner(run_state.mutex);
                if (app.window("pair")) fail("a destroyed window is still registered");
                app.exit(run_state.failures == 0 ? 0 : 1);
            });
            return ExitDecision::Prevent;
        }
        return ExitDecision::Allow;
    };

    // The folder chooser stands in for the desktop's: it answers with what it
    // was asked, and cancels when asked for the title "cancel".
    Facilities facilities;
    facilities.folder_dialog = [](const FolderDialogRequest& request, std::function<void(FolderDialogResult)> done) {
        if (request.title == "cancel") return done(std::optional<std::string>());
        done(std::optional<std::string>(request.title + " in " + request.default_path.value_or("?")));
    };
    auto built = build_application(argc, argv, std::move(*context), std::move(facilities), std::move(hooks));
    if (!built) {
        std::fprintf(stderr, "build_application: %s\n", built.error().c_str());
        return 1;
    }
    g_app = dynamic_cast<Application*>(built->get());
    (*built)->run();
}

