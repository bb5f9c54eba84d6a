// The install through the system's package installer, top to bottom:
// download the verified Debian package, hand it over to PackageKit, and
// confirm from the program in place that the new version is installed.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "updater/install.h"
#include "updater/packagekit.h"

namespace lumidock::framework {

using Cause = InstallFailure::Cause;

InstallStatus install_package(const InstallRun& run) {
    const auto& update = run.update;
    const auto& exe = run.exe;

    // Download. A folder of this user's own (mode 0700) that the installer,
    // which runs as root, reads from; removed with everything in it.
    auto folder = PrivateFolder::create(run.options.package_download_dir);
    if (!folder) return install_failure(Cause::Local, folder.error());
    // The installer tells a Debian package by its name's ending.
    auto package = TempPackage::create(folder->path(), ".deb");
    if (!package) return install_failure(Cause::Local, package.error());
    if (auto ok = download_verified(run.options, run.key, update, *package, run.on_chunk); !ok)
        return install_failure(Cause::Download, ok.error());
    if (::fchmod(package->fd(), 0644) != 0 || ::fsync(package->fd()) != 0)
        return install_failure(Cause::Local, "writing the update failed: " + system_error_text(errno));
    if (auto closed = package->close(); !closed) return install_failure(Cause::Local, closed.error());
    if (run.on_downloaded) run.on_downloaded();

    // Hand over: PackageKit asks for the administrator's permission, checks
    // the dependencies and installs.
    struct stat before {};
    const bool known_before = ::stat(exe.c_str(), &before) == 0;
    if (auto installed = install_with_packagekit(package->path(), run.options.package_install_deadline); !installed)
        return install_failure(installed.error().cause,
                               "the system's package installer did not install the update: " + installed.error().error);

    // Confirm. PackageKit can report success when its backend did not run
    // the installation (without logind, for one): only the program now in
    // place says which version is installed. dpkg puts a program in place
    // as a new file: when the file is still the one from before, nothing
    // was installed; when it is new and does not answer, the new version
    // does not run here.
    if (auto answers = check_answers_version(exe, "lumidock " + update.version, run.options.version_check_deadline);
        !answers) {
        struct stat after {};
        const bool unchanged = known_before && ::stat(exe.c_str(), &after) == 0 && after.st_dev == before.st_dev &&
                               after.st_ino == before.st_ino && after.st_size == before.st_size &&
                               after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                               after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
        return install_failure(unchanged ? Cause::NotInstalled : Cause::NotRunnable,
                               "the system's package installer reported success, but " + exe.string() +
                                   " is not version " + update.version + ": " + answers.error());
    }
    if (run.on_handover) run.on_handover();
    // The process ends below without unwinding: the package goes now.
    folder->remove();
    // The package manager replaced the program: there is no previous one to
    // put back when the new one does not come up.
    if (run.options.relaunch) {
        if (auto started = start_after_exit(exe, {}, run.options.relaunch_args, update.version, run.options.start_window);
            !started)
            return install_failure(Cause::Local, started.error());
    }
    if (run.on_installed) run.on_installed();
    end_process(run.options);
    return {};
}

}  // namespace lumidock::framework
