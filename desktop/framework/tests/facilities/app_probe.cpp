// The facilities as the shell reaches them: through build_application and
// the Application interface, in the real GTK backend. Driven by
// app_facilities_test.py, one JSON line per thing that happened.

#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "context/app_context.h"
#include "lumidock/framework/gtk_application.h"

namespace lumidock::framework::test {
PageAssets test_page_assets();
}

using namespace lumidock::framework;

namespace {

void say(const nlohmann::json& record) {
    std::fputs((record.dump() + "\n").c_str(), stdout);
    // Flushed per record, because stdout to a pipe is block-buffered and the reader would
    // otherwise not see a line until much later.
    std::fflush(stdout);
}

RgbaImage green_square() {
    RgbaImage image{2, 2, {}};
    // Four opaque pixels of four bytes, 16 bytes in all, to match the 2 by 2 size.
    for (int i = 0; i < 4; ++i) image.rgba.insert(image.rgba.end(), {0x20, 0xa0, 0x40, 0xff});
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    auto context = lumidock::shell::build_app_context(test::test_page_assets());
    if (!context) {
        std::fprintf(stderr, "context: %s\n", context.error().c_str());
        return 101;
    }
    // Static, so the hooks below can use it without capturing. It must be set here, on the thread
    // that goes on to call run.
    static const auto main_thread = std::this_thread::get_id();
    // Holds the tray after setup returns, when the local result is gone.
    static std::shared_ptr<Tray> tray;

    AppHooks hooks;
    hooks.setup = [](Application& app) -> Status {
        TrayOptions options;
        options.id = "main";
        options.icon = green_square();
        options.tooltip = "Lumidock";
        options.menu = {TrayMenuEntry::item("quit", "Quit", true)};
        options.on_menu_event = [&app](const std::string& id) {
            if (id == "quit") app.exit(0);
        };
        auto created = app.create_tray(std::move(options));
        if (!created) return std::unexpected(created.error());
        tray = *created;
        // A failure here is reported in the ready record instead of ending setup. It runs before
        // autostart_enabled is read, so that value shows its effect.
        auto autostart = app.enable_autostart();
        app.notify("Sicherung läuft", "Fotos von <Anna> & Co");
        say({{"ready", true},
             {"autostart", autostart ? "ok" : autostart.error()},
             {"autostart_enabled", app.autostart_enabled()}});
        return {};
    };
    hooks.on_run_event = [](Application&, const RunEvent& event) {
        // Tests whether a code is present, not its value: exit(0) carries a code and is allowed,
        // while a request without one is refused and the probe keeps running.
        if (event.kind == RunEvent::Kind::ExitRequested && !event.exit_code) return ExitDecision::Prevent;
        return ExitDecision::Allow;
    };
    hooks.on_second_instance = [](Application& app, std::vector<std::string> args, std::string cwd) {
        say({{"second_instance", args}, {"cwd", cwd}, {"main_thread", std::this_thread::get_id() == main_thread}});
        // The record is written before the exit is requested, so the reader still gets it. back()
        // needs the empty check first.
        if (!args.empty() && args.back() == "--quit") app.exit(0);
    };

    auto built = build_application(argc, argv, std::move(*context), Facilities{}, std::move(hooks));
    if (!built) {
        std::fprintf(stderr, "error while building Lumidock: %s\n", built.error().c_str());
        return 101;
    }
    (*built)->run();
}
