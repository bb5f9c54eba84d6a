// Linked into the program only: it builds the GTK application, which the
// shell's tests never do.

#include "run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "base/log.h"
#include "context/app_context.h"
#include "firewall/firewall.h"
#include "lib/app.h"
#include "lib/product.h"
#include "lib/startup.h"
#include "lumidock/framework/gtk_application.h"
#include "lumidock/framework/process_end.h"
#include "lumidock/framework/updater.h"
#include "platform/journal.h"
#include "store/config.h"

namespace lumidock::shell {

namespace {

constexpr std::size_t kContextStackSize = 8'388'608;

struct ContextJob {
    std::expected<framework::AppContext, std::string> result = std::unexpected(std::string());
};

void* build_context_thread(void* argument) {
    auto* job = static_cast<ContextJob*>(argument);
    job->result = build_app_context(embedded_page_assets());
    return nullptr;
}

// The context on a thread of its own with an 8 MiB stack; ends the process
// with 101 when that fails.
framework::AppContext build_context() {
    pthread_attr_t attributes;
    pthread_t thread;
    ContextJob job;
    const bool started = ::pthread_attr_init(&attributes) == 0 &&
                         ::pthread_attr_setstacksize(&attributes, kContextStackSize) == 0 &&
                         ::pthread_create(&thread, &attributes, build_context_thread, &job) == 0;
    if (!started) {
        platform::write_lines(stderr, "unable to create thread with 8MiB stack\n", spdlog::level::err);
        framework::end_process_now(101);
    }
    ::pthread_attr_destroy(&attributes);
    ::pthread_join(thread, nullptr);
    if (!job.result) {
        platform::write_lines(stderr, "the application context failed during its creation: " + job.result.error() + "\n",
                              spdlog::level::err);
        framework::end_process_now(101);
    }
    return std::move(*job.result);
}

constexpr const char* kHelp =
    "Usage: lumidock [--autostart]\n"
    "       lumidock --help | --version\n"
    "\n"
    "Backs up the photos and videos of paired phones to a folder on this computer.\n"
    "Lives as a tray icon; the first start opens the set-up wizard, a second start\n"
    "brings up the settings window of the running one.\n"
    "\n"
    "  --autostart  start without opening a window (used by the login entry)\n"
    "  --help       show this help and exit\n"
    "  --version    show the version and exit\n";

// --help and --version answer at once: no display, no data directory, no log.
void answer_information_switches(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--help") {
            std::fputs(kHelp, stdout);
            std::exit(0);
        }
        if (args[i] == "--version") {
            std::printf("lumidock %s\n", kVersion);
            std::exit(0);
        }
    }
}

}  // namespace

void run(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    answer_information_switches(args);
    // Before anything can start a child that would inherit it.
    framework::take_update_start_report();

    const bool helper = firewall_helper_requested(args);
    // Without a display there is nothing this program can show: the person
    // at the terminal is told what to run instead, before a log or a data
    // directory is made. The elevated firewall helper needs no display.
    if (!helper && !framework::open_display(argc, argv)) {
        platform::write_lines(stderr,
                              "lumidock: no display found; the desktop program needs a graphical session, "
                              "lumidock-service runs without one.\n",
                              spdlog::level::err);
        std::exit(101);
    }
    hold_process_logging(helper);
    const std::filesystem::path data_dir = resolve_data_dir();
    const std::filesystem::path log_folder = prepare_log_folder(data_dir, std::chrono::system_clock::now());
    // From here on every end of the process writes the log file's queue out
    // first (framework::end_process_now).
    install_process_logging(log_folder, helper);

    if (helper) {
        const int code = run_firewall_helper([] { return add_firewall_rule(); });
        // Its lines are all its caller learns of its work: up to a second.
        framework::end_process_now(code, std::chrono::milliseconds(1100));
    }

    log::info("Lumidock desktop starting", {{"version", kVersion}, {"data_dir", log::quoted(data_dir)}});

    // OpenSSL's defaults serve the HTTPS server; loading them now keeps the
    // first TLS handshake from doing it.
    OPENSSL_init_ssl(0, nullptr);

    framework::Facilities facilities;
    facilities.single_instance = true;
    facilities.dialogs = true;
    facilities.notifications = true;
    facilities.updater = true;
    facilities.opener = true;
    facilities.autostart = true;
    facilities.autostart_argument = "--autostart";

    // One App for the life of the process, never destroyed: the process ends
    // from inside the event loop.
    App* const app = new App(data_dir);
    framework::AppHooks hooks = app_hooks(*app);

    framework::AppContext context = build_context();

    auto built = framework::build_application(argc, argv, std::move(context), std::move(facilities), std::move(hooks));
    if (!built) {
        log::error("error while building Lumidock", {{"error", built.error()}});
        platform::write_lines(stderr, "error while building Lumidock: " + built.error() + "\n", spdlog::level::err);
        framework::end_process_now(101);
    }
    (*built)->run();
    // The loop ends the process itself; GCC does not carry the noreturn of a
    // virtual call over to its caller.
    std::unreachable();
}

}  // namespace lumidock::shell
