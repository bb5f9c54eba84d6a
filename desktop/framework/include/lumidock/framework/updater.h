#pragma once

// The updater facility: the feed check over HTTPS, the streamed download,
// the minisign signature check and the install. Plain C++; the GTK
// application hands one of these builders out through
// Application::updater_builder().
//
// The feed is one JSON document:
//
//   {
//     "version": "0.2.24",
//     "platforms": {
//       "linux-x86_64": {
//         "url": "https://example.org/…/lumidock-0.2.24-linux-x86_64",
//         "signature": "<base64 of the .minisig file>"
//       },
//       "linux-x86_64-deb": {
//         "url": "https://example.org/…/lumidock_0.2.24_amd64.deb",
//         "signature": "<base64 of the .minisig file>"
//       }
//     }
//   }
//
// "version" is a semantic version; a feed whose version is not newer than
// the running one offers nothing. The package at the platform's own entry
// is the new executable itself, for a copy that replaces itself in place;
// the entry with "-deb" appended is the Debian package, for a copy that the
// system's package manager installed. "signature" is the standard Base64 of
// the whole minisign signature file of that package (as "pubkey" is of the
// public-key file). Other keys are ignored, so a feed without the "-deb"
// entry serves copies that replace themselves as before.
//
// The feed itself is not signed, so its version is believed only when the
// signature's trusted comment, which the release key signs, is exactly
// "lumidock " and that version.
//
// In place: a package is installed only when it is an executable this
// machine runs, which is proven by running it: started with "--version" in
// an empty environment, it must print exactly that trusted comment. The
// previous executable stays beside the new one as ".lumidock-update-…"
// until the new one has come up (see report_update_started()); when it does
// not, the previous one is put back and started in its place, with
// LUMIDOCK_UPDATE_RELAUNCH_FAILED naming the version and the reason.
//
// Installed package: the .deb is handed to PackageKit on the system bus,
// which asks for an administrator's permission, checks the dependencies and
// installs it; then the new version is started. Without PackageKit the
// check reports the update as one to install by hand.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumidock/framework/application.h"

