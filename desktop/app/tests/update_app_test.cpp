// The update flow's tasks over the App and the framework's fake: the dialog
// of a check from the tray and the automatic checks' log lines.

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "english.h"
#include "lib/product.h"
#include "lib/update.h"
#include "shell_test_support.h"

namespace lumidock::shell {
namespace {

using framework::AvailableUpdate;
using framework::MessageKind;
using framework::Status;

// The feed's answer; the install fails so that the process lives on.
class OneAnswerUpdater : public framework::Updater {
public:
    explicit OneAnswerUpdater(std::expected<std::optional<AvailableUpdate>, std::string> answer)
        : answer_(std::move(answer)) {}
    std::expected<std::optional<AvailableUpdate>, std::string> check() override { return answer_; }
    framework::InstallStatus download_and_install(const AvailableUpdate&,
                                                  std::function<void(std::size_t, std::optional<std::uint64_t>)>,
                                                  std::function<void()>, std::function<void()>,
                                                  std::function<void()>) override {
        return std::unexpected(framework::InstallFailure{framework::InstallFailure::Cause::Download,
                                                         "the package's signature does not match"});
    }

private:
    std::expected<std::optional<AvailableUpdate>, std::string> answer_;
};

class OneAnswerBuilder : public framework::UpdaterBuilder {
public:
    explicit OneAnswerBuilder(std::expected<std::optional<AvailableUpdate>, std::string> answer)
        : answer_(std::move(answer)) {}
    Status set_endpoints(std::vector<std::string>) override { return {}; }
    std::expected<std::unique_ptr<framework::Updater>, std::string> build() override {
        return std::make_unique<OneAnswerUpdater>(answer_);
    }

private:
    std::expected<std::optional<AvailableUpdate>, std::string> answer_;
};

class UpdateAppTest : public testing::ShellFixture, public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("MERVANTO_UPDATE_ENDPOINT");
        create();
    }
    // Every updater the flow builds answers `a`; builds are counted.
    void answer(std::expected<std::optional<AvailableUpdate>, std::string> a) {
        fake().set_updater_builder([a, builds = builds_] {
            ++*builds;
            return std::make_unique<OneAnswerBuilder>(a);
        });
    }
    int builds() const { return *builds_; }
    framework::testing::MessageBox check_now() {
        auto future =
            boost::asio::co_spawn(app().runtime().executor(), check_updates_now(app()), boost::asio::use_future);
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) throw std::runtime_error("hangs");
        future.get();
        const auto boxes = fake().message_boxes();
        if (boxes.empty()) throw std::runtime_error("no dialog");
        return boxes.back();
    }

private:
    std::shared_ptr<std::atomic<int>> builds_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(UpdateAppTest, TrayCheckShowsItsOutcome) {
    answer(std::optional<AvailableUpdate>());
    auto box = check_now();
    EXPECT_EQ(box.title, "Lumidock");
    EXPECT_EQ(box.message, "Lumidock " + std::string(kVersion) + " is up to date.");
    EXPECT_EQ(box.kind, MessageKind::Info);

    AvailableUpdate update;
    update.version = "0.3.0";
    answer(std::optional<AvailableUpdate>(update));
    box = check_now();
    EXPECT_EQ(box.message, "Update check failed: the package's signature does not match");
    EXPECT_EQ(box.kind, MessageKind::Error);
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "update-relaunch"));

    ::setenv("MERVANTO_UPDATE_ENDPOINT", "updates.example.org/latest.json", 1);
    box = check_now();
    ::unsetenv("MERVANTO_UPDATE_ENDPOINT");
    EXPECT_EQ(box.message, "Update check failed: MERVANTO_UPDATE_ENDPOINT: relative URL without a base");

    update.install_path = framework::InstallPath::ByHand;
    answer(std::optional<AvailableUpdate>(update));
    box = check_now();
    EXPECT_EQ(box.message,
              "Lumidock 0.3.0 is available. This copy was installed as a system package and cannot update itself: "
              "please install the new version with the system's software updates or package manager.");
    EXPECT_EQ(box.kind, MessageKind::Info);
}

// Every outcome of a check from the tray reaches the log, not only its
// dialog.
TEST_F(UpdateAppTest, TrayCheckOutcomesAreLogged) {
    answer(std::unexpected(std::string("https://127.0.0.1:9/feed.json: Connection refused")));
    check_now();
    EXPECT_EQ(log_.matching("update check failed"),
              std::vector<std::string>{"update check failed error=\"https://127.0.0.1:9/feed.json: Connection refused\""});
    answer(std::optional<AvailableUpdate>());
    check_now();
    EXPECT_EQ(log_.matching("no update available").size(), 1u);
}

