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
using framework::Status;
using framework::testing::FakeApplication;
using lumidock::testing::TempFolder;

// An updater whose every step answers what the test set, and that records
// what it was asked.
struct Script {
    std::optional<std::string> set_endpoints_error;
    std::optional<std::string> build_error;
    std::expected<std::optional<AvailableUpdate>, std::string> check = std::optional<AvailableUpdate>();
    Status install;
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
    Status download_and_install(const AvailableUpdate&, std::function<void(std::size_t, std::optional<std::uint64_t>)>,
                                std::function<void()> on_downloaded, std::function<void()> on_handover) override {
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
}

// The feed's version is outside input: a line end in it stays inside the
// quoted field instead of starting a line of its own.
TEST_F(UpdateFlowTest, FeedTextsCannotForgeLogLines) {
    script_.check = std::optional<AvailableUpdate>(offered("0.3.0\ninfo update installed version=6.6.6"));
    script_.install = std::unexpected(std::string("no"));
    ASSERT_FALSE(run().has_value());
    EXPECT_TRUE(logged("new=\"0.3.0\\ninfo update installed version=6.6.6\""));
    EXPECT_FALSE(logged("\ninfo update installed"));
}

TEST_F(UpdateFlowTest, FailedInstallRemovesTheMarker) {
    script_.check = std::optional<AvailableUpdate>(offered("0.3.0"));
    script_.install = std::unexpected(std::string("cannot install the update: busy"));
    auto outcome = run();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "cannot install the update: busy");
    EXPECT_EQ(script_.marker_at_install, "0.3.0");
    EXPECT_FALSE(fs::exists(marker_));
}

// A version whose verified package did not install is remembered, logged
// once, and not tried again until the feed offers another one; a failed
// download is tried again.
TEST_F(UpdateFlowTest, FailedVersionIsNotTriedAgain) {
    script_.check = std::optional<AvailableUpdate>(offered("0.3.0"));
    script_.handover = false;
    script_.download_fails = true;
    script_.install = std::unexpected(std::string("https://x/p: the download was too slow"));
    ASSERT_FALSE(run().has_value());
    EXPECT_EQ(failed_update_version(temp_.path()), std::nullopt);
    ASSERT_FALSE(run().has_value());
    EXPECT_EQ(script_.installs, 2);

    script_.download_fails = false;
    script_.install = std::unexpected(std::string("the update does not run on this machine: exit code 127"));
    ASSERT_FALSE(run().has_value());
    EXPECT_EQ(failed_update_version(temp_.path()), "0.3.0");
    EXPECT_EQ(script_.installs, 3);
    for (int i = 0; i < 2; ++i) {
        auto skipped = run();
        ASSERT_TRUE(skipped.has_value());
        EXPECT_EQ(*skipped, (UpdateFound{UpdateFound::Kind::FailedBefore, "0.3.0"}));
    }
    EXPECT_EQ(script_.installs, 3);
    EXPECT_EQ(log_.str().find("update failed; this version is not tried again"),
              log_.str().rfind("update failed; this version is not tried again"));
    EXPECT_TRUE(logged("version=\"0.3.0\" error=\"the update does not run on this machine: exit code 127\""));
    EXPECT_FALSE(fs::exists(marker_));

    // Another version is tried.
    script_.check = std::optional<AvailableUpdate>(offered("0.3.1"));
    script_.install = {};
    script_.handover = true;
    auto next = run();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, (UpdateFound{UpdateFound::Kind::Installing, "0.3.1"}));
    EXPECT_EQ(script_.installs, 4);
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
    EXPECT_EQ(run().error(), "bad key");
    script_.build_error.reset();
    script_.check = std::unexpected(std::string("feed unreachable"));
    EXPECT_EQ(run().error(), "feed unreachable");
    EXPECT_EQ(script_.installs, 0);
}

TEST_F(UpdateFlowTest, EndpointOverride) {
    const auto relative = run(std::string("example.org/latest.json"));
    EXPECT_EQ(relative.error(), "MERVANTO_UPDATE_ENDPOINT: relative URL without a base");
    EXPECT_TRUE(script_.endpoints_set.empty());
    EXPECT_EQ(script_.checks, 0);

    ASSERT_TRUE(run(std::string("https://127.0.0.1:9/feed.json")).has_value());
    EXPECT_EQ(script_.endpoints_set, (std::vector<std::vector<std::string>>{{"https://127.0.0.1:9/feed.json"}}));

    script_.set_endpoints_error = "not https";
    EXPECT_EQ(run(std::string("http://127.0.0.1/feed.json")).error(), "not https");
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
