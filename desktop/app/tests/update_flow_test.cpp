#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "level_log.h"
#include "lib/product.h"
#include "lib/update.h"
#include "temp_folder.h"
#include "testing/fake_application.h"

namespace lumidock::shell {
namespace {

namespace fs = std::filesystem;
using framework::AvailableUpdate;
using framework::InstallFailure;
using framework::InstallStatus;
using framework::Status;
using Cause = InstallFailure::Cause;

InstallStatus install_failed(Cause cause, std::string error) {
    return std::unexpected(InstallFailure{cause, std::move(error)});
}
using framework::testing::FakeApplication;
using lumidock::testing::TempFolder;

// An updater whose every step answers what the test set, and that records
// what it was asked.
struct Script {
    std::optional<std::string> set_endpoints_error;
    std::optional<std::string> build_error;
    std::expected<std::optional<AvailableUpdate>, std::string> check = std::optional<AvailableUpdate>();
    InstallStatus install;
    bool download_fails = false;  // no "downloaded" before the install's answer
    bool handover = true;         // the installation is made before the answer
    fs::path marker;              // looked at at the handover


    std::vector<std::vector<std::string>> endpoints_set;
    int checks = 0;
    int installs = 0;
    std::optional<std::string> marker_at_install;
    bool marker_before_handover = false;
};

class ScriptedUpdater : public framework::Updater {
public:
    explicit ScriptedUpdater(Script& script) : script_(script) {}
    std::expected<std::optional<AvailableUpdate>, std::string> check() override {
        ++script_.checks;
        return script_.check;
    }
    InstallStatus download_and_install(const AvailableUpdate&,
                                       std::function<void(std::size_t, std::optional<std::uint64_t>)>,
                                       std::function<void()> on_downloaded, std::function<void()> on_handover,
                                       std::function<void()> on_installed) override {
        ++script_.installs;
        script_.marker_before_handover = fs::exists(script_.marker);
        if (!script_.download_fails) on_downloaded();
        if (script_.handover) {
            on_handover();
            std::ifstream in(script_.marker);
            if (in) {
                std::stringstream text;
                text << in.rdbuf();
                script_.marker_at_install = text.str();
            }
            if (script_.install) on_installed();
        }
        return script_.install;
    }

private:
    Script& script_;
};

class ScriptedBuilder : public framework::UpdaterBuilder {
public:
    explicit ScriptedBuilder(Script& script) : script_(script) {}
    Status set_endpoints(std::vector<std::string> endpoints) override {
        script_.endpoints_set.push_back(endpoints);
        if (script_.set_endpoints_error) return std::unexpected(*script_.set_endpoints_error);
        return {};
    }
    std::expected<std::unique_ptr<framework::Updater>, std::string> build() override {
        if (script_.build_error) return std::unexpected(*script_.build_error);
        return std::make_unique<ScriptedUpdater>(script_);
    }

private:
    Script& script_;
};

class UpdateFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        script_.marker = marker_;
        application_.set_updater_builder([this] { return std::make_unique<ScriptedBuilder>(script_); });
    }

    UpdateOutcome run(std::optional<std::string> endpoint = std::nullopt) {
        return run_update_blocking(application_, temp_.path(), endpoint);
    }
    UpdateOutcome run_from(CheckOrigin origin) { return run_update_blocking(application_, temp_.path(), {}, origin); }
    bool logged(std::string_view text) const { return log_.str().find(text) != std::string::npos; }

    lumidock::testing::LevelLog log_;
    TempFolder temp_;
    fs::path marker_ = temp_.path() / "update-relaunch";
    Script script_;
    FakeApplication application_;
};

AvailableUpdate offered(std::string version) {
    AvailableUpdate update;
    update.version = std::move(version);
    update.current_version = "0.2.23";
    return update;
}

TEST_F(UpdateFlowTest, NothingNewerIsNothingToDo) {
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->has_value());
    EXPECT_EQ(script_.installs, 0);
    EXPECT_FALSE(fs::exists(marker_));
    EXPECT_TRUE(script_.endpoints_set.empty());
}

