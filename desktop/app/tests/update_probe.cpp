// A stand-in program for the end-to-end update test: at start it records
// whether it follows a fresh update (the marker), then runs one update
// check through the shell's update flow and the real updater facility
// against the test's feed. Installing replaces this very executable,
// starts the new one and ends this process with 0.
//
// update_probe DATA_DIR RECORD_FILE FEED_URL CA_FILE PUBKEY VERSION

#include <fstream>
#include <iostream>

#include "lib/update.h"
#include "lumidock/framework/updater.h"
#include "testing/fake_application.h"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::cerr << "usage: update_probe DATA_DIR RECORD_FILE FEED_URL CA_FILE PUBKEY VERSION\n";
        return 2;
    }
    const std::filesystem::path data_dir = argv[1];
    const std::string record = argv[2];
    const bool recent = lumidock::shell::recent_update_relaunch(data_dir);
    {
        std::ofstream out(record, std::ios::app);
        out << "start version=" << argv[6] << " recent=" << (recent ? "yes" : "no") << '\n';
    }
    if (recent) return 0;

    lumidock::framework::testing::FakeApplication application({}, std::vector<std::string>(argv, argv + argc));
    application.set_updater_builder([&] {
        lumidock::framework::UpdaterOptions options;
        options.settings.endpoints = {argv[3]};
        options.settings.pubkey = argv[5];
        options.current_version = argv[6];
        options.ca_file = argv[4];
        options.relaunch_args = std::vector<std::string>(argv + 1, argv + argc);
        return lumidock::framework::make_updater_builder(std::move(options));
    });
    const auto outcome = lumidock::shell::run_update_blocking(application, data_dir, std::nullopt);
    std::ofstream out(record, std::ios::app);
    if (!outcome) {
        out << "error " << outcome.error() << '\n';
        return 1;
    }
    out << "outcome " << (*outcome ? **outcome : std::string("none")) << '\n';
    return 0;
}
