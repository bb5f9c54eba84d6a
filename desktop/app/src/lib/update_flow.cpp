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
    // O_TRUNC drops the old content, so a shorter text leaves no tail of a longer one. O_CLOEXEC
    // keeps the descriptor out of programs this process starts.
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::size_t done = 0;
    // write may take only part of the data. If it takes 4 bytes of "1.10.2", done becomes 4 and
    // the next round writes the remaining 2.
    while (done < version.size()) {
        const ssize_t n = ::write(fd, version.data() + done, version.size() - done);
        // A signal interrupted the call before anything was written, so the same piece is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(error)));
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so an error here counts as a failure
    // of the whole write.
    if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

using Cause = framework::InstallFailure::Cause;

// The names the reasons are kept under in the file.
constexpr std::pair<FailureReason, std::string_view> kReasonNames[] = {
    {FailureReason::NotRunnable, "not-runnable"},
    {FailureReason::DidNotStart, "did-not-start"},
    {FailureReason::MissingDependencies, "missing-dependencies"},
    {FailureReason::PackageRefused, "package-refused"},
};

// Unknown has no row in the table and is written as "unknown". failed_update finds no match for
// that name and keeps its default, so this reason survives the round trip too.
std::string_view reason_name(FailureReason reason) {
    for (const auto& [r, name] : kReasonNames)
        if (r == reason) return name;
    return "unknown";
}

// What happened, for the log lines.
std::string_view cause_log_text(Cause cause) {
    // These words go to the log only; the dialog takes its texts from cause_text_key in the chosen
    // language.
    switch (cause) {
        case Cause::Download: return "the package could not be downloaded or verified";
        case Cause::NotRunnable: return "the new version does not run on this machine";
        case Cause::MissingDependencies: return "the installer refused the package: unmet dependencies";
        case Cause::PackageRefused: return "the installer refused the package";
        case Cause::Declined: return "the administrator's permission was not given";
        case Cause::InstallerAbsent: return "the installer is not available";
        case Cause::InstallerStopped: return "the installer stopped during the installation";
        case Cause::InstallerTimedOut: return "the installer did not finish in time";
        case Cause::InstallerFailed: return "the installer failed";
        case Cause::NotInstalled: return "the installer reported success, but nothing was installed";
        case Cause::Local: return "the update could not be put in place";
    }
    return "unknown";
}

std::string_view reason_log_text(FailureReason reason) {
    switch (reason) {
        case FailureReason::NotRunnable: return "the new version does not run on this machine";
        case FailureReason::DidNotStart: return "the new version did not come up";
        case FailureReason::MissingDependencies: return "the installer refused the package: unmet dependencies";
        case FailureReason::PackageRefused: return "the installer refused the package";
        case FailureReason::Unknown: break;
    }
    return "not recorded";
}

void remember_failed_version(const fs::path& data_dir, const FailedUpdate& failed) {
    // For example "2.1.0", "package-refused" and the error, each starting on a new line. The error
    // has to come last because it may contain line ends itself: failed_update takes everything
    // after the second one as the error.
    const std::string content =
        failed.version + "\n" + std::string(reason_name(failed.reason)) + "\n" + failed.error;
    // The result is kept and looked at after the main log line, so the failure is logged even when
    // the file could not be written.
    auto written = write_marker(data_dir / kFailedUpdateName, content);
    // Logged once, here: later automatic checks pass over this version quietly.
    log::warn("update failed; this version is not tried again until another one is offered",
              {{"version", log::quoted(std::string_view(failed.version))},
               {"reason", log::quoted(reason_log_text(failed.reason))},
               {"error", log::quoted(std::string_view(failed.error))}});
    if (!written) log::warn("could not remember the failed update", {{"error", written.error()}});
}

}  // namespace

std::optional<FailureReason> remembered_reason(Cause cause) {
    // A reason makes the automatic checks pass over the version; none leaves it to be tried again
    // at the next check.
    switch (cause) {
        case Cause::NotRunnable: return FailureReason::NotRunnable;
        case Cause::MissingDependencies: return FailureReason::MissingDependencies;
        case Cause::PackageRefused: return FailureReason::PackageRefused;
        // A person's answer, a passing fault of the installer or of this
        // machine, a download: the next check may well succeed.
        case Cause::Download:
        case Cause::Declined:
        case Cause::InstallerAbsent:
        case Cause::InstallerStopped:
        case Cause::InstallerTimedOut:
        case Cause::InstallerFailed:
        case Cause::NotInstalled:
        case Cause::Local: break;
    }
    return std::nullopt;
}

