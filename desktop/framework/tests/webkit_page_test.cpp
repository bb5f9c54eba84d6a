// The application's own page in real WebKitGTK windows under Xvfb, behind
// the real bridge, with a stand-in shell whose answers and events carry names
// holding direction controls (as if a value had got past the core some other
// way): a closing isolate followed by an override, twelve overrides in an
// isolate never closed. Every character of the pairing window's status line
// and paired line and of the settings window's status line and device row
// must lie in the order it is written: left to right on a line, lines top
// down. Saves a snapshot of each of the three windows to
// LUMIDOCK_SNAPSHOT_DIR when that is set.
//
// Exit code 0 when every check passed.

#include <cairo.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include <unistd.h>

#include "context/app_context.h"
#include "gtk_app.h"
#include "lumidock/framework/gtk_application.h"

namespace lumidock::framework::test {
// Declared by hand here; main hands the result to build_app_context.
PageAssets app_page_assets();
}

using namespace lumidock::framework;

namespace {

// Must stay above kRowName: constants in one file are initialized from top to bottom, and
// kRowName's initializer calls twelve_overrides(), which reads this string.
const std::string kRlo = "\u202E";
std::string twelve_overrides() {
    std::string text;
    for (int i = 0; i < 12; ++i) text += kRlo;
    return text;
}

// The spoofs and what the page shows of them.
const std::string kFile = "IMG\u2069\u202E_0001.jpg";
// kFile without its two controls, U+2069 and U+202E. The measured text is searched for this
// unbroken name, so a control left between "IMG" and "_0001" makes the search fail.
const std::string kFileShown = "IMG_0001.jpg";
const std::string kPaired = "Anna\u2069\u202E phone";
const std::string kPairedShown = "Anna phone";
// U+2067 opens a right-to-left isolate and no U+2069 follows to close it, so the thirteen controls
// could also affect text after the name. They all stand before "Pixel 8", so the text search alone
// would pass with them still there; the order check has to notice their effect.
const std::string kRowName = "\u2067" + twelve_overrides() + "Pixel 8";
const std::string kRowShown = "Pixel 8";

const char* kSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 29 29\" shape-rendering=\"crispEdges\">"
    "<path fill=\"#fff\" d=\"M0 0h29v29H0z\"/>"
    "<path fill=\"#000\" d=\"M4 4h7v7H4zM18 4h7v7h-7zM4 18h7v7H4zM13 13h3v3h-3zM18 18h2v2h-2zM22 21h3v4h-3z\"/>"
    "</svg>";

// The percentage and file name appear again in the status lines of kChecks ("Receiving
// IMG_0001.jpg … 49 %"), so change them together.
Json receiving() { return Json{{"state", "receiving"}, {"device", kPaired}, {"file", kFile}, {"percent", 49}}; }

// The shell's answers the three views need for their set-up.
std::optional<Json> answer(const std::string& command) {
    // Built on the first call and kept; callers get copies of the entries.
    static const std::map<std::string, Json> answers = {
        {"get_locale", "en"},
        {"firewall_status", "allowed"},
        {"tray_shown", true},
        {"pairing_stop", nullptr},
        {"pairing_start", Json{{"svg", kSvg},
                               {"pair_url", "https://pair.example.invalid/pair#code"},
                               {"payload_json", "{\"v\":1}"},
                               {"server_name", "anna-laptop"},
                               {"port", 8737},
                               {"hints", Json::array({"127.0.0.1:8737"})},
                               {"fingerprint", std::string(43, 'a')}}},
        {"get_status", receiving()},
        {"wizard_defaults",
         Json{{"target_dir", "/home/anna/Bilder/Lumidock"}, {"server_name", "anna-laptop"}, {"configured", false}}},
        {"get_config",
         Json{{"target_dir", "/home/anna/Bilder/Lumidock"}, {"server_name", "anna-laptop"}, {"day_folders", false}}},
        {"list_devices", Json::array({Json{{"fingerprint", "fp-pixel"},
                                           {"display_name", kRowName},
                                           {"folder_name", kRowName},
                                           {"paired_at", "2026-02-26T14:05:00Z"}}})},
        {"get_last_run", Json{{"device", kPaired}, {"count", 2}, {"path", "/home/anna/Bilder/Lumidock/Anna phone"},
                              {"finished_at_ms", 1772114700000LL}}},
    };
    auto it = answers.find(command);
    // An absent value means an unknown command. It differs from the JSON null stored for
    // "pairing_stop", which is a real answer.
    if (it == answers.end()) return std::nullopt;
    return it->second;
}

// Run in the page: for each selector, its text and the pairs of visible
// characters that do not follow each other in reading order.
constexpr const char* kMeasure = R"JS(((SELECTORS) => {
  const order = (el) => {
    const chars = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.data.length; i++) {
        if (/\s/.test(node.data[i])) continue;
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const r = range.getBoundingClientRect();
        if (r.width > 0) chars.push({ c: node.data[i], left: r.left, middle: (r.top + r.bottom) / 2, height: r.height });
      }
    }
    const broken = [];
    for (let i = 1; i < chars.length; i++) {
      const [a, b] = [chars[i - 1], chars[i]];
      const sameLine = Math.abs(a.middle - b.middle) < Math.min(a.height, b.height) / 2;
      if (sameLine ? b.left < a.left - 0.5 : b.middle < a.middle) broken.push(a.c + b.c);
    }
    return { text: el.textContent.replace(/\s+/g, ' ').trim(), visible: !el.closest('[hidden]'), broken, chars: chars.length };
  };
  const out = {};
  for (const selector of SELECTORS) {
    const el = document.querySelector(selector);
    out[selector] = el ? order(el) : null;
  }
  return JSON.stringify(out);
}))JS";

