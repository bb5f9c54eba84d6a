// The dispatcher: names, argument checks before any body, sync and task
// bodies, and the table of the nineteen commands.

#include "lib/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/commands.h"
#include "shell_rig.h"

namespace lumidock::shell {
namespace {

using framework::CommandResult;
using framework::Json;

struct Counting {
    std::atomic<int> sync_runs{0};
    std::atomic<int> task_runs{0};
    std::atomic<std::thread::id> task_thread{};
    Args last_args;
};

Counting* counting = nullptr;

boost::asio::awaitable<CommandResult> counted_task(App&, Args args) {
    ++counting->task_runs;
    counting->task_thread = std::this_thread::get_id();
    co_return Json(std::get<bool>(args.at(0)) ? "day" : "month");
}

std::vector<CommandSpec> test_table() {
    using enum ArgType;
    std::vector<CommandSpec> table;
    table.push_back(CommandSpec{"save", {{"targetDir", String}, {"serverName", String}, {"dayFolders", Boolean}},
                                SyncBody([](App&, const Args& args) -> CommandResult {
                                    ++counting->sync_runs;
                                    counting->last_args = args;
                                    return Json(nullptr);
                                })});
    table.push_back(CommandSpec{"layout", {{"dayFolders", Boolean}}, TaskBody(counted_task)});
    return table;
}

class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override { counting = &counts; }
    void TearDown() override { counting = nullptr; }

    std::optional<CommandResult> call(const std::string& command, Json args) {
        framework::Invocation invocation{"settings", command, std::move(args), nullptr};
        std::optional<CommandResult> answer;
        invocation.reply = [&](CommandResult result) { answer = std::move(result); };
        taken = dispatch(table, *rig.app, invocation);
        return answer;
    }

