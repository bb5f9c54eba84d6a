#include "lib/startup.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell_test_support.h"

namespace lumidock::shell {
namespace {

using lumidock::testing::TempFolder;
using lumidock::testing::write_file;
using testing::LogCapture;

TEST(Startup, FirewallHelperModeIsOneExactArgument) {
    struct Case {
        std::vector<std::string> args;
        bool helper;
    };
    const Case cases[] = {
        {{"lumidock"}, false},
        {{"lumidock", "--firewall-allow"}, true},
        {{"lumidock", "--autostart", "--firewall-allow", "x"}, true},
        {{"--firewall-allow"}, true},  // the program path counts too
        {{"lumidock", "--Firewall-Allow"}, false},
        {{"lumidock", "--firewall-allow=1"}, false},
        {{"lumidock", " --firewall-allow"}, false},
        {{"lumidock", "--firewall-allo"}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(firewall_helper_requested(c.args), c.helper) << ::testing::PrintToString(c.args);
}

TEST(Startup, FirewallHelperLogsAndAnswersItsExitCode) {
    {
        LogCapture log;
        EXPECT_EQ(run_firewall_helper([] { return std::expected<void, std::string>(); }), 0);
        EXPECT_TRUE(log.has("Lumidock firewall helper starting"));
        EXPECT_FALSE(log.has("firewall helper failed"));
        EXPECT_FALSE(log.has("Lumidock desktop starting"));
    }
    // The error holds firewalld's own text: whatever it holds stays inside
    // one quoted field on one line.
    struct Case {
        std::string error;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"access denied", "firewall helper failed error=\"access denied\""},
        {"INVALID_ZONE: x\n2026-01-01T00:00:00.000000Z ERROR shell: forged",
         "firewall helper failed error=\"INVALID_ZONE: x\\n2026-01-01T00:00:00.000000Z ERROR shell: forged\""},
        {"say \"hi\"\r\tback\\slash", "firewall helper failed error=\"say \\\"hi\\\"\\r\\tback\\\\slash\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        LogCapture log;
        EXPECT_EQ(run_firewall_helper([&] { return std::expected<void, std::string>(std::unexpect, c.error); }), 1);
        EXPECT_TRUE(log.has("Lumidock firewall helper starting"));
        EXPECT_EQ(log.matching("firewall helper failed"), std::vector<std::string>{c.logged});
        for (const auto& line : log.lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
}

TEST(Startup, LogFolderIsCreatedAndCleaned) {
    TempFolder folder;
    const auto data_dir = folder / "deep" / "data";
    const auto now = std::chrono::system_clock::now();
    EXPECT_EQ(prepare_log_folder(data_dir, now), data_dir / "logs");
    EXPECT_TRUE(std::filesystem::is_directory(data_dir / "logs"));

    write_file(data_dir / "logs" / "desktop.log.2020-01-01", "old");
    const auto old = std::chrono::duration_cast<std::chrono::seconds>((now - std::chrono::hours(15 * 24)).time_since_epoch());
    timeval times[2] = {{old.count(), 0}, {old.count(), 0}};
    ASSERT_EQ(::utimes((data_dir / "logs" / "desktop.log.2020-01-01").c_str(), times), 0);
    prepare_log_folder(data_dir, now);
    EXPECT_FALSE(std::filesystem::exists(data_dir / "logs" / "desktop.log.2020-01-01"));
}

TEST(Startup, DataDirectoryIsPrivateWhoeverMadeIt) {
    TempFolder folder;
    const auto owner_only = std::filesystem::perms::owner_all;
    auto permissions_of = [](const std::filesystem::path& p) {
        return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
    };
    const mode_t saved = ::umask(022);
    // Made here, and made open before (by an earlier version or by hand).
    prepare_log_folder(folder / "fresh", std::chrono::system_clock::now());
    std::filesystem::create_directories(folder / "open" / "logs");
    prepare_log_folder(folder / "open", std::chrono::system_clock::now());
    ::umask(saved);
    for (const auto& data_dir : {folder / "fresh", folder / "open"}) {
        EXPECT_EQ(permissions_of(data_dir), owner_only) << data_dir;
        EXPECT_EQ(permissions_of(data_dir / "logs"), owner_only) << data_dir;
    }
}

}  // namespace
}  // namespace lumidock::shell
