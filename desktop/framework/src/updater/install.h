#pragma once

// The two ways to install an update behind the one Updater: in place
// (in_place.cpp) and through the system's package installer
// (package_install.cpp).

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lumidock/framework/updater.h"
#include "updater/download.h"

namespace lumidock::framework {

// One install: the checked update, the program it replaces, and the
// caller's callbacks (see Updater::download_and_install).
struct InstallRun {
    const UpdaterOptions& options;
    const MinisignPublicKey& key;
    const AvailableUpdate& update;
    std::filesystem::path exe;
    const ChunkCallback& on_chunk;
    const std::function<void()>& on_downloaded;
    const std::function<void()>& on_handover;
    const std::function<void()>& on_installed;
};

// Check, swap, watch, put back.
InstallStatus install_in_place(const InstallRun& run);

// Download, hand over, confirm.
InstallStatus install_package(const InstallRun& run);

// Starts `exe` with `args` once this process has ended and watches it come
// up; when it does not, moves `previous` back over it and starts that
// (nothing to put back when `previous` is empty).
Status start_after_exit(const std::filesystem::path& exe, const std::filesystem::path& previous,
                        const std::vector<std::string>& args, const std::string& version,
                        std::chrono::seconds start_window);

// Ends this process once the new version is in place and started.
void end_process(const UpdaterOptions& options);

inline InstallStatus install_failure(InstallFailure::Cause cause, std::string error) {
    return std::unexpected(InstallFailure{cause, std::move(error)});
}

}  // namespace lumidock::framework
