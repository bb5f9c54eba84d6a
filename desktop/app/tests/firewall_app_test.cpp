// The firewall state kept in the App, and the two commands, over the
// framework's fake with scripted firewall answers.

#include <atomic>
#include <future>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "english.h"
#include "firewall/elevation.h"
#include "firewall/firewall.h"
#include "lib/commands.h"
#include "shell_test_support.h"

namespace lumidock::shell {
namespace {

template <typename T>
T run_task(App& app, boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(app.runtime().executor(), std::move(task), boost::asio::use_future);
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) throw std::runtime_error("task hangs");
    return future.get();
}

class FirewallAppTest : public testing::ShellFixture, public ::testing::Test {
protected:
    void SetUp() override { create(); }

    std::vector<std::string> firewall_events() {
        std::vector<std::string> payloads;
        for (const auto& e : fake().emitted())
            if (e.event == "firewall") {
                EXPECT_FALSE(e.label.has_value()) << "to every window";
                payloads.push_back(e.payload.get<std::string>());
            }
        return payloads;
    }
};

TEST_F(FirewallAppTest, OnlyAChangeIsLoggedRefreshedAndPublished) {
    std::atomic<FirewallState> next = FirewallState::Unknown;
    std::atomic<int> queries = 0;
    std::atomic<int> asked_port = -1;
    const FirewallChecker checker = [&](std::uint16_t port) {
        ++queries;
        asked_port = port;
        return next.load();
    };
    // The App starts with Unknown: a first Unknown publishes nothing.
    EXPECT_EQ(run_task(app(), check_firewall_state(app(), checker)), FirewallState::Unknown);
    EXPECT_EQ(asked_port, kDefaultPort) << "no server runs";
    EXPECT_TRUE(firewall_events().empty());
    EXPECT_FALSE(log_.has("firewall state"));

    save_test_config();
    ASSERT_TRUE(start_backend(app(), config()));
    const auto bound = app().backend.with([](const std::optional<Backend>& b) { return b->server.local_addr.port(); });

    next = FirewallState::Blocked;
    EXPECT_EQ(run_task(app(), check_firewall_state(app(), checker)), FirewallState::Blocked);
    EXPECT_EQ(asked_port, bound) << "the port phones reach";
    EXPECT_EQ(app().firewall_state.get(), FirewallState::Blocked);
    EXPECT_EQ(app().current_status.get(), UiStatus{UiStatus::Warning{"The firewall is blocking incoming connections"}});

    next = FirewallState::Allowed;
    run_task(app(), check_firewall_state(app(), checker));
    EXPECT_EQ(app().current_status.get(), UiStatus{UiStatus::Unpaired{}});
    run_task(app(), check_firewall_state(app(), checker));
    EXPECT_EQ(firewall_events(), (std::vector<std::string>{"blocked", "allowed"}));
    EXPECT_EQ(log_.matching("firewall state"),
              (std::vector<std::string>{"firewall state state=Blocked", "firewall state state=Allowed"}));
    EXPECT_EQ(queries, 4);
}

TEST_F(FirewallAppTest, AQueryThatThrowsIsUnknown) {
    app().firewall_state.set(FirewallState::Allowed);
    const FirewallChecker checker = [](std::uint16_t) -> FirewallState { throw std::runtime_error("boom"); };
    EXPECT_EQ(run_task(app(), check_firewall_state(app(), checker)), FirewallState::Unknown);
    EXPECT_EQ(firewall_events(), std::vector<std::string>{"unknown"});
}

TEST_F(FirewallAppTest, AllowAnswersByHelperOutcome) {
    std::atomic<int> queries = 0;
    const FirewallChecker checker = [&](std::uint16_t) {
        ++queries;
        return FirewallState::Allowed;
    };
    auto helper = [](HelperOutcome outcome) { return HelperRunner([outcome](std::uint16_t) { return outcome; }); };

    const auto cancelling = helper({HelperOutcome::Kind::Cancelled, {}});
    auto cancelled = run_task(app(), firewall_allow(app(), cancelling, checker));
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(), "The system did not grant permission \u2013 the firewall rule was not added.");
    EXPECT_TRUE(log_.has("firewall allow cancelled at the polkit authentication dialog"));
    EXPECT_FALSE(log_.has("firewall allow failed"));
    EXPECT_EQ(queries, 0);

    const auto failing = helper({HelperOutcome::Kind::Failed, "helper exit code 1 (see the log)"});
    auto failed = run_task(app(), firewall_allow(app(), failing, checker));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "The firewall rule could not be added: helper exit code 1 (see the log)");
    EXPECT_EQ(log_.matching("firewall allow failed"),
              std::vector<std::string>{"firewall allow failed error=helper exit code 1 (see the log)"});
    EXPECT_EQ(queries, 0);

    const HelperRunner throwing = [](std::uint16_t) -> HelperOutcome { throw std::runtime_error("pool gone"); };
    auto broken = run_task(app(), firewall_allow(app(), throwing, checker));
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), "pool gone");
    EXPECT_EQ(queries, 0);

    const auto succeeding = helper({HelperOutcome::Kind::Done, {}});
    auto done = run_task(app(), firewall_allow(app(), succeeding, checker));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(*done, FirewallState::Allowed);
    EXPECT_EQ(queries, 1) << "the state is checked again after the helper";
    EXPECT_EQ(app().firewall_state.get(), FirewallState::Allowed);
    EXPECT_EQ(log_.matching("firewall_allow invoked").size(), 4u);
}

// The App's own checker and helper: the setup step's periodic check and the
// two page commands through the dispatcher.
TEST(FirewallAppWiring, SetupPollsAndTheCommandsReachTheHelper) {
    struct Script {
        std::atomic<FirewallState> state = FirewallState::Blocked;
        std::atomic<int> helper_port = -1;
    };
    auto script = std::make_shared<Script>();
    auto options = testing::test_app_options();
    options.firewall_check = [script](std::uint16_t) { return script->state.load(); };
    options.firewall_helper = [script](std::uint16_t port) {
        script->helper_port = port;
        script->state = FirewallState::Allowed;  // the rule is in place now
        return HelperOutcome{HelperOutcome::Kind::Done, {}};
    };

    testing::ShellFixture rig;
    rig.save_test_config();
    rig.create(std::move(options), {"lumidock", "--autostart"});
    auto firewall_events = [&rig] {
        std::vector<std::pair<bool, std::string>> found;  // to every window?, payload
        for (const auto& e : rig.fake().emitted())
            if (e.event == "firewall") found.emplace_back(!e.label.has_value(), e.payload.get<std::string>());
        return found;
    };

    ASSERT_TRUE(rig.fake().run_setup());
    ASSERT_TRUE(rig.fake().pump_until([&] { return !firewall_events().empty(); }, std::chrono::seconds(10)))
        << "the first check runs when the task starts";
    EXPECT_EQ(firewall_events().front(), std::make_pair(true, std::string("blocked")));
    ASSERT_TRUE(with_backend(rig.app()).has_value());
    const auto bound = rig.app().backend.with([](const std::optional<Backend>& b) { return b->server.local_addr.port(); });

    EXPECT_EQ(rig.fake().invoke_and_wait("settings", "firewall_allow"), framework::CommandResult(framework::Json("allowed")));
    EXPECT_EQ(script->helper_port, bound) << "the helper admits the port the server is bound to";
    EXPECT_EQ(rig.fake().invoke_and_wait("settings", "firewall_status"), framework::CommandResult(framework::Json("allowed")));
    EXPECT_EQ(firewall_events().back(), std::make_pair(true, std::string("allowed")));
}

}  // namespace
}  // namespace lumidock::shell
