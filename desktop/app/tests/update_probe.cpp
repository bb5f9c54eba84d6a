// A stand-in program for the end-to-end update test: at start it records
// whether it follows a fresh update (the marker), its arguments, whether it
// got the one-instance lock (as the program's single instance takes it: a
// lock on a file of DATA_DIR), and whether
// it is the previous version started again because the new one did not come
// up, cleans up as the shell does at start and reports that it came up; then
// it runs one update check through the shell's update flow and the real
// updater facility against the test's feed. It logs as the desktop does, to
// standard output and to DATA_DIR/logs. Installing replaces this very
// executable, starts the new one and ends this process with 0. SIGTERM is
// its "Quit": the shell's clean-up at quit, then the end.
//
// update_probe DATA_DIR RECORD_FILE FEED_URL CA_FILE PUBKEY VERSION [--autostart]
// update_probe --version
//
// A build offered as an update carries its version at its end
// ("\nLUMIDOCK-TEST-PACKAGE-<version>\n"), which "--version" prints as
// "lumidock <version>" (else "lumidock 0.2.23"); one whose tail says
// "<version> CRASH" answers "--version" but crashes at a real start.
//
// LUMIDOCK_TEST_CHECK_FROM=tray makes the check one from the tray (it tries
// a version remembered as failed); a failed check records its dialog's text
// in English and German.
//
// LUMIDOCK_TEST_SPEED_WINDOW_S shortens the window of the download's floor
// speed, LUMIDOCK_TEST_START_WINDOW_S the time a new version has to come up;
// LUMIDOCK_TEST_INSTALLED_PACKAGE=1 makes this copy one that the package
// manager installed (the Debian package goes to PackageKit on the system
// bus, downloaded into DATA_DIR/cache).

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "lib/startup.h"
#include "lib/update.h"
#include "lumidock/framework/updater.h"
#include "testing/fake_application.h"

namespace {

void record_line(const std::string& record, const std::string& line) {
    std::ofstream out(record, std::ios::app);
    out << line << '\n';
}

// What follows "LUMIDOCK-TEST-PACKAGE-" on the last line of this very
// file, if that line starts so (the tag itself is also in the program's
// data, so only the end counts).
// SIGTERM's handler writes to this pipe; a thread of the probe reads it.
// Libraries start threads of their own before main (the web engine's, for
// one), so a mask that only main's threads block would leave SIGTERM to
// its default action there.
int quit_pipe[2] = {-1, -1};

extern "C" void on_quit(int) {
    const char byte = 'q';
    [[maybe_unused]] const auto written = ::write(quit_pipe[1], &byte, 1);
}

std::string own_tail() {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    if (!content.ends_with('\n')) return {};
    content.pop_back();
    const auto line = content.substr(content.rfind('\n') + 1);
    const std::string tag = "LUMIDOCK-TEST-PACKAGE-";
    if (!line.starts_with(tag)) return {};
    return line.substr(tag.size());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string tail = own_tail();
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "lumidock " << (tail.empty() ? "0.2.23" : tail.substr(0, tail.find(' '))) << '\n';
        return 0;
    }
    if (tail.ends_with(" CRASH")) ::abort();
    if (argc != 7 && !(argc == 8 && std::strcmp(argv[7], "--autostart") == 0)) {
        std::cerr << "usage: update_probe DATA_DIR RECORD_FILE FEED_URL CA_FILE PUBKEY VERSION [--autostart]\n";
        return 2;
    }
    lumidock::framework::take_update_start_report();
    if (::pipe2(quit_pipe, O_CLOEXEC) != 0) return 2;
    struct sigaction quit {};
    quit.sa_handler = on_quit;
    quit.sa_flags = SA_RESTART;
    ::sigemptyset(&quit.sa_mask);
    ::sigaction(SIGTERM, &quit, nullptr);

    const std::filesystem::path data_dir = argv[1];
    const std::string record = argv[2];
    // The desktop's own logging, file and all: the test reads the log file.
    lumidock::shell::install_process_logging(
        lumidock::shell::prepare_log_folder(data_dir, std::chrono::system_clock::now()));
    // Held for the life of the process, as the single instance's lock is.
    const int lock = ::open((data_dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const bool locked = lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0;
    const bool recent = lumidock::shell::recent_update_relaunch(data_dir);
    record_line(record, std::string("start version=") + (tail.empty() ? argv[6] : tail) +
                            " recent=" + (recent ? "yes" : "no") + (argc == 8 ? " autostart" : "") +
                            (locked ? "" : " locked-out"));
    if (auto failed = lumidock::framework::failed_relaunch())
        record_line(record, "relaunch-failed " + failed->version + ": " + failed->error);
    lumidock::shell::clean_up_after_update(data_dir);
    lumidock::framework::report_update_started();
    if (recent) return 0;

    std::thread([record] {
        char byte = 0;
        while (::read(quit_pipe[0], &byte, 1) < 0)
            if (errno != EINTR) return;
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
        // The test's folder is the user's own: unless told otherwise, this
        // copy replaces itself.
        const char* packaged = std::getenv("LUMIDOCK_TEST_INSTALLED_PACKAGE");
        options.installed_package = packaged != nullptr && std::string(packaged) == "1";
        options.package_download_dir = data_dir / "cache";
        options.relaunch_args = lumidock::framework::relaunch_arguments(application.args());
        if (const char* window = std::getenv("LUMIDOCK_TEST_SPEED_WINDOW_S"))
            options.download_speed_window = std::chrono::seconds(std::atoi(window));
        if (const char* window = std::getenv("LUMIDOCK_TEST_START_WINDOW_S"))
            options.start_window = std::chrono::seconds(std::atoi(window));
        return lumidock::framework::make_updater_builder(std::move(options));
    });
    const char* origin_variable = std::getenv("LUMIDOCK_TEST_CHECK_FROM");
    const auto origin = origin_variable != nullptr && std::string(origin_variable) == "tray"
                            ? lumidock::shell::CheckOrigin::Tray
                            : lumidock::shell::CheckOrigin::Automatic;
    const auto outcome = lumidock::shell::run_update_blocking(application, data_dir, std::nullopt, origin);
    if (!outcome) {
        using lumidock::shell::Language;
        record_line(record, "error " + outcome.error().error);
        record_line(record, "dialog-en " + lumidock::shell::update_outcome_message(outcome, Language::English).text);
        record_line(record, "dialog-de " + lumidock::shell::update_outcome_message(outcome, Language::German).text);
        return 1;
    }
    std::string what = "none";
    if (*outcome) {
        switch ((*outcome)->kind) {
            case lumidock::shell::UpdateFound::Kind::Installing: what = "installing "; break;
            case lumidock::shell::UpdateFound::Kind::InstallByHand: what = "by-hand "; break;
            case lumidock::shell::UpdateFound::Kind::FailedBefore: what = "failed-before "; break;
        }
        what += (*outcome)->version;
    }
    record_line(record, "outcome " + what);
    return 0;
}