// The selector serves twice: it finds the element in the page and is the key of that element's
// entry in the measured result. The text is compared after runs of whitespace have become single
// spaces.
struct Expected {
    std::string selector;
    std::string text_contains;
};

// Has no entry for "wizard", so measure() must not be called with that label: its at() lookup
// would throw.
const std::map<std::string, std::vector<Expected>> kChecks = {
    {"pair",
     {{"#pair-status", "Receiving " + kFileShown + " \u2026 49 %"},
      {"#pair-paired", "\u201C" + kPairedShown + "\u201D is now connected."}}},
    {"settings",
     {{"#settings-status", "Receiving " + kFileShown + " \u2026 49 %"},
      {"#device-list li > div", kRowShown},
      {"#settings-last-run", kPairedShown}}},
};

// Label and inner height of each window. finish_if_done waits for each label listed here, so a
// window added here also needs a path that ends in snapshot().
const std::vector<std::pair<std::string, int>> kWindows = {{"wizard", 680}, {"pair", 720}, {"settings", 720}};

// Set in main between building the application and running it; the functions below use it without
// a null check.
Application* g_app = nullptr;
int g_failures = 0;
// A label becomes true when its window has nothing left to do, whether that ended well or not.
// Failures are counted separately in g_failures.
std::map<std::string, bool> g_done;

// Only records the failure and lets the run go on, so the remaining windows are still measured and
// reported.
void fail(const std::string& what) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++g_failures;
}

// Null when the window is gone or is not a WebWindow. Callers look the view up afresh at each step
// instead of keeping the pointer across asynchronous waits.
WebKitWebView* view_of(const std::string& label) {
    auto window = std::dynamic_pointer_cast<gtk::WebWindow>(g_app->window(label));
    return window ? window->view() : nullptr;
}

// Called after each change to g_done; only the call that finds the last label done ends the
// application. A label not yet in the map reads as false.
void finish_if_done() {
    for (const auto& [label, height] : kWindows) {
        if (!g_done[label]) return;
    }
    g_app->exit(g_failures == 0 ? 0 : 1);
}

// The last step for each window. Whichever way it ends, it must mark the label done, or the
// process would run on until the 120 s deadline.
void snapshot(const std::string& label) {
    const char* dir = std::getenv("LUMIDOCK_SNAPSHOT_DIR");
    WebKitWebView* view = view_of(label);
    if (!dir || !*dir || !view) {
        g_done[label] = true;
        return finish_if_done();
    }
    // Carries the label and path to the callback, which is a plain function pointer and so cannot
    // capture them.
    struct Shot {
        std::string label;
        std::string file;
    };
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes back ownership of the object passed as user data, so it is freed on both the
            // error and the success path.
            std::unique_ptr<Shot> shot(static_cast<Shot*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!surface) {
                fail("snapshot " + shot->file + ": " + (error ? error->message : "?"));
                if (error) g_error_free(error);
            } else {
                // The folder is not created here, so a missing one shows up as a failed write.
                if (cairo_surface_write_to_png(surface, shot->file.c_str()) != CAIRO_STATUS_SUCCESS) {
                    fail("writing " + shot->file);
                }
                std::printf("snapshot %s\n", shot->file.c_str());
                cairo_surface_destroy(surface);
            }
            // Comes after the failures above are counted, because finish_if_done may choose the
            // exit code right away.
            g_done[shot->label] = true;
            finish_if_done();
        },
        new Shot{label, std::string(dir) + "/page-" + label + ".png"});
}