TEST_F(UpdateFlowTest, MarkerIsWrittenAtTheHandover) {
    script_.check = std::optional<AvailableUpdate>(offered("0.3.0"));
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, (UpdateFound{UpdateFound::Kind::Installing, "0.3.0"}));
    // Not during the download: a Quit then must not leave it behind.
    EXPECT_FALSE(script_.marker_before_handover);
    EXPECT_EQ(script_.marker_at_install, "0.3.0");
    EXPECT_TRUE(logged("info update available, downloading current=" + std::string(kVersion) + " new=\"0.3.0\""));
    EXPECT_TRUE(logged("info update downloaded, handing over to the installer"));
    // Before the process ends, which it does right after.
    EXPECT_TRUE(logged("info update installed version=\"0.3.0\""));
}

// The feed's version is outside input: a line end in it stays inside the
// quoted field instead of starting a line of its own.
TEST_F(UpdateFlowTest, FeedTextsCannotForgeLogLines) {
    script_.check = std::optional<AvailableUpdate>(offered("0.3.0\ninfo update installed version=6.6.6"));
    script_.install = install_failed(Cause::Local, "no");
    ASSERT_FALSE(run().has_value());
    EXPECT_TRUE(logged("new=\"0.3.0\\ninfo update installed version=6.6.6\""));
    EXPECT_FALSE(logged("\ninfo update installed"));
}

TEST_F(UpdateFlowTest, FailedInstallRemovesTheMarker) {
    script_.check = std::optional<AvailableUpdate>(offered("0.3.0"));
    script_.install = install_failed(Cause::Local, "cannot install the update: busy");
    auto outcome = run();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().error, "cannot install the update: busy");
    EXPECT_EQ(script_.marker_at_install, "0.3.0");
    EXPECT_FALSE(fs::exists(marker_));
}