namespace lumidock::framework {

struct UpdaterOptions {
    UpdaterSettings settings;
    // The running version (semantic version).
    std::string current_version;
    // The feed's platform key; empty: this build's (see updater_platform()).
    std::string platform;
    // The executable that is replaced; empty: the running one.
    std::filesystem::path executable;
    // The arguments the new executable is started with (without the program),
    // once this process has ended. No start at all when `relaunch` is false.
    std::vector<std::string> relaunch_args;
    bool relaunch = true;
    // Whether the running copy belongs to the system's package manager;
    // none: decided from the executable (see installed_by_package_manager).
    std::optional<bool> installed_package;
    // Where the Debian package is downloaded to before PackageKit reads it;
    // empty: a private folder in the user's cache folder.
    std::filesystem::path package_download_dir;
    // How long PackageKit may take, the administrator's answer included.
    std::chrono::seconds package_install_deadline{1800};
    // How long the new executable has to report that it came up.
    std::chrono::seconds start_window{60};
    // How long "--version" may take before the update counts as not runnable.
    std::chrono::seconds version_check_deadline{10};
    // Extra CA certificates to trust for the feed and the download instead
    // of the system's store: for tests only.
    std::string ca_file;
    // Size limits of the feed document and of the package.
    std::uint64_t max_feed_bytes = 1 << 20;
    std::uint64_t max_package_bytes = std::uint64_t{512} << 20;
    // The slowest download that is let run: below this many bytes per
    // second, averaged over the window, it fails; and it must end within
    // the window plus the announced length at that speed, or within
    // `unannounced_deadline` when no length is announced.
    std::uint64_t min_download_speed = 50 * 1024;
    std::chrono::seconds download_speed_window{60};
    std::chrono::seconds unannounced_deadline{600};
    // Called once the new executable is in place and started; ends this
    // process with code 0. Empty: end_process_now(0), which drains the log
    // first.
    std::function<void()> end_process;
};

// "linux-x86_64", "linux-aarch64", …
std::string updater_platform();

// The arguments an update restarts the program with: the start's own,
// without the program's path.
std::vector<std::string> relaunch_arguments(const std::vector<std::string>& process_args);

// True when `executable` belongs to the system: its folder is not writable
// for this user, or dpkg knows it as a file of an installed package (asked
// through the program `dpkg_query`).
bool installed_by_package_manager(const std::filesystem::path& executable,
                                  const std::string& dpkg_query = "dpkg-query");

// The "updater" object of the facility settings.
std::expected<UpdaterSettings, std::string> updater_settings_from(const Json& facility_settings);

std::unique_ptr<UpdaterBuilder> make_updater_builder(UpdaterOptions options);

// Removes the files an update leaves in `folder` (a download, the kept
// previous executable): at quit, and at start for those of an earlier run.
// Empty: the running executable's folder. Waits while an install swaps the
// executable, so that it never takes the previous one from under it.
void remove_update_leftovers(const std::filesystem::path& folder = {});

// Where the Debian package of an update is downloaded to, in a folder of its
// own: the user's cache folder (XDG_CACHE_HOME, else ~/.cache); empty when
// neither is known.
std::filesystem::path default_package_download_dir();
// Removes the download folders an update of the installed package left in
// `parent` (empty: the default one): at quit, and at start.
void remove_package_download_leftovers(const std::filesystem::path& parent = {});
inline constexpr std::string_view kPackageDownloadPrefix = "lumidock-update-";

// Why the new version did not come up, when this process is the previous
// version started again in its place (see above).
struct FailedRelaunch {
    std::string version;
    std::string error;
};
std::optional<FailedRelaunch> failed_relaunch();

// The new version that an update started tells the updater that it came
// up: call take_update_start_report() first thing at start (it keeps the
// report's descriptor from children), and report_update_started() once the
// program is up. Both do nothing in a start that no update made.
void take_update_start_report();
void report_update_started();

// For the facility itself: the leftovers' prefix, the variable of a failed
// start, and the lock an install holds while it swaps the executable and
// starts the new one.
inline constexpr std::string_view kUpdateLeftoverPrefix = ".lumidock-update-";
inline constexpr std::string_view kRelaunchFailedVariable = "LUMIDOCK_UPDATE_RELAUNCH_FAILED";
inline constexpr std::string_view kStartReportVariable = "LUMIDOCK_UPDATE_STARTED_FD";
std::mutex& update_install_mutex();

// --- parts, exposed for their tests ----------------------------------------

// The seconds a download may take in all: the window plus the announced
// length at the floor speed, or `unannounced` without a length.
std::chrono::seconds download_deadline(std::optional<std::uint64_t> announced_bytes, std::uint64_t min_speed,
                                       std::chrono::seconds window,
                                       std::chrono::seconds unannounced = std::chrono::seconds(600));

// The floor speed as an average over the last `window`: fed the bytes
// received so far at each moment, it answers false once a whole window
// has passed at less than `min_speed` bytes per second on average.
class FloorSpeed {
public:
    FloorSpeed(std::uint64_t min_speed, std::chrono::steady_clock::duration window,
               std::chrono::steady_clock::time_point start);
    bool held(std::chrono::steady_clock::time_point now, std::uint64_t received);

private:
    std::uint64_t min_speed_;
    std::chrono::steady_clock::duration window_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
};

// Fails unless `file` starts with the ELF header of a program this machine
// runs.
Status check_runnable_here(const std::filesystem::path& file);

// Runs `file --version` in an empty environment (PATH=/usr/bin:/bin, HOME a
// fresh folder, no display, standard input /dev/null) and fails unless it
// ends with 0 within `deadline` having printed exactly `expected_line`.
Status check_answers_version(const std::filesystem::path& file, const std::string& expected_line,
                             std::chrono::seconds deadline);

// -1, 0, 1 by semantic-version precedence; an error for a text that is no
// semantic version.
std::expected<int, std::string> compare_versions(std::string_view a, std::string_view b);

struct MinisignPublicKey {
    std::uint8_t key_id[8];
    std::uint8_t key[32];
};
// From the Base64 of a public-key file (the "pubkey" setting) or from the
// key line of such a file.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

// Checks a file against the text of its .minisig file: key id, the
// signature ("Ed": over the file, "ED": over its BLAKE2b-512), and the global
// signature over signature and trusted comment.
Status verify_minisign_file(const std::filesystem::path& file, std::string_view signature_file_text,
                            const MinisignPublicKey& key);

// The trusted comment of a .minisig file, once its key id and its global
// signature check out (the file it signs is not needed for that).
std::expected<std::string, std::string> minisign_trusted_comment(std::string_view signature_file_text,
                                                                 const MinisignPublicKey& key);

}  // namespace lumidock::framework
