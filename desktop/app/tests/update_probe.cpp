// A stand-in program for the end-to-end update test: at start it records
// whether it follows a fresh update (the marker) and whether it is the
// previous version started again because the new one could not start, and
// cleans up as the shell does at start; then it runs one update check
// through the shell's update flow and the real updater facility against the
// test's feed. Installing replaces this very executable, starts the new one
// and ends this process with 0. SIGTERM is its "Quit": the shell's clean-up
// at quit, then the end.
//
// update_probe DATA_DIR RECORD_FILE FEED_URL CA_FILE PUBKEY VERSION
//
// LUMIDOCK_TEST_SPEED_WINDOW_S shortens the window of the download's floor
// speed.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "lib/update.h"
#include "lumidock/framework/updater.h"
#include "testing/fake_application.h"

namespace {

void record_line(const std::string& record, const std::string& line) {
    std::ofstream out(record, std::ios::app);
    out << line << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::cerr << "usage: update_probe DATA_DIR RECORD_FILE FEED_URL CA_FILE PUBKEY VERSION\n";
        return 2;
    }
    sigset_t quit;
    ::sigemptyset(&quit);
    ::sigaddset(&quit, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &quit, nullptr);

    const std::filesystem::path data_dir = argv[1];
    const std::string record = argv[2];
    const bool recent = lumidock::shell::recent_update_relaunch(data_dir);
    record_line(record, std::string("start version=") + argv[6] + " recent=" + (recent ? "yes" : "no"));
    if (auto failed = lumidock::framework::failed_relaunch_error()) record_line(record, "relaunch-failed " + *failed);
    lumidock::shell::clean_up_after_update();
    if (recent) return 0;

    std::thread([quit, record] {
        int signal = 0;
        if (::sigwait(&quit, &signal) != 0) return;
        lumidock::shell::clean_up_update_at_quit();
        record_line(record, "quit");
        ::_exit(0);
    }).detach();

    lumidock::framework::testing::FakeApplication application({}, std::vector<std::string>(argv, argv + argc));
    application.set_updater_builder([&] {
        lumidock::framework::UpdaterOptions options;
        options.settings.endpoints = {argv[3]};
        options.settings.pubkey = argv[5];
        options.current_version = argv[6];
        options.ca_file = argv[4];
        options.relaunch_args = std::vector<std::string>(argv + 1, argv + argc);
        if (const char* window = std::getenv("LUMIDOCK_TEST_SPEED_WINDOW_S"))
            options.download_speed_window = std::chrono::seconds(std::atoi(window));
        return lumidock::framework::make_updater_builder(std::move(options));
    });
    const auto outcome = lumidock::shell::run_update_blocking(application, data_dir, std::nullopt);
    if (!outcome) {
        record_line(record, "error " + outcome.error());
        return 1;
    }
    record_line(record, "outcome " + (*outcome ? **outcome : std::string("none")));
    return 0;
}