// Whose fault a failed install is decides what happens next: a version
// that did not run here or whose package the installer refused is
// remembered (with why) and passed over by the automatic checks until
// another one is offered; a person's refusal, a passing fault of the
// installer or a download that failed is tried again at the next automatic
// check. A check from the tray always tries and says why the version
// failed before. The dialog says what happened in plain words; the
// installer's own text is in the log only.
TEST_F(UpdateFlowTest, WhatAFailedInstallLeavesBehind) {
    struct Case {
        const char* name;
        Cause cause;
        std::optional<FailureReason> remembered;
        const char* english;
        const char* german;
        const char* logged_reason;
    };
    const Case cases[] = {
        {"declined", Cause::Declined, std::nullopt,
         "The update was not installed because the administrator's permission was not given. Lumidock asks again at "
         "its next check, or choose \u201CCheck for updates\u201D.",
         "Das Update wurde nicht installiert, weil die Erlaubnis des Administrators nicht erteilt wurde. Lumidock "
         "fragt bei der n\u00E4chsten Pr\u00FCfung erneut, oder \u201ENach Updates suchen\u201C w\u00E4hlen.",
         "the administrator's permission was not given"},
        {"unmet dependencies", Cause::MissingDependencies, FailureReason::MissingDependencies,
         "The update was not installed because Lumidock 0.3.0 needs packages this system does not have. Lumidock "
         "tries it again by itself only once a newer version is offered.",
         "Das Update wurde nicht installiert, weil Lumidock 0.3.0 Pakete braucht, die dieses System nicht hat. "
         "Lumidock versucht es von selbst erst wieder, wenn eine neuere Version angeboten wird.",
         "the installer refused the package: unmet dependencies"},
        {"broken package", Cause::PackageRefused, FailureReason::PackageRefused,
         "The update was not installed because the system's package installer refused the package of Lumidock "
         "0.3.0. Lumidock tries it again by itself only once a newer version is offered.",
         "Das Update wurde nicht installiert, weil die Paketinstallation des Systems das Paket von Lumidock 0.3.0 "
         "abgelehnt hat. Lumidock versucht es von selbst erst wieder, wenn eine neuere Version angeboten wird.",
         "the installer refused the package"},
        {"does not run here", Cause::NotRunnable, FailureReason::NotRunnable,
         "The update was not installed because Lumidock 0.3.0 does not run on this system. Lumidock tries it again "
         "by itself only once a newer version is offered.",
         "Das Update wurde nicht installiert, weil Lumidock 0.3.0 auf diesem System nicht l\u00E4uft. Lumidock "
         "versucht es von selbst erst wieder, wenn eine neuere Version angeboten wird.",
         "the new version does not run on this machine"},
        {"installer absent", Cause::InstallerAbsent, std::nullopt,
         "The update was not installed because the system's package installer (PackageKit) is not available. "
         "Please install Lumidock 0.3.0 with the system's package manager.",
         "Das Update wurde nicht installiert, weil die Paketinstallation des Systems (PackageKit) nicht verf\u00FCgbar "
         "ist. Bitte Lumidock 0.3.0 \u00FCber die Paketverwaltung des Systems installieren.",
         "the installer is not available"},
        {"installer stopped", Cause::InstallerStopped, std::nullopt,
         "The update was not installed because the system's package installer stopped during the installation. "
         "Lumidock tries again at its next check, or choose \u201CCheck for updates\u201D.",
         "Das Update wurde nicht installiert, weil die Paketinstallation des Systems w\u00E4hrend der Installation "
         "beendet wurde. Lumidock versucht es bei der n\u00E4chsten Pr\u00FCfung erneut, oder \u201ENach Updates "
         "suchen\u201C w\u00E4hlen.",
         "the installer stopped during the installation"},
        {"installer timed out", Cause::InstallerTimedOut, std::nullopt,
         "The update was not installed because the system's package installer did not finish in time. Lumidock "
         "tries again at its next check, or choose \u201CCheck for updates\u201D.",
         "Das Update wurde nicht installiert, weil die Paketinstallation des Systems nicht rechtzeitig fertig wurde. "
         "Lumidock versucht es bei der n\u00E4chsten Pr\u00FCfung erneut, oder \u201ENach Updates suchen\u201C "
         "w\u00E4hlen.",
         "the installer did not finish in time"},
        {"success that installed nothing", Cause::NotInstalled, std::nullopt,
         "The update was not installed: the system's package installer reported success, but Lumidock 0.3.0 is not "
         "in place. Lumidock tries again at its next check.",
         "Das Update wurde nicht installiert: Die Paketinstallation des Systems meldete Erfolg, aber Lumidock 0.3.0 "
         "ist nicht installiert. Lumidock versucht es bei der n\u00E4chsten Pr\u00FCfung erneut.",
         "the installer reported success, but nothing was installed"},
        {"download too slow", Cause::Download, std::nullopt,
         "Update check failed: installer says: no\nsecond line",
         "Update-Pr\u00FCfung fehlgeschlagen: installer says: no\nsecond line",
         "the package could not be downloaded or verified"},
    };
    const std::string raw = "installer says: no\nsecond line";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(temp_.path() / kFailedUpdateName);
        log_.clear();
        script_.installs = 0;
        script_.check = std::optional<AvailableUpdate>(offered("0.3.0"));
        script_.handover = false;
        script_.install = install_failed(c.cause, raw);

        const auto first = run_from(CheckOrigin::Automatic);
        ASSERT_FALSE(first.has_value());
        EXPECT_EQ(first.error().cause, c.cause);
        EXPECT_EQ(update_outcome_message(first, Language::English).text, c.english);
        EXPECT_EQ(update_outcome_message(first, Language::German).text, c.german);
        EXPECT_EQ(update_outcome_message(first, Language::English).kind, framework::MessageKind::Error);
        const auto quoted_raw = "error=\"installer says: no\\nsecond line\"";
        if (c.remembered) {
            EXPECT_EQ(failed_update(temp_.path()), (FailedUpdate{"0.3.0", *c.remembered, raw}));
            EXPECT_TRUE(logged("warning update failed; this version is not tried again until another one is offered "
                               "version=\"0.3.0\" reason=\"" + std::string(c.logged_reason) + "\" " + quoted_raw));
        } else {
            EXPECT_EQ(failed_update(temp_.path()), std::nullopt);
            EXPECT_TRUE(logged("warning update not installed; the next check tries again version=\"0.3.0\" reason=\"" +
                               std::string(c.logged_reason) + "\" " + quoted_raw));
        }

        // The next automatic check.
        const auto next = run_from(CheckOrigin::Automatic);
        if (c.remembered) {
            ASSERT_TRUE(next.has_value());
            EXPECT_EQ(*next, (UpdateFound{UpdateFound::Kind::FailedBefore, "0.3.0"}));
            EXPECT_EQ(script_.installs, 1);
        } else {
            ASSERT_FALSE(next.has_value());
            EXPECT_EQ(script_.installs, 2);
        }

        // From the tray: tried, a remembered version too, and said why it
        // failed before.
        const int before = script_.installs;
        const auto asked = run_from(CheckOrigin::Tray);
        EXPECT_EQ(script_.installs, before + 1);
        ASSERT_FALSE(asked.has_value());
        const auto english = update_outcome_message(asked, Language::English).text;
        EXPECT_EQ(english.starts_with(c.english), true) << english;
        EXPECT_EQ(english.ends_with("This version failed here before: it did not run on this system."),
                  c.remembered == FailureReason::NotRunnable)
            << english;
        if (c.remembered) {
            EXPECT_TRUE(logged("info update failed here before; trying it again as asked from the tray version=\"0.3.0\" "
                               "reason=\"" + std::string(c.logged_reason) + "\""));
        }
    }

    // Another version is tried by the automatic check.
    script_.check = std::optional<AvailableUpdate>(offered("0.3.1"));
    script_.install = {};
    script_.handover = true;
    auto next = run_from(CheckOrigin::Automatic);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, (UpdateFound{UpdateFound::Kind::Installing, "0.3.1"}));
}

