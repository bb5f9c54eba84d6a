#pragma once

// The GTK/WebKitGTK backend. Nothing of GTK shows through this header.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "lumidock/framework/application.h"
#include "lumidock/framework/context.h"

namespace lumidock::framework {

// Options of the facilities, in the order the shell prepares them.
struct Facilities {
    bool single_instance = true;
    bool dialogs = true;
    bool notifications = true;
    bool updater = true;
    bool opener = true;
    bool autostart = true;
    std::string autostart_argument = "--autostart";
    // Answers the pages' folder selection (plugin:dialog|open) on the main
    // thread, calling `done` once. Empty: the desktop's folder chooser; tests
    // put their own answer here.
    std::function<void(const FolderDialogRequest&, std::function<void(FolderDialogResult)> done)> folder_dialog;
};

class BuiltApplication {
public:
    virtual ~BuiltApplication() = default;
    // Runs the GTK loop; ends the process with the exit code that the
    // run-event handler let through. Never returns.
    [[noreturn]] virtual void run() = 0;
};

// Opens the window system's display for the application that
// build_application makes; false when there is none (a text console, a
// remote shell without forwarding). Called before anything else is set up, so
// that such a start creates nothing. Calling it is optional.
bool open_display(int argc, char** argv);

// Builds the application: single-instance check (a second start hands its
// arguments to the first and ends this process with 0), GTK and WebKit set-up.
// Fails (for example without a display) with the error text.
std::expected<std::unique_ptr<BuiltApplication>, std::string> build_application(
    int argc, char** argv, AppContext context, Facilities facilities, AppHooks hooks);

}  // namespace lumidock::framework
