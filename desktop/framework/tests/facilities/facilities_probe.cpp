// One facility call per run, for the Python tests that play the facility's
// counterpart. Results go to stdout one line each; logs go to stderr.
//
//   notify TITLE BODY
//   open-path PATH | open-url URL
//   single-instance FALLBACK_DIR [ARGS...]
//   tray               (commands on stdin: tooltip TEXT, icon R G B A,
//                       menu-text ID TEXT)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "facilities/notifications.h"
#include "facilities/opener.h"
#include "facilities/single_instance.h"
#include "facilities/sni_tray.h"

using namespace lumidock::framework;
using namespace lumidock::framework::facilities;

namespace {

// Runs the one facility named by the first argument and prints its results as lines that a driving
// process can read. main picks the command by name and argument count; the one-shot calls end in
// report, which turns a Status into a line and an exit code. The tray and the first single
// instance stay in a GLib main loop instead: the tray takes commands from stdin there and prints
// clicks and menu picks, the instance prints later starts passed to it. Every line is flushed at
// once, because stdout into a pipe is block buffered and a waiting reader would otherwise see
// nothing.
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int report(const Status& status) {
    if (status) {
        say("ok");
        return 0;
    }
    say("error " + status.error());
    return 1;
}

// Makes 4 by 2 pixels, 32 bytes in all. Index 4 is the red byte of the second pixel, so filled(32,
// 64, 96, 255) begins 20 40 60 ff 01 40 60 ff in hex.
RgbaImage filled(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    RgbaImage image{4, 2, {}};
    for (int i = 0; i < 8; ++i) image.rgba.insert(image.rgba.end(), {r, g, b, a});
    // One pixel apart, so that the byte order of a row shows.
    image.rgba[4] = 0x01;
    return image;
}

const char* button_name(MouseButton button) {
    switch (button) {
        case MouseButton::Left: return "left";
        case MouseButton::Right: return "right";
        case MouseButton::Middle: return "middle";
    }
    return "?";
}

int run_tray() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // A missing session bus does not end the run here: the null connection goes on to create,
    // whose result decides what is printed.
    if (bus == nullptr) g_clear_error(&error);

    TrayOptions options;
    options.id = "main";
    options.icon = filled(0x20, 0x40, 0x60, 0xff);
    options.tooltip = "Lumidock";
    // The ids are what the menu-text command takes and what the "menu" lines report.
    options.menu = {TrayMenuEntry::item("status", "Starting…", false), TrayMenuEntry::make_separator(),
                    TrayMenuEntry::item("open", "Open_folder", true), TrayMenuEntry::item("pair", "Pair phone", true),
                    TrayMenuEntry::make_separator(), TrayMenuEntry::item("quit", "Quit", true)};
    options.on_menu_event = [](const std::string& id) { say("menu " + id); };
    options.on_tray_event = [](const TrayEvent& event) {
        say(std::string("tray-event ") + button_name(event.button) + (event.state == ButtonState::Up ? " up" : " down"));
    };
    auto tray = SniTray::create(bus, "app.lumidock-main", "Lumidock", std::move(options));
    if (!tray) {
        say("error " + tray.error());
        return 1;
    }
    say("ready " + (*tray)->bus_name());

    GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
    // The watch below holds a pointer to this local. It stays valid because g_main_loop_run does
    // not return until the callback has quit the loop.
    struct State {
        SniTray* tray;
        GMainLoop* loop;
    } state{tray->get(), g_main_loop_new(nullptr, FALSE)};
    g_io_add_watch(
        input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
        [](GIOChannel* channel, GIOCondition, gpointer data) -> gboolean {
            auto* s = static_cast<State*>(data);
            gchar* raw = nullptr;
            // End of input or a read error quits the loop, so the driver stops the probe by
            // closing its stdin.
            if (g_io_channel_read_line(channel, &raw, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
                g_main_loop_quit(s->loop);
                return G_SOURCE_REMOVE;
            }
            std::string line(raw);
            g_free(raw);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            const auto space = line.find(' ');
            const std::string command = line.substr(0, space);
            // Only the first space separates: "tooltip Lumidock is ready" gives the command
            // "tooltip" and the rest "Lumidock is ready".
            const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
            Status status;
            if (command == "tooltip") {
                status = s->tray->set_tooltip(rest);
            } else if (command == "icon") {
                unsigned r = 0, g = 0, b = 0, a = 0;
                // Numbers that are missing stay 0, so "icon 255 0 0" gives a red with alpha 0.
                std::sscanf(rest.c_str(), "%u %u %u %u", &r, &g, &b, &a);
                status = s->tray->set_icon(filled(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                                                  static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(a)));
            } else if (command == "menu-text") {
                const auto gap = rest.find(' ');
                status = s->tray->set_menu_text(rest.substr(0, gap), rest.substr(gap + 1));
            } else {
                status = std::unexpected("unknown command " + command);
            }
            say(status ? "done " + command : "error " + status.error());
            return G_SOURCE_CONTINUE;
        },
        &state);
    g_main_loop_run(state.loop);
    return 0;
}

int run_single_instance(int argc, char** argv) {
    // The whole argv is passed on, with the program name, the command word and the folder still in
    // it.
    std::vector<std::string> args(argv, argv + argc);
    char cwd[4096];
    const std::string here = ::getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : "";
    const auto dir = single_instance_dir(argv[2]);
    // Three outcomes follow: an error ends with 2, a start handed to a running instance ends with
    // 0, and the first instance keeps listening.
    auto claimed = SingleInstance::claim(dir, "app.lumidock-sim", SecondStart{args, here});
    if (!claimed) {
        say("error " + claimed.error());
        return 2;
    }
    if (std::holds_alternative<SingleInstance::Forwarded>(*claimed)) {
        say("forwarded");
        return 0;
    }
    auto instance = std::move(std::get<SingleInstance::First>(*claimed).instance);
    say("first " + instance->socket_path().string());
    // Static, because the inner lambda must convert to a plain C function pointer and so cannot
    // capture. It is set here, on the main thread, before listening begins.
    static const auto main_thread = std::this_thread::get_id();
    instance->listen([](SecondStart start) {
        // Hands the start to the default main context; the main_thread field in the output tells
        // which thread really ran the callback.
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* s = static_cast<SecondStart*>(data);
                say(nlohmann::json{{"args", s->args},
                                   {"cwd", s->cwd},
                                   {"main_thread", std::this_thread::get_id() == main_thread}}
                        .dump());
                return G_SOURCE_REMOVE;
            },
            new SecondStart(std::move(start)), [](gpointer data) { delete static_cast<SecondStart*>(data); });
    });
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Logs are moved to stderr before anything else runs, since spdlog's default logger writes to
    // stdout, where the results go.
    spdlog::set_default_logger(spdlog::stderr_logger_mt("probe"));
    spdlog::set_level(spdlog::level::debug);
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "notify" && argc == 4) {
        // Declared before the notifier and so destroyed after it, as the callback refers to this
        // promise. A result set before get_future is called is kept, so an early answer is not
        // lost.
        std::promise<Status> outcome;
        Notifier notifier("Lumidock");
        notifier.show(argv[2], argv[3], [&](Status status) { outcome.set_value(std::move(status)); });
        auto future = outcome.get_future();
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return report(std::unexpected(std::string("timed out")));
        return report(future.get());
    }
    if (command == "open-path" && argc == 3) return report(open_path(argv[2]));
    if (command == "open-url" && argc == 3) return report(open_url(argv[2]));
    if (command == "single-instance" && argc >= 3) return run_single_instance(argc, argv);
    if (command == "tray" && argc == 2) return run_tray();
    std::cerr << "usage: facilities_probe notify|open-path|open-url|single-instance|tray ...\n";
    return 64;
}