// The reason kept with a remembered version is told by a check from the
// tray in both languages; a file written before reasons were kept (the
// version alone) is still understood.
TEST_F(UpdateFlowTest, RememberedReasonsInTheTrayDialog) {
    struct Case {
        const char* name;
        const char* file;
        const char* english;
        const char* german;
    };
    const Case cases[] = {
        {"version alone", "0.3.0", "This version failed here before: it could not be installed or did not start.",
         "Diese Version ist hier schon einmal gescheitert: Sie lie\u00DF sich nicht installieren oder starten."},
        {"did not start", "0.3.0\ndid-not-start\nit was ended by signal SIGABRT before it came up",
         "This version failed here before: it did not start, and the previous version was put back.",
         "Diese Version ist hier schon einmal gescheitert: Sie startete nicht, und die vorige Version wurde "
         "wiederhergestellt."},
        {"unmet dependencies", "0.3.0\nmissing-dependencies\nlumidock: Depends: libsodium99",
         "This version failed here before: it needed packages this system does not have.",
         "Diese Version ist hier schon einmal gescheitert: Sie brauchte Pakete, die dieses System nicht hat."},
        {"package refused", "0.3.0\npackage-refused\n",
         "This version failed here before: the system's package installer refused its package.",
         "Diese Version ist hier schon einmal gescheitert: Die Paketinstallation des Systems hat ihr Paket "
         "abgelehnt."},
    };
    script_.check = std::optional<AvailableUpdate>(offered("0.3.0"));
    script_.handover = false;
    script_.install = install_failed(Cause::Declined, "Failed to obtain authentication. (not authorized)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(temp_.path() / kFailedUpdateName, std::ios::binary | std::ios::trunc) << c.file;
        EXPECT_EQ(failed_update_version(temp_.path()), "0.3.0");
        const int before = script_.installs;
        const auto skipped = run_from(CheckOrigin::Automatic);
        ASSERT_TRUE(skipped.has_value());
        EXPECT_EQ(*skipped, (UpdateFound{UpdateFound::Kind::FailedBefore, "0.3.0"}));
        const auto asked = run_from(CheckOrigin::Tray);
        EXPECT_EQ(script_.installs, before + 1);
        EXPECT_EQ(update_outcome_message(asked, Language::English).text,
                  "The update was not installed because the administrator's permission was not given. Lumidock asks "
                  "again at its next check, or choose \u201CCheck for updates\u201D. " +
                      std::string(c.english));
        EXPECT_TRUE(update_outcome_message(asked, Language::German).text.ends_with(c.german))
            << update_outcome_message(asked, Language::German).text;
        // A refusal does not replace what the version itself did.
        EXPECT_EQ(failed_update_version(temp_.path()), "0.3.0");
    }
}