std::optional<FailedUpdate> failed_update(const fs::path& data_dir) {
    std::ifstream in(data_dir / kFailedUpdateName, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FailedUpdate failed;
    const auto version_end = content.find('\n');
    // Without a line end version_end is npos, and substr then takes the whole content as the
    // version.
    failed.version = content.substr(0, version_end);
    // An empty file or an empty first line counts as nothing remembered.
    if (failed.version.empty()) return std::nullopt;
    // A file of the version alone was written before the reason was kept.
    if (version_end != std::string::npos) {
        const auto rest = content.substr(version_end + 1);
        const auto reason_end = rest.find('\n');
        // A file that ends after the reason, such as "2.1.0" and "did-not-start", is accepted as
        // well: the name is the whole rest and the error stays empty. A name that is not in the
        // table leaves the reason Unknown.
        const auto name = rest.substr(0, reason_end);
        for (const auto& [reason, reason_text] : kReasonNames)
            if (name == reason_text) failed.reason = reason;
        if (reason_end != std::string::npos) failed.error = rest.substr(reason_end + 1);
    }
    return failed;
}

std::optional<std::string> failed_update_version(const fs::path& data_dir) {
    if (auto failed = failed_update(data_dir)) return failed->version;
    return std::nullopt;
}

std::optional<std::string> update_endpoint_override() {
    const char* value = std::getenv("MERVANTO_UPDATE_ENDPOINT");
    if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// Goes through building the updater, asking the feed, judging the offer and installing, and
// returns at the first step that settles the outcome. Errors before the install carry text only;
// those of the install also carry a cause and the version tried.
UpdateOutcome run_update_blocking(framework::Application& application, const fs::path& data_dir,
                                  const std::optional<std::string>& endpoint_override, CheckOrigin origin,
                                  const std::function<void()>& before_end) {
    auto failure = [](std::string text) { return std::unexpected(UpdateError(std::move(text))); };
    auto builder = application.updater_builder();
    if (!builder) return failure("the updater is not available");
    if (endpoint_override) {
        // Checked apart from set_endpoints so that the error names the environment variable the
        // bad address came from.
        if (auto parsed = framework::check_absolute_url(*endpoint_override); !parsed)
            return failure("MERVANTO_UPDATE_ENDPOINT: " + parsed.error());
        if (auto set = builder->set_endpoints({*endpoint_override}); !set) return failure(set.error());
    }
    auto updater = builder->build();
    if (!updater) return failure(updater.error());
    auto found = (*updater)->check();
    if (!found) return failure(found.error());
    // The check itself worked, but the feed has nothing newer: a success holding an empty
    // optional, not an error.
    if (!*found) return std::optional<UpdateFound>();
    const auto& update = **found;
    // The quoted form is for log lines only; results, the marker and the failure file get
    // update.version as it is.
    const auto version = log::quoted(std::string_view(update.version));

    // A version that failed here itself waits for the feed to offer another
    // one: trying it again by itself would only repeat the failure (and, for
    // one that did not come up, the restart). Asked from the tray, it is
    // tried: the user may have mended the cause.
    auto failed_before = failed_update(data_dir);
    // With 2.1.0 remembered and 2.2.0 offered, the record is dropped for this run and 2.2.0 is
    // treated like any new version. The file itself stays as it is.
    if (failed_before && failed_before->version != update.version) failed_before.reset();
    if (failed_before && origin == CheckOrigin::Automatic) {
        log::debug("update skipped: this version failed before", {{"version", version}});
        return UpdateFound{UpdateFound::Kind::FailedBefore, update.version};
    }
    if (failed_before)
        log::info("update failed here before; trying it again as asked from the tray",
                  {{"version", version}, {"reason", log::quoted(reason_log_text(failed_before->reason))}});
    // Decided before anything is downloaded or written, so such a version leaves no marker and no
    // record of failure.
    if (update.install_path == framework::InstallPath::ByHand) {
        log::info("update available; install it with the system's package manager",
                  {{"current", kVersion}, {"new", log::quoted(std::string_view(update.version))}});
        return UpdateFound{UpdateFound::Kind::InstallByHand, update.version};
    }

    // The feed's texts are quoted: a line end in them cannot forge a line.
    log::info("update available, downloading", {{"current", kVersion}, {"new", version}});
    const auto marker = data_dir / kUpdateMarkerName;
    // The marker is written only when the installation is really made: a
    // download that is stopped (Quit) or fails must not keep the next
    // start windowless.
    auto installed = (*updater)->download_and_install(
        update, [](std::size_t, std::optional<std::uint64_t>) {},
        [] { log::info("update downloaded, handing over to the installer"); },
        [&marker, &update] {
            // A marker that cannot be written does not stop the installation; the next start is
            // then merely not recognised as following an update.
            if (auto written = write_marker(marker, update.version); !written)
                log::warn("could not write update-relaunch marker", {{"error", written.error()}});
        },
        // The last word of this process: it ends right after.
        [&version, &before_end] {
            // The program is stopped before the last line is logged, and the caller may pass an
            // empty function when there is nothing to stop.
            if (before_end) before_end();
            log::info("update installed", {{"version", version}});
        });
    if (!installed) {
        std::error_code ignored;
        // The install may have failed after the marker was written, and a marker left behind would
        // make the next ordinary start count as one after an update. Removing one that does not
        // exist is no error, and other errors are ignored.
        fs::remove(marker, ignored);
        const auto& cause = installed.error().cause;
        // Only faults of the version itself are written to the file; after the others the next
        // automatic check offers it to the installer again.
        if (auto reason = remembered_reason(cause)) {
            remember_failed_version(data_dir, {update.version, *reason, installed.error().error});
        } else {
            log::warn("update not installed; the next check tries again",
                      {{"version", version},
                       {"reason", log::quoted(cause_log_text(cause))},
                       {"error", log::quoted(std::string_view(installed.error().error))}});
        }
        // failed_before was read before this attempt, so it still holds the earlier reason
        // although the file may just have been overwritten with the new one.
        return std::unexpected(UpdateError(installed.error(), update.version, std::move(failed_before)));
    }
    return UpdateFound{UpdateFound::Kind::Installing, update.version};
}

void clean_up_after_update(const fs::path& data_dir, const fs::path& program_folder) {
    if (auto failed = framework::failed_relaunch()) {
        log::error("the new version could not start; the previous version was put back",
                   {{"version", log::quoted(std::string_view(failed->version))},
                    {"error", log::quoted(std::string_view(failed->error))}});
        // Without this record the automatic checks would install the same version again, and it
        // would fail to start again.
        remember_failed_version(data_dir, {failed->version, FailureReason::DidNotStart, failed->error});
    }
    // Comes after the failure has been read and remembered, and runs whether or not there was one.
    framework::remove_update_leftovers(program_folder);
    framework::remove_package_download_leftovers();
}

// The same removal as at the start, but without looking for a failed relaunch.
void clean_up_update_at_quit(const fs::path& program_folder) {
    framework::remove_update_leftovers(program_folder);
    framework::remove_package_download_leftovers();
}

bool recent_update_relaunch(const fs::path& data_dir, fs::file_time_type now) {
    const auto marker = data_dir / kUpdateMarkerName;
    std::error_code error;
    // The overload with an error code does not throw; a missing marker, the usual case, ends up in
    // the return below.
    const auto written = fs::last_write_time(marker, error);
    if (error) return false;
    // Removed before its age is judged, so one marker counts for one start at most. A failed
    // removal does not change the answer.
    fs::remove(marker, error);
    // A marker from the future, for instance after the clock was set back, does not count as
    // recent.
    if (written > now) return false;
    // The cast cuts off fractions: an age of 599.9 s counts as 599 and is recent, while 600 s is
    // not.
    return std::chrono::duration_cast<std::chrono::seconds>(now - written).count() < 600;
}

}  // namespace lumidock::shell
