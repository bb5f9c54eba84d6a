// The update flow's parts that need no application state: one update run
// over the framework's updater, the dialog texts' choice, the marker.

#include "lib/update.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/log.h"
#include "base/text.h"
#include "lib/product.h"
#include "lumidock/framework/updater.h"

namespace lumidock::shell {

namespace fs = std::filesystem;

namespace {

// Created or replaced; the error text when that fails.
std::expected<void, std::string> write_marker(const fs::path& marker, const std::string& version) {
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::size_t done = 0;
    while (done < version.size()) {
        const ssize_t n = ::write(fd, version.data() + done, version.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(error)));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

std::expected<void, std::string> remember_failed_version(const fs::path& data_dir, const std::string& version,
                                                        const std::string& error) {
    auto written = write_marker(data_dir / kFailedUpdateName, version);
    // Logged once, here: later checks pass over this version quietly.
    log::warn("update failed; this version is not tried again until another one is offered",
              {{"version", log::quoted(std::string_view(version))}, {"error", log::quoted(std::string_view(error))}});
    if (!written) log::warn("could not remember the failed update", {{"error", written.error()}});
    return written;
}

}  // namespace

std::optional<std::string> failed_update_version(const fs::path& data_dir) {
    std::ifstream in(data_dir / kFailedUpdateName, std::ios::binary);
    if (!in) return std::nullopt;
    std::string version((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (version.empty()) return std::nullopt;
    return version;
}

std::optional<std::string> update_endpoint_override() {
    const char* value = std::getenv("MERVANTO_UPDATE_ENDPOINT");
    if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

UpdateOutcome run_update_blocking(framework::Application& application, const fs::path& data_dir,
                                  const std::optional<std::string>& endpoint_override) {
    auto builder = application.updater_builder();
    if (!builder) return std::unexpected(std::string("the updater is not available"));
    if (endpoint_override) {
        if (auto parsed = framework::check_absolute_url(*endpoint_override); !parsed)
            return std::unexpected("MERVANTO_UPDATE_ENDPOINT: " + parsed.error());
        if (auto set = builder->set_endpoints({*endpoint_override}); !set) return std::unexpected(set.error());
    }
    auto updater = builder->build();
    if (!updater) return std::unexpected(updater.error());
    auto found = (*updater)->check();
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<UpdateFound>();
    const auto& update = **found;

    // A version that failed here waits for the feed to offer another one:
    // trying it again would only repeat the failure (and, for one that did
    // not come up, the restart).
    if (failed_update_version(data_dir) == update.version) {
        log::debug("update skipped: this version failed before", {{"version", log::quoted(std::string_view(update.version))}});
        return UpdateFound{UpdateFound::Kind::FailedBefore, update.version};
    }
    if (update.install_path == framework::InstallPath::ByHand) {
        log::info("update available; install it with the system's package manager",
                  {{"current", kVersion}, {"new", log::quoted(std::string_view(update.version))}});
        return UpdateFound{UpdateFound::Kind::InstallByHand, update.version};
    }

    // The feed's texts are quoted: a line end in them cannot forge a line.
    log::info("update available, downloading",
              {{"current", kVersion}, {"new", log::quoted(std::string_view(update.version))}});
    const auto marker = data_dir / kUpdateMarkerName;
    bool downloaded = false;
    // The marker is written only when the installation is really made: a
    // download that is stopped (Quit) or fails must not keep the next
    // start windowless.
    auto installed = (*updater)->download_and_install(
        update, [](std::size_t, std::optional<std::uint64_t>) {},
        [&downloaded] {
            downloaded = true;
            log::info("update downloaded, handing over to the installer");
        },
        [&marker, &update] {
            if (auto written = write_marker(marker, update.version); !written)
                log::warn("could not write update-relaunch marker", {{"error", written.error()}});
        });
    if (!installed) {
        std::error_code ignored;
        fs::remove(marker, ignored);
        // A complete, verified package that did not install fails the same
        // way next time; a download that failed may well succeed.
        if (downloaded) remember_failed_version(data_dir, update.version, installed.error());
        return std::unexpected(installed.error());
    }
    return UpdateFound{UpdateFound::Kind::Installing, update.version};
}

void clean_up_after_update(const fs::path& data_dir, const fs::path& program_folder) {
    if (auto failed = framework::failed_relaunch()) {
        log::error("the new version could not start; the previous version was put back",
                   {{"version", log::quoted(std::string_view(failed->version))},
                    {"error", log::quoted(std::string_view(failed->error))}});
        remember_failed_version(data_dir, failed->version, failed->error);
    }
    framework::remove_update_leftovers(program_folder);
    framework::remove_package_download_leftovers();
}

void clean_up_update_at_quit(const fs::path& program_folder) {
    framework::remove_update_leftovers(program_folder);
    framework::remove_package_download_leftovers();
}

bool recent_update_relaunch(const fs::path& data_dir, fs::file_time_type now) {
    const auto marker = data_dir / kUpdateMarkerName;
    std::error_code error;
    const auto written = fs::last_write_time(marker, error);
    if (error) return false;
    fs::remove(marker, error);
    if (written > now) return false;
    return std::chrono::duration_cast<std::chrono::seconds>(now - written).count() < 600;
}

}  // namespace lumidock::shell
