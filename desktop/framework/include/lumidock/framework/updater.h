#pragma once

// The updater facility: the feed check over HTTPS, the streamed download
// beside the executable, the minisign signature check and the install by
// rename. Plain C++; the GTK application hands one of these builders out
// through Application::updater_builder().
//
// The feed is one JSON document:
//
//   {
//     "version": "0.2.24",
//     "platforms": {
//       "linux-x86_64": {
//         "url": "https://example.org/…/lumidock-0.2.24-linux-x86_64",
//         "signature": "<base64 of the .minisig file>"
//       }
//     }
//   }
//
// "version" is a semantic version; a feed whose version is not newer than
// the running one offers nothing. The package at "url" is the new executable
// itself; "signature" is the standard Base64 of the whole minisign signature
// file of that package (as "pubkey" is of the public-key file). Other keys
// are ignored.
//
// The feed itself is not signed, so its version is believed only when the
// signature's trusted comment, which the release key signs, is exactly
// "lumidock " and that version. A package is installed only when it is an
// executable this machine runs (ELF of this class, byte order and
// architecture). The previous executable stays beside the new one as
// ".lumidock-update-…" until the new one has started; when the start fails,
// the previous one is put back and started in its place, with
// LUMIDOCK_UPDATE_RELAUNCH_FAILED naming the error.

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
    // Extra CA certificates to trust for the feed and the download instead
    // of the system's store: for tests only.
    std::string ca_file;
    // Size limits of the feed document and of the package.
    std::uint64_t max_feed_bytes = 1 << 20;
    std::uint64_t max_package_bytes = std::uint64_t{512} << 20;
    // The slowest download that is let run: below this many bytes per
    // second, averaged over the window, it fails; and it must end within
    // the window plus the announced length at that speed.
    std::uint64_t min_download_speed = 50 * 1024;
    std::chrono::seconds download_speed_window{60};
    // Called once the new executable is in place and started; ends this
    // process with code 0. Empty: flush the log and _exit(0).
    std::function<void()> end_process;
};

// "linux-x86_64", "linux-aarch64", …
std::string updater_platform();

// The "updater" object of the facility settings.
std::expected<UpdaterSettings, std::string> updater_settings_from(const Json& facility_settings);

std::unique_ptr<UpdaterBuilder> make_updater_builder(UpdaterOptions options);

// Removes the files an update leaves in `folder` (a download, the kept
// previous executable): at quit, and at start for those of an earlier run.
// Empty: the running executable's folder. Waits while an install swaps the
// executable, so that it never takes the previous one from under it.
void remove_update_leftovers(const std::filesystem::path& folder = {});

// The error that kept the new version from starting, when this process is
// the previous version started again in its place (see above).
std::optional<std::string> failed_relaunch_error();

// For the facility itself: the leftovers' prefix, the variable of a failed
// start, and the lock an install holds while it swaps the executable and
// starts the new one.
inline constexpr std::string_view kUpdateLeftoverPrefix = ".lumidock-update-";
inline constexpr std::string_view kRelaunchFailedVariable = "LUMIDOCK_UPDATE_RELAUNCH_FAILED";
std::mutex& update_install_mutex();

// --- parts, exposed for their tests ----------------------------------------

// The seconds a download of `announced_bytes` may take in all.
std::chrono::seconds download_deadline(std::uint64_t announced_bytes, std::uint64_t min_speed,
                                       std::chrono::seconds window);

// Fails unless `file` starts with the ELF header of a program this machine
// runs.
Status check_runnable_here(const std::filesystem::path& file);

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