// Measures the window's lines once its page shows them all; asks again (and
// repeats the pairing event, which a page still setting up would miss) until
// then.
void measure(const std::string& label, int attempt) {
    WebKitWebView* view = view_of(label);
    // No callback will follow without a view, so the label is marked done here.
    if (!view) {
        fail(label + ": the window is gone");
        g_done[label] = true;
        return finish_if_done();
    }
    if (label == "pair") {
        g_app->emit_to(label, "server-event", Json{{"event", "device_paired"}, {"fingerprint", "fp-anna"},
                                                   {"display_name", kPaired}, {"folder_name", kPairedShown}});
    }
    Json selectors = Json::array();
    for (const auto& check : kChecks.at(label)) selectors.push_back(check.selector);
    // kMeasure is a function in parentheses and a JSON array is also a valid JavaScript array, so
    // for "pair" the script ends in (["#pair-status","#pair-paired"]) and its value is the JSON
    // text of the result.
    const std::string script = std::string(kMeasure) + "(" + selectors.dump() + ")";
    struct Ask {
        std::string label;
        int attempt;
    };
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            Json measured;
            if (value) {
                char* text = jsc_value_to_string(value);
                // With exceptions turned off, unreadable text gives a value that is not an object.
                // That counts as not ready instead of throwing through the C callback.
                measured = Json::parse(text ? text : "null", nullptr, false);
                g_free(text);
                g_object_unref(value);
            }
            // Copied before the error is freed, since the message belongs to it.
            std::string failure = error ? error->message : "";
            if (error) g_error_free(error);
            // Ready means that each expected line is there, visible and holds its text. Character
            // order is left out on purpose: a wrong order on a complete page is a failure to
            // report, not a reason to ask again.
            bool ready = measured.is_object();
            for (const auto& check : kChecks.at(ask->label)) {
                const Json& line = ready ? measured[check.selector] : Json();
                ready = ready && line.is_object() && line.value("visible", false) &&
                        line.value("text", "").find(check.text_contains) != std::string::npos;
            }
            // Attempts run from 0 to 50, so there are at most 51 measurements with 50 pauses of
            // 200 ms, about 10 s of waiting, well inside the 120 s deadline.
            if (!ready && ask->attempt < 50) {
                g_timeout_add(
                    200,
                    +[](gpointer data) -> gboolean {
                        // Owns the Ask released to the timer below. The timer fires once, and
                        // measure() makes a new Ask for the next attempt.
                        std::unique_ptr<Ask> again(static_cast<Ask*>(data));
                        measure(again->label, again->attempt + 1);
                        return G_SOURCE_REMOVE;
                    },
                    ask.release());
                // Needed because ask is empty after the release and the code below reads it.
                return;
            }
            // Reached when the page is ready or the attempts are used up; in the second case the
            // lines are judged as they stand.
            for (const auto& check : kChecks.at(ask->label)) {
                const Json line = measured.is_object() ? measured[check.selector] : Json();
                // The object test must come first, as value() throws on anything else. "Pixel 8"
                // has six visible characters; laid out in reverse, "i" would start left of "P" and
                // "Pi" would be listed as broken. An element without visible characters has no
                // broken pairs either, hence the count.
                const bool ok = line.is_object() && line.value("visible", false) &&
                                line.value("text", "").find(check.text_contains) != std::string::npos &&
                                line["broken"].empty() && line.value("chars", 0) > 0;
                std::printf("%-9s %s %s: %s%s\n", ask->label.c_str(), ok ? "ok    " : "FAILED", check.selector.c_str(),
                            line.dump().c_str(), failure.empty() ? "" : (" (" + failure + ")").c_str());
                if (!ok) ++g_failures;
            }
            snapshot(ask->label);
        },
        new Ask{label, attempt});
}

}  // namespace

int main(int argc, char** argv) {
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(120));
        std::fprintf(stderr, "FAILED: no result within 120 s\n");
        // _exit does not flush the C streams, so this keeps the results printed so far. It also
        // skips normal cleanup, which a hung main thread could block.
        std::fflush(nullptr);
        ::_exit(2);
    }).detach();

    auto context = lumidock::shell::build_app_context(test::app_page_assets());
    if (!context) {
        std::fprintf(stderr, "context: %s\n", context.error().c_str());
        return 1;
    }

    AppHooks hooks;
    hooks.setup = [](Application& app) -> Status {
        for (const auto& [label, height] : kWindows) {
            WindowOptions options;
            options.label = label;
            options.title = "Lumidock";
            options.inner_width = 560;
            options.inner_height = height;
            auto window = app.create_window(options, nullptr);
            if (!window) return std::unexpected(window.error());
        }
        // The wizard is only looked at; the other two are measured.
        g_timeout_add_seconds(
            3,
            +[](gpointer) -> gboolean {
                measure("pair", 0);
                measure("settings", 0);
                snapshot("wizard");
                return G_SOURCE_REMOVE;
            },
            nullptr);
        return {};
    };
    hooks.invoke = [](Invocation& call) -> bool {
        // Tests whether an answer exists, not its content, so a null answer is still sent.
        if (auto value = answer(call.command)) {
            call.reply(*value);
            return true;
        }
        // A command missing from the table fails the test, so a new command in the page's set-up
        // needs an entry in answer().
        fail("unexpected command " + call.command + " from " + call.window_label);
        return false;
    };
    hooks.on_run_event = [](Application&, const RunEvent& event) -> ExitDecision {
        if (event.kind == RunEvent::Kind::Exit) std::printf("exit with %d\n", event.exit_code.value_or(-1));
        return ExitDecision::Allow;
    };

    auto built = build_application(argc, argv, std::move(*context), Facilities{}, std::move(hooks));
    if (!built) {
        std::fprintf(stderr, "build_application: %s\n", built.error().c_str());
        return 1;
    }
    // Must happen before run(), whose loop fires the timer that leads to measure() and snapshot().
    g_app = dynamic_cast<Application*>(built->get());
    (*built)->run();
}
