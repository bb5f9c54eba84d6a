// The updater behind the one Updater interface: the feed check, then one of
// the two ways to install (in place, or through the system's package
// installer), each in a file of its own.

#include <fmt/format.h>

#include "lumidock/framework/process_end.h"
#include "lumidock/framework/updater.h"
#include "updater/feed.h"
#include "updater/install.h"
#include "updater/packagekit.h"

namespace lumidock::framework {

// Asks the configured feeds for an update and installs it in the way that suits the running copy.
// A builder collects the options, refuses settings it cannot use and hands out the updater.
// check() goes through the feeds in order, and the update it returns goes back into
// download_and_install(), which looks at the installation again before it picks one of the two
// install functions. Both steps share the options and the parsed key that the updater was built
// with. The same options may carry a hook that takes the place of the real process end; if that
// hook returns, end_process returns too.
void end_process(const UpdaterOptions& options) {
    if (options.end_process) {
        options.end_process();
        return;
    }
    // "update installed" and the lines before it reach the log file first.
    end_process_now(0);
}

namespace {

class CurlUpdater final : public Updater {
public:
    CurlUpdater(UpdaterOptions options, MinisignPublicKey key) : options_(std::move(options)), key_(key) {}

    std::expected<std::optional<AvailableUpdate>, std::string> check() override {
        // Returned as it stands when the endpoint list is empty; otherwise each failing feed
        // overwrites it.
        std::string last_error = "no update feed address";
        // Passed as a function, so the executable and the package state are looked up only when
        // the feed check calls it.
        const InstallPathOf path = [this]() -> std::expected<InstallPath, std::string> {
            auto exe = executable();
            if (!exe) return std::unexpected(exe.error());
            return install_path_for(*exe);
        };
        for (const auto& endpoint : options_.settings.endpoints) {
            auto result = check_feed(options_, key_, endpoint, path);
            // A success ends the search even when it holds no update, so later endpoints stand in
            // for failing ones only. If the first feed fails and the second reports nothing new,
            // the caller gets the empty optional and the first error is dropped.
            if (result) return result;
            last_error = result.error();
        }
        return std::unexpected(last_error);
    }

    // The refusals all come before the run is built, and the callbacks are only passed on, so a
    // refused update triggers none of them from here.
    InstallStatus download_and_install(const AvailableUpdate& update, ChunkCallback on_chunk,
                                       std::function<void()> on_downloaded, std::function<void()> on_handover,
                                       std::function<void()> on_installed) override {
        using Cause = InstallFailure::Cause;
        if (auto ok = check_https_url(update.download_url); !ok) return install_failure(Cause::Download, ok.error());
        if (update.install_path == InstallPath::ByHand)
            return install_failure(
                Cause::InstallerAbsent,
                fmt::format("Lumidock {} is available; install it with the system's package manager", update.version));
        auto exe = executable();
        if (!exe) return install_failure(Cause::Local, exe.error());
        // The copy is checked again: the check and the install may lie apart.
        const InstallPath now = install_path_for(*exe);
        // Tested before the general mismatch below, which would report a vanished PackageKit as a
        // local failure instead of an absent installer.
        if (update.install_path == InstallPath::SystemPackage && now == InstallPath::ByHand)
            return install_failure(Cause::InstallerAbsent,
                                   "the system's package installer (PackageKit) is no longer on the system bus");
        // Catches, for example, an update found for replacing the executable when the copy now
        // counts as packaged.
        if (update.install_path != now)
            return install_failure(Cause::Local, "the update was found for another kind of installation");
        const InstallRun run{options_, key_, update, *exe, on_chunk, on_downloaded, on_handover, on_installed};
        if (update.install_path == InstallPath::SystemPackage) return install_package(run);
        return install_in_place(run);
    }

private:
    // A path set in the options wins. Otherwise Linux's own link to the running program is read,
    // so neither argv[0] nor PATH plays a part.
    std::expected<std::filesystem::path, std::string> executable() const {
        if (!options_.executable.empty()) return options_.executable;
        std::error_code error;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) return std::unexpected("the path of the running program is unknown: " + error.message());
        return exe;
    }

    // An installed_package that is set decides even when it holds false; the probe runs only when
    // it is unset. PackageKit is asked about for packaged copies alone.
    InstallPath install_path_for(const std::filesystem::path& exe) const {
        const bool packaged = options_.installed_package ? *options_.installed_package : installed_by_package_manager(exe);
        if (!packaged) return InstallPath::ReplaceExecutable;
        return packagekit_available() ? InstallPath::SystemPackage : InstallPath::ByHand;
    }

    UpdaterOptions options_;
    MinisignPublicKey key_;
};

class CurlUpdaterBuilder final : public UpdaterBuilder {
public:
    explicit CurlUpdaterBuilder(UpdaterOptions options) : options_(std::move(options)) {}

    // All or nothing: one refused address leaves the earlier endpoints in place, because the list
    // is moved in after the whole loop has passed.
    Status set_endpoints(std::vector<std::string> endpoints) override {
        if (endpoints.empty()) return std::unexpected(std::string("no update feed address"));
        for (const auto& url : endpoints)
            if (auto ok = check_https_url(url); !ok) return ok;
        options_.settings.endpoints = std::move(endpoints);
        return {};
    }

    // The updater gets a copy of the options, so the builder keeps its own and can build again.
    std::expected<std::unique_ptr<Updater>, std::string> build() override {
        if (options_.settings.endpoints.empty()) return std::unexpected(std::string("no update feed address"));
        auto key = parse_minisign_public_key(options_.settings.pubkey);
        if (!key) return std::unexpected("the updater's public key: " + key.error());
        // Compared with itself only to see whether it parses: "1.2.3" gives 0 and passes, "1.2"
        // gives the error reported here.
        if (auto version = compare_versions(options_.current_version, options_.current_version); !version)
            return std::unexpected("the running version: " + version.error());
        return std::make_unique<CurlUpdater>(options_, *key);
    }

private:
    UpdaterOptions options_;
};

}  // namespace

// Settled by the build target, not the machine: a 32-bit x86 build on a 64-bit system still
// answers linux-i686.
std::string updater_platform() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__arm__)
    return "linux-armv7";
#else
    return "linux-unknown";
#endif
}

// Only a missing "updater" entry is an error. Endpoints or a key that are absent or of the wrong
// type stay empty, and build() refuses an empty endpoint list later.
std::expected<UpdaterSettings, std::string> updater_settings_from(const Json& facility_settings) {
    if (!facility_settings.is_object() || !facility_settings.contains("updater"))
        return std::unexpected(std::string("no updater settings"));
    const auto& updater = facility_settings["updater"];
    UpdaterSettings settings;
    if (updater.contains("endpoints") && updater["endpoints"].is_array())
        for (const auto& url : updater["endpoints"])
            if (url.is_string()) settings.endpoints.push_back(url.get<std::string>());
    if (updater.contains("pubkey") && updater["pubkey"].is_string()) settings.pubkey = updater["pubkey"].get<std::string>();
    return settings;
}

std::unique_ptr<UpdaterBuilder> make_updater_builder(UpdaterOptions options) {
    return std::make_unique<CurlUpdaterBuilder>(std::move(options));
}

}  // namespace lumidock::framework
