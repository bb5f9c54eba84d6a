// The update flow's parts that need no application state: one update run
// over the framework's updater, the dialog texts' choice, the marker.

#include "lib/update.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

}  // namespace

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
    if (!*found) return std::optional<std::string>();
    const auto& update = **found;

    // The feed's texts are quoted: a line end in them cannot forge a line.
    log::info("update available, downloading",
              {{"current", kVersion}, {"new", log::quoted(std::string_view(update.version))}});
    const auto marker = data_dir / kUpdateMarkerName;
    if (auto written = write_marker(marker, update.version); !written)
        log::warn("could not write update-relaunch marker", {{"error", written.error()}});
    auto installed = (*updater)->download_and_install(
        update, [](std::size_t, std::optional<std::uint64_t>) {},
        [] { log::info("update downloaded, handing over to the installer"); });
    if (!installed) {
        std::error_code ignored;
        fs::remove(marker, ignored);
        return std::unexpected(installed.error());
    }
    return std::optional<std::string>(update.version);
}

void clean_up_after_update(const fs::path& program_folder) {
    if (auto error = framework::failed_relaunch_error())
        log::error("the new version could not start; the previous version was put back",
                   {{"error", log::quoted(std::string_view(*error))}});
    framework::remove_update_leftovers(program_folder);
}

void clean_up_update_at_quit(const fs::path& program_folder) { framework::remove_update_leftovers(program_folder); }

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