    rig::ShellRig rig;
    Counting counts;
    std::vector<CommandSpec> table = test_table();
    bool taken = false;
};

TEST_F(Dispatcher, RefusesBadCallsBeforeTheBodyRuns) {
    const Json good = {{"targetDir", "/t"}, {"serverName", "Desk"}, {"dayFolders", true}};
    const struct {
        const char* what;
        std::string command;
        Json args;
        bool declined;
        std::vector<const char*> error_names;  // words the refusal must name
    } cases[] = {
        {"other letter case", "Save", good, true, {}},
        {"trailing blank", "save ", good, true, {}},
        {"leading blank", " save", good, true, {}},
        {"prefix", "sav", good, true, {}},
        {"empty name", "", good, true, {}},
        {"missing key", "save", {{"targetDir", "/t"}, {"serverName", "Desk"}}, false, {"save", "dayFolders"}},
        {"boolean as a string", "save", {{"targetDir", "/t"}, {"serverName", "Desk"}, {"dayFolders", "true"}}, false,
         {"save", "dayFolders"}},
        {"boolean as a number", "save", {{"targetDir", "/t"}, {"serverName", "Desk"}, {"dayFolders", 1}}, false,
         {"save", "dayFolders"}},
        {"string as null", "save", {{"targetDir", nullptr}, {"serverName", "Desk"}, {"dayFolders", true}}, false,
         {"save", "targetDir"}},
        {"string as a number", "save", {{"targetDir", "/t"}, {"serverName", 7}, {"dayFolders", true}}, false,
         {"save", "serverName"}},
        {"key in other case", "save", {{"targetdir", "/t"}, {"serverName", "Desk"}, {"dayFolders", true}}, false,
         {"save", "targetDir"}},
        {"arguments not an object", "save", Json::array(), false, {"save", "targetDir"}},
        {"task with a bad key", "layout", {{"dayFolders", "false"}}, false, {"layout", "dayFolders"}},
    };
    for (const auto& c : cases) {
        const auto answer = call(c.command, c.args);
        EXPECT_EQ(taken, !c.declined) << c.what;
        if (c.declined) {
            EXPECT_FALSE(answer) << c.what << ": a declined call is answered by the bridge";
        } else {
            ASSERT_TRUE(answer && !*answer) << c.what;
            for (const char* name : c.error_names)
                EXPECT_NE(answer->error().find(name), std::string::npos) << c.what << ": " << answer->error();
        }
    }
    EXPECT_EQ(counts.sync_runs, 0);
    EXPECT_EQ(counts.task_runs, 0);
}

TEST_F(Dispatcher, SyncBodiesAnswerBeforeReturningWithTheArgumentsInTableOrder) {
    const auto answer = call("save", {{"dayFolders", false}, {"serverName", "Desk"}, {"targetDir", "/t"}, {"extra", 1}});
    ASSERT_TRUE(answer) << "answered before dispatch returned";
    EXPECT_EQ(**answer, Json(nullptr));
    EXPECT_EQ(counts.sync_runs, 1);
    EXPECT_EQ(counts.last_args, (Args{std::string("/t"), std::string("Desk"), false}));
}

TEST_F(Dispatcher, TaskBodiesRunOnTheRuntimeAndAnswerWhenTheyEnd) {
    auto pending = rig.fake.invoke("settings", "set_folder_layout_is_not_here", Json::object());
    EXPECT_EQ(pending->result(),
              std::optional<CommandResult>(std::unexpected(rig.fake.unknown_command_text("set_folder_layout_is_not_here"))));

    std::atomic<bool> answered{false};
    std::optional<CommandResult> answer;
    framework::Invocation invocation{"settings", "layout", Json{{"dayFolders", true}}, [&](CommandResult result) {
                                         answer = std::move(result);
                                         answered = true;
                                     }};
    EXPECT_TRUE(dispatch(table, *rig.app, invocation));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(answered);
    EXPECT_EQ(answer, std::optional<CommandResult>(Json("day")));
    EXPECT_NE(counts.task_thread.load(), std::this_thread::get_id());
}

TEST(CommandTable, TheNineteenCommandsWithTheirArguments) {
    using enum ArgType;
    const struct {
        const char* name;
        std::vector<std::pair<const char*, ArgType>> args;
        bool task;
    } expected[] = {
        {"get_locale", {}, false},
        {"wizard_defaults", {}, false},
        {"wizard_save", {{"targetDir", String}, {"serverName", String}, {"dayFolders", Boolean}}, false},
        {"wizard_start", {}, false},
        {"get_config", {}, false},
        {"save_settings", {{"targetDir", String}, {"serverName", String}}, false},
        {"set_folder_layout", {{"dayFolders", Boolean}}, true},
        {"open_target_folder", {}, false},
        {"open_log_folder", {}, false},
        {"pairing_start", {}, false},
        {"pairing_stop", {}, false},
        {"open_pairing", {}, true},
        {"list_devices", {}, false},
        {"remove_device", {{"fingerprint", String}}, false},
        {"get_status", {}, false},
        {"get_last_run", {}, false},
        {"firewall_status", {}, true},
        {"firewall_allow", {}, true},
        {"tray_shown", {}, false},
    };
    const auto table = command_table();
    ASSERT_EQ(table.size(), std::size(expected));
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].name, expected[i].name);
        EXPECT_EQ(std::holds_alternative<TaskBody>(table[i].body), expected[i].task) << expected[i].name;
        ASSERT_EQ(table[i].args.size(), expected[i].args.size()) << expected[i].name;
        for (std::size_t k = 0; k < table[i].args.size(); ++k) {
            EXPECT_EQ(table[i].args[k].key, expected[i].args[k].first) << expected[i].name;
            EXPECT_EQ(table[i].args[k].type, expected[i].args[k].second) << expected[i].name;
        }
    }
}

TEST(Commands, WizardSaveWithAStringForDayFoldersWritesNothing) {
    rig::ShellRig rig;
    for (const Json& args : {Json{{"targetDir", (rig.target).string()}, {"serverName", "Desk"}},
                             Json{{"targetDir", (rig.target).string()}, {"serverName", "Desk"}, {"dayFolders", "true"}}}) {
        const auto answer = rig.call("wizard_save", args);
        ASSERT_FALSE(answer);
        EXPECT_NE(answer.error().find("dayFolders"), std::string::npos) << answer.error();
    }
    EXPECT_FALSE(std::filesystem::exists(config_path(rig.data)));
    EXPECT_FALSE(std::filesystem::exists(rig.target));
}

TEST(Commands, GetLocaleAnswersTheProcessLanguage) {
    rig::ShellRig rig;
    EXPECT_EQ(rig.call("get_locale"), CommandResult(Json("en")));
    ::setenv("MERVANTO_LANG", "de", 1);
    EXPECT_EQ(rig.call("get_locale"), CommandResult(Json("en"))) << "chosen once per process";
    ::setenv("MERVANTO_LANG", "en", 1);
    EXPECT_EQ(rig.call("Get_locale"), CommandResult(std::unexpected(rig::FakeApplication::unknown_command_text("Get_locale"))));
}

}  // namespace
}  // namespace lumidock::shell