// A copy the system's package manager installed, with no installer to hand
// the update to: it is reported, nothing is downloaded.
TEST_F(UpdateFlowTest, InstallByHandDownloadsNothing) {
    auto update = offered("0.3.0");
    update.install_path = framework::InstallPath::ByHand;
    script_.check = std::optional<AvailableUpdate>(update);
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, (UpdateFound{UpdateFound::Kind::InstallByHand, "0.3.0"}));
    EXPECT_EQ(script_.installs, 0);
    EXPECT_FALSE(fs::exists(marker_));
    EXPECT_TRUE(logged("update available; install it with the system's package manager"));
}

TEST_F(UpdateFlowTest, AnUnwritableMarkerOnlyWarns) {
    script_.check = std::optional<AvailableUpdate>(offered("0.3.0"));
    auto outcome = run_update_blocking(application_, temp_.path() / "missing", std::nullopt);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(script_.installs, 1);
    EXPECT_TRUE(logged("warning could not write update-relaunch marker error=No such file or directory"));
}

TEST_F(UpdateFlowTest, FailuresOfEachStepAreTheirText) {
    script_.build_error = "bad key";
    EXPECT_EQ(run().error().error, "bad key");
    script_.build_error.reset();
    script_.check = std::unexpected(std::string("feed unreachable"));
    EXPECT_EQ(run().error().error, "feed unreachable");
    EXPECT_EQ(script_.installs, 0);
}

TEST_F(UpdateFlowTest, EndpointOverride) {
    const auto relative = run(std::string("example.org/latest.json"));
    EXPECT_EQ(relative.error().error, "MERVANTO_UPDATE_ENDPOINT: relative URL without a base");
    EXPECT_TRUE(script_.endpoints_set.empty());
    EXPECT_EQ(script_.checks, 0);

    ASSERT_TRUE(run(std::string("https://127.0.0.1:9/feed.json")).has_value());
    EXPECT_EQ(script_.endpoints_set, (std::vector<std::vector<std::string>>{{"https://127.0.0.1:9/feed.json"}}));

    script_.set_endpoints_error = "not https";
    EXPECT_EQ(run(std::string("http://127.0.0.1/feed.json")).error().error, "not https");
}

TEST(UpdateEndpoint, FromTheEnvironment) {
    ::unsetenv("MERVANTO_UPDATE_ENDPOINT");
    EXPECT_EQ(update_endpoint_override(), std::nullopt);
    ::setenv("MERVANTO_UPDATE_ENDPOINT", "", 1);
    EXPECT_EQ(update_endpoint_override(), std::nullopt);
    ::setenv("MERVANTO_UPDATE_ENDPOINT", " https://a.example/feed.json", 1);
    EXPECT_EQ(update_endpoint_override(), " https://a.example/feed.json");  // not trimmed
    ::setenv("MERVANTO_UPDATE_ENDPOINT", "https://a.example/\xff", 1);
    EXPECT_EQ(update_endpoint_override(), std::nullopt);
    ::unsetenv("MERVANTO_UPDATE_ENDPOINT");
}

TEST(UpdateMarker, RecentRelaunch) {
    TempFolder temp;
    const auto marker = temp.path() / "update-relaunch";
    const auto now = fs::file_time_type::clock::now();
    struct Case {
        const char* name;
        std::optional<std::chrono::seconds> age;  // none: no marker
        bool expected;
    };
    const Case cases[] = {
        {"no marker", std::nullopt, false},
        {"just written", std::chrono::seconds(0), true},
        {"599 s old", std::chrono::seconds(599), true},
        {"600 s old", std::chrono::seconds(600), false},
        {"an hour old", std::chrono::seconds(3600), false},
        {"written in the future", std::chrono::seconds(-30), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.age) {
            std::ofstream(marker) << "0.3.0";
            fs::last_write_time(marker, now - *c.age);
        }
        EXPECT_EQ(recent_update_relaunch(temp.path(), now), c.expected);
        EXPECT_FALSE(fs::exists(marker));
    }
}

}  // namespace
}  // namespace lumidock::shell