TEST_F(UpdateAppTest, TrayCheckWhileAPhoneUploadsContactsNoFeed) {
    answer(std::optional<AvailableUpdate>());
    save_test_config();
    ASSERT_TRUE(start_backend(app(), config()));
    const auto core = with_backend(app());
    ASSERT_TRUE(core);
    (*core)->hub.report_progress("u1", "Pixel 7", "a.jpg", 40);

    auto box = check_now();
    EXPECT_EQ(box.message, "A device is being backed up right now. Please try again afterwards.");
    EXPECT_EQ(box.kind, MessageKind::Info);
    EXPECT_EQ(builds(), 0);

    (*core)->hub.finish_transfer("u1");
    box = check_now();
    EXPECT_EQ(box.message, "Lumidock " + std::string(kVersion) + " is up to date.");
    EXPECT_EQ(builds(), 1);
}

TEST_F(UpdateAppTest, AutomaticChecksOnlyLog) {
    answer(std::unexpected(std::string("feed unreachable")));
    AutoUpdateTimings timings;
    timings.first = std::chrono::milliseconds(10);
    timings.interval = std::chrono::milliseconds(10);
    timings.busy_retry = std::chrono::milliseconds(10);
    boost::asio::co_spawn(app().runtime().executor(), auto_update_loop(app(), timings), boost::asio::detached);
    ASSERT_TRUE(log_.wait_for("update check failed", std::chrono::seconds(10)));
    EXPECT_EQ(log_.matching("update check failed").front(), "update check failed error=\"feed unreachable\"");
    EXPECT_TRUE(fake().message_boxes().empty());
}

// One check at a time: a check from the tray while another one runs says so
// and contacts no feed.
TEST_F(UpdateAppTest, OneCheckAtATime) {
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto builds = std::make_shared<std::atomic<int>>(0);
    class WaitingBuilder : public framework::UpdaterBuilder {
    public:
        explicit WaitingBuilder(std::shared_future<void> gate) : gate_(std::move(gate)) {}
        Status set_endpoints(std::vector<std::string>) override { return {}; }
        std::expected<std::unique_ptr<framework::Updater>, std::string> build() override {
            gate_.wait_for(std::chrono::seconds(30));
            return std::make_unique<OneAnswerUpdater>(std::optional<AvailableUpdate>());
        }

    private:
        std::shared_future<void> gate_;
    };
    fake().set_updater_builder([released, builds] {
        ++*builds;
        return std::make_unique<WaitingBuilder>(released);
    });
    auto first = boost::asio::co_spawn(app().runtime().executor(), check_updates_now(app()), boost::asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (builds->load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(builds->load(), 1);

    auto box = check_now();
    EXPECT_EQ(box.message, "An update check is already running.");
    EXPECT_EQ(box.kind, MessageKind::Info);
    EXPECT_EQ(builds->load(), 1);

    release->set_value();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    first.get();
    EXPECT_EQ(fake().message_boxes().back().message, "Lumidock " + std::string(kVersion) + " is up to date.");
    // Given back: the next check runs.
    box = check_now();
    EXPECT_EQ(box.message, "Lumidock " + std::string(kVersion) + " is up to date.");
    EXPECT_EQ(builds->load(), 2);
}

// An installed update ends the process through the program's stop, as Quit
// does: the stop (which keeps what a body in flight brought) comes before
// the process's last words.
TEST_F(UpdateAppTest, AnInstalledUpdateEndsThroughTheStop) {
    class InstallingUpdater : public framework::Updater {
    public:
        std::expected<std::optional<AvailableUpdate>, std::string> check() override {
            AvailableUpdate update;
            update.version = "99.0.0";
            update.current_version = kVersion;
            return update;
        }
        framework::InstallStatus download_and_install(const AvailableUpdate&,
                                                      std::function<void(std::size_t, std::optional<std::uint64_t>)>,
                                                      std::function<void()> on_downloaded,
                                                      std::function<void()> on_handover,
                                                      std::function<void()> on_installed) override {
            on_downloaded();
            on_handover();
            // The real facility ends the process right after this.
            on_installed();
            return {};
        }
    };
    class InstallingBuilder : public framework::UpdaterBuilder {
    public:
        Status set_endpoints(std::vector<std::string>) override { return {}; }
        std::expected<std::unique_ptr<framework::Updater>, std::string> build() override {
            return std::make_unique<InstallingUpdater>();
        }
    };
    fake().set_updater_builder([] { return std::make_unique<InstallingBuilder>(); });
    save_test_config();
    ASSERT_TRUE(start_backend(app(), config()));

    check_now();
    EXPECT_TRUE(app().stopped.load());
    EXPECT_FALSE(with_backend(app()).has_value());
    const auto stopping = log_.matching("stopping the service");
    const auto installed = log_.matching("update installed");
    ASSERT_EQ(stopping.size(), 1u);
    ASSERT_EQ(installed.size(), 1u);
    const auto lines = log_.lines();
    EXPECT_LT(std::find(lines.begin(), lines.end(), stopping.front()),
              std::find(lines.begin(), lines.end(), installed.front()));
}

TEST_F(UpdateAppTest, MarkerOfTheAppsDataDirectory) {
    std::filesystem::create_directories(data_dir());
    std::ofstream(data_dir() / "update-relaunch") << "0.3.0";
    EXPECT_TRUE(recent_update_relaunch(app()));
    EXPECT_FALSE(recent_update_relaunch(app()));
}

}  // namespace
}  // namespace lumidock::shell
