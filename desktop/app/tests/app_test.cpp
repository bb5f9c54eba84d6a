#include "lib/app.h"

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "data_dir_lock_holder.h"
#include "english.h"
#include "lib/commands.h"
#include "lib/texts.h"
#include "lib/windows.h"
#include "platform/file_lock.h"
#include "run_command.h"
#include "service/pairing.h"
#include "shell_test_support.h"
#include "store/target_folder_lock.h"

namespace lumidock::shell {
namespace {

using namespace std::chrono_literals;
using framework::ExitDecision;
using framework::RunEvent;
using lumidock::testing::DataDirLockHolder;
using lumidock::testing::run_command;
using lumidock::testing::write_file;
using framework::testing::FakeApplication;
using testing::ShellFixture;

class AppTest : public ::testing::Test, public ShellFixture {
protected:
    std::vector<std::string> open_windows() { return fake().open_windows(); }
    bool backend_running() { return with_backend(app()).has_value(); }
};

TEST_F(AppTest, NoConfigurationOpensTheWizardAlsoAtAutostart) {
    for (const auto& args : {std::vector<std::string>{"lumidock"}, std::vector<std::string>{"lumidock", "--autostart"}}) {
        SCOPED_TRACE(args.size());
        create(args);
        ASSERT_TRUE(fake().run_setup());
        EXPECT_EQ(open_windows(), std::vector<std::string>{"wizard"});
        EXPECT_FALSE(backend_running());
        EXPECT_EQ(with_backend(app()).error(), lookup_text("error.not_running"));
        EXPECT_EQ(stop_pairing_on_close(app()).error(), lookup_text("error.not_running"));
        EXPECT_FALSE(has_paired_devices(app()).has_value());
        // Without a backend the other two openers show the wizard.
        open_pair_window(app());
        open_settings_window(app());
        EXPECT_EQ(open_windows(), std::vector<std::string>{"wizard"});
        EXPECT_EQ(fake().window_record("wizard")->focus_calls, 2);
        EXPECT_EQ(fake().windows_created().size(), 1u);
    }
}

TEST_F(AppTest, UnreadableConfigurationIsKeptLoggedAndOpensTheWizard) {
    write_file(config_path(data_dir()), "{ not json");
    create();
    ASSERT_TRUE(fake().run_setup());
    EXPECT_EQ(open_windows(), std::vector<std::string>{"wizard"});
    EXPECT_FALSE(backend_running());

    // Kept beside it under a name that says so, and named in the log with
    // the file it was.
    const auto copy = app().unreadable_config_copy.get();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->parent_path(), data_dir());
    EXPECT_TRUE(copy->filename().string().starts_with("config.json.unreadable-")) << *copy;
    EXPECT_EQ(lumidock::testing::read_file(*copy), "{ not json");
    EXPECT_FALSE(std::filesystem::exists(config_path(data_dir())));
    bool named = false;
    for (const auto& line : log_.lines())
        named = named || (line.find("config unreadable, restarting wizard") != std::string::npos &&
                          line.find(config_path(data_dir()).string()) != std::string::npos &&
                          line.find(copy->string()) != std::string::npos);
    EXPECT_TRUE(named) << ::testing::PrintToString(log_.lines());
    // The error names the fault in plain words; the parser's own words are
    // only in the debug line.
    const auto unreadable = log_.matching("config unreadable, restarting wizard");
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_NE(unreadable[0].find("fault=\"not valid JSON (line 1, column "), std::string::npos) << unreadable[0];
    EXPECT_EQ(unreadable[0].find(" at line "), std::string::npos) << unreadable[0];
    const auto parser = log_.matching("config parser message");
    ASSERT_EQ(parser.size(), 1u);
    EXPECT_NE(parser[0].find(" at line 1 column "), std::string::npos) << parser[0];

    // The wizard says where the copy is, and saving it leaves the copy be.
    EXPECT_EQ(wizard_defaults(app()).unreadable_copy, copy->string());
    ASSERT_TRUE(wizard_save(app(), (data_dir().parent_path() / "photos").string(), "Desk", false));
    EXPECT_EQ(lumidock::testing::read_file(*copy), "{ not json");
    EXPECT_TRUE(load_config(config_path(data_dir())).value());
}

TEST_F(AppTest, WizardThatCannotBeCreatedFailsTheSetup) {
    create();
    fake().fail_window_creation("no display");
    const auto setup = fake().run_setup();
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error(), "no display");
}

TEST_F(AppTest, AutostartWithAConfigurationStartsTheBackendAndOpensNoWindow) {
    save_test_config();
    create({"lumidock", "--autostart"});
    ASSERT_TRUE(fake().run_setup());
    EXPECT_TRUE(open_windows().empty());
    ASSERT_TRUE(backend_running());
    EXPECT_TRUE(fake().autostart_enabled());
    EXPECT_EQ(has_paired_devices(app()), false);
}

TEST_F(AppTest, FreshUpdateMarkerOpensNoWindow) {
    save_test_config();
    const auto marker = data_dir() / "update-relaunch";
    write_file(marker, "0.2.24");
    create();
    ASSERT_TRUE(fake().run_setup());
    EXPECT_TRUE(backend_running());
    EXPECT_TRUE(open_windows().empty());
    EXPECT_FALSE(std::filesystem::exists(marker));

    write_file(marker, "0.2.24");
    std::filesystem::last_write_time(marker, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(700));
    create();
    ASSERT_TRUE(fake().run_setup());
    EXPECT_EQ(open_windows(), std::vector<std::string>{"pair"});
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// An update restarts the program with its own arguments, often
// --autostart, and an unconfigured program opens its wizard: the marker
// goes with that start, or the next start by hand would open no window.
TEST_F(AppTest, EveryStartTakesTheUpdateMarker) {
    const auto marker = data_dir() / "update-relaunch";
    write_file(marker, "0.2.24");
    create();  // no configuration yet
    ASSERT_TRUE(fake().run_setup());
    EXPECT_EQ(open_windows(), std::vector<std::string>{"wizard"});
    EXPECT_FALSE(std::filesystem::exists(marker));

    save_test_config();
    write_file(marker, "0.2.24");
    create({"lumidock", "--autostart"});
    ASSERT_TRUE(fake().run_setup());
    EXPECT_TRUE(open_windows().empty());
    EXPECT_FALSE(std::filesystem::exists(marker));

    create();  // started by hand afterwards
    ASSERT_TRUE(fake().run_setup());
    EXPECT_EQ(open_windows(), std::vector<std::string>{"pair"});
}

TEST_F(AppTest, FirstWindowFollowsThePairedDevices) {
    save_test_config();
    create();
    ASSERT_TRUE(fake().run_setup());
    EXPECT_TRUE(backend_running());
    EXPECT_EQ(open_windows(), std::vector<std::string>{"pair"});

    save_paired_device("Pixel 7");
    create();  // the next start of the program
    ASSERT_TRUE(fake().run_setup());
    EXPECT_TRUE(backend_running());
    EXPECT_EQ(open_windows(), std::vector<std::string>{"settings"});
}

TEST_F(AppTest, FailedStartShowsTheErrorAndTheWizard) {
    save_test_config();
    write_file(data_dir() / "paired_devices.json", "[broken");
    create();
    ASSERT_TRUE(fake().run_setup());
    EXPECT_FALSE(backend_running());
    const auto status = app().current_status.get();
    const auto* error = std::get_if<UiStatus::Error>(&status.value);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->message.starts_with(format_text("error.server_start", {{"error", ""}}))) << error->message;
    EXPECT_NE(error->message.find("paired_devices.json"), std::string::npos) << error->message;
    EXPECT_TRUE(log_.has("backend start failed"));
    EXPECT_EQ(open_windows(), std::vector<std::string>{"wizard"});
}

// Another data directory's service holds the target folder: the start is
// refused before anything is written there, and the error, with who holds
// the folder, stays the status until the next start, not only until the
// next refresh.
TEST_F(AppTest, AFolderHeldForAnotherDataDirectoryIsTheErrorUntilTheNextStart) {
    save_test_config();
    const Storage storage{target_dir(), FolderLayout::Month};
    DataDirLockHolder holder([&]() -> std::shared_ptr<void> {
        auto lock = lock_target_folder(storage, data_dir().parent_path() / "other-data");
        if (!lock) return nullptr;
        return *lock;
    });
    ASSERT_TRUE(holder.holds());
    create({"lumidock", "--autostart"});
    ASSERT_TRUE(fake().run_setup());
    EXPECT_FALSE(backend_running());
    const UiStatus refused{UiStatus::Error{format_text(
        "error.server_start",
        {{"error", "The target folder " + target_dir().string() + " is in use by " + program_invocation_short_name +
                       " (process " + std::to_string(holder.pid()) +
                       ") with another data folder. Quit that program or choose another target folder."}})}};
    EXPECT_EQ(app().current_status.get(), refused);
    refresh_status(app());
    EXPECT_EQ(app().current_status.get(), refused);
    EXPECT_EQ(std::vector<std::string>{"lumidock.lock"}, [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(target_dir() / ".lumidock-tmp"))
            names.push_back(entry.path().filename());
        return names;
    }()) << "no probe, nothing else written there";

    holder.release();
    ASSERT_TRUE(start_backend(app(), config()));
    EXPECT_FALSE(std::holds_alternative<UiStatus::Error>(app().current_status.get().value));
}

TEST_F(AppTest, SecondStartBringsUpTheRightWindow) {
    create();
    ASSERT_TRUE(fake().run_setup());
    ASSERT_TRUE(fake().close_window_by_user("wizard"));  // nothing saved: nothing starts
    fake().second_instance({"lumidock", "--autostart"}, "/");
    EXPECT_EQ(open_windows(), std::vector<std::string>{"wizard"});
    ASSERT_TRUE(fake().close_window_by_user("wizard"));

    save_test_config();
    ASSERT_TRUE(start_backend(app(), config()));
    fake().second_instance({"lumidock"}, "/");
    EXPECT_EQ(open_windows(), std::vector<std::string>{"pair"});

    auto core = *with_backend(app());
    ASSERT_TRUE(core->devices.with([](DeviceStore& store) {
        return upsert_paired_device(store, std::string(43, 'B'), "Pixel 7").has_value();
    }));
    fake().second_instance({"lumidock"}, "/");
    EXPECT_EQ(open_windows(), (std::vector<std::string>{"pair", "settings"}));
}

TEST_F(AppTest, LastWindowClosedKeepsRunningQuitEnds) {
    create();
    ASSERT_TRUE(fake().run_setup());
    ASSERT_TRUE(fake().close_window_by_user("wizard"));
    ASSERT_FALSE(fake().run_events().empty());
    EXPECT_EQ(fake().run_events().back().decision, ExitDecision::Prevent);
    EXPECT_FALSE(fake().exited_with());

    fake().exit(0);
    fake().pump();
    EXPECT_EQ(fake().run_events().back().decision, ExitDecision::Allow);
    EXPECT_EQ(fake().exited_with(), 0);
    EXPECT_EQ(on_run_event(app(), RunEvent{RunEvent::Kind::Ready, std::nullopt}), ExitDecision::Allow);
}

// Every way to stop (the tray's Quit, SIGTERM at logout, Ctrl-C, a closed
// terminal) runs the one stop, once: exit code 0, the service stopped, its
// port closed.
TEST_F(AppTest, StopSignalsAndQuitRunTheOneStop) {
    const std::vector<std::pair<std::string, std::function<void(FakeApplication&)>>> ways = {
        {"quit", [](FakeApplication& fake) { fake.tray_menu_pick("quit"); }},
        {"SIGTERM", [](FakeApplication& fake) { fake.stop_signal(SIGTERM); }},
        {"SIGINT", [](FakeApplication& fake) { fake.stop_signal(SIGINT); }},
        {"SIGHUP", [](FakeApplication& fake) { fake.stop_signal(SIGHUP); }},
        // The X server ended first: the stop runs at once, nothing posted
        // runs any more.
        {"display lost", [](FakeApplication& fake) { fake.display_lost(); }},
    };
    save_test_config();
    for (const auto& [name, stop] : ways) {
        SCOPED_TRACE(name);
        log_.clear();
        create({"lumidock", "--autostart"});
        ASSERT_TRUE(fake().run_setup());
        const std::uint16_t listening = app().backend.with(
            [](const std::optional<Backend>& backend) { return backend->server.local_addr.port(); });
        stop(fake());
        // A second request while the first waits in the queue changes nothing.
        fake().stop_signal(SIGTERM);
        fake().pump();
        EXPECT_EQ(fake().exited_with(), 0);
        EXPECT_FALSE(backend_running());
        EXPECT_TRUE(app().stopped.load());
        EXPECT_TRUE(log_.has("stopping the service"));
        const auto events = fake().run_events();
        const auto exits = std::count_if(events.begin(), events.end(),
                                         [](const auto& record) { return record.event.kind == RunEvent::Kind::Exit; });
        EXPECT_EQ(exits, 1);
        if (name.starts_with("SIG")) {
            EXPECT_TRUE(log_.has("stopping on signal"));
        }
        EXPECT_EQ(log_.has("display lost; stopping"), name == "display lost");
        // Nothing listens on the port any more.
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        boost::system::error_code error;
        socket.connect({boost::asio::ip::address_v4::loopback(), listening}, error);
        EXPECT_TRUE(error) << "the server still takes connections on " << listening;
        app_.reset();
        fake_.reset();
    }
}

// The directory is the desktop's from the setup step on, before any window:
// another program cannot take it while the wizard is open.
TEST_F(AppTest, TheDataDirectoryIsHeldFromTheFirstWindow) {
    create();
    ASSERT_TRUE(fake().run_setup());
    EXPECT_EQ(open_windows(), std::vector<std::string>{"wizard"});
    const pid_t child = ::fork();
    if (child == 0) {
        // The lock file opened afresh, as another program opens it.
        auto lock = platform::try_lock_file(data_dir() / kDataDirLockFileName);
        ::_exit(!lock && platform::is_lock_held_elsewhere(lock.error()) ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process got the lock";
    const auto holder = parse_data_dir_holder(lumidock::testing::read_file(data_dir() / kDataDirLockFileName));
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, ::getpid());
}

// A directory that another program holds: the user reads why, in a message
// that names the folder and the holder, and the program ends with 4 before
// any tray or window.
TEST_F(AppTest, ADataDirectoryInUseEndsTheStartWithAMessage) {
    std::filesystem::create_directories(data_dir());
    DataDirLockHolder other(data_dir());
    ASSERT_TRUE(other.holds());
    const pid_t child = other.pid();

    create();
    const auto setup = fake().run_setup();
    fake().pump();
    other.release();
    ASSERT_TRUE(setup) << setup.error();
    const auto boxes = fake().message_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    const std::string holder = std::string(program_invocation_short_name) + " (process " + std::to_string(child) + ")";
    EXPECT_EQ(boxes[0].message, format_text("error.data_dir_in_use", {{"dir", data_dir().string()}, {"holder", holder}}));
    EXPECT_NE(boxes[0].message.find(data_dir().string()), std::string::npos);
    EXPECT_EQ(boxes[0].kind, framework::MessageKind::Error);
    EXPECT_EQ(fake().exited_with(), kExitDataDirInUse);
    EXPECT_FALSE(fake().tray()) << "no tray for a program that ends";
    EXPECT_TRUE(fake().windows_created().empty());
    EXPECT_FALSE(std::filesystem::exists(config_path(data_dir())));
    EXPECT_TRUE(log_.has("data directory in use; Lumidock ends"));
}

// Who holds the directory and how the program was started decide: at login
// beside the service nothing is wrong (no message, 0); by hand, a service
// under the user unit is named with the command that stops it for good.
TEST_F(AppTest, ADataDirectoryHeldByTheServiceAtLoginOrByHand) {
    struct Case {
        const char* name;
        bool autostart;
        std::string holder_program;
        bool holder_in_unit;
        std::optional<const char*> message_key;  // none: a quiet end with 0
    };
    const Case cases[] = {
        {"at login beside the service", true, "lumidock-service", true, std::nullopt},
        {"at login beside a service run by hand", true, "lumidock-service", false, std::nullopt},
        {"at login beside another Lumidock", true, "lumidock", false, "error.data_dir_in_use"},
        {"by hand beside the user unit", false, "lumidock-service", true, "error.data_dir_in_use_unit"},
        {"by hand beside a service run by hand", false, "lumidock-service", false, "error.data_dir_in_use"},
    };
    std::filesystem::create_directories(data_dir());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataDirLockHolder other(data_dir());
        ASSERT_TRUE(other.holds());
        // The lock file names the holder as that program would.
        write_file(data_dir() / kDataDirLockFileName, c.holder_program + " " + std::to_string(other.pid()) + "\n");
        AppOptions options = testing::test_app_options();
        long asked_for = 0;
        options.holder_in_service_unit = [&](long pid) {
            asked_for = pid;
            return c.holder_in_unit;
        };
        create(std::move(options), c.autostart ? std::vector<std::string>{"lumidock", "--autostart"}
                                               : std::vector<std::string>{"lumidock"});
        log_.clear();
        ASSERT_TRUE(fake().run_setup());
        fake().pump();
        const auto boxes = fake().message_boxes();
        EXPECT_FALSE(fake().tray());
        EXPECT_TRUE(fake().windows_created().empty());
        if (!c.message_key) {
            EXPECT_TRUE(boxes.empty());
            EXPECT_EQ(fake().exited_with(), 0);
            EXPECT_TRUE(log_.has("data directory served by lumidock-service; Lumidock ends"));
            EXPECT_FALSE(log_.has("data directory in use; Lumidock ends"));
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            const std::string holder = c.holder_program + " (process " + std::to_string(other.pid()) + ")";
            EXPECT_EQ(boxes[0].message, format_text(*c.message_key, {{"dir", data_dir().string()}, {"holder", holder}}));
            EXPECT_EQ(boxes[0].message.find("systemctl --user disable --now lumidock-service") != std::string::npos,
                      c.holder_in_unit && c.holder_program == "lumidock-service" && !c.autostart);
            EXPECT_EQ(fake().exited_with(), kExitDataDirInUse);
        }
        if (c.message_key && c.holder_program == "lumidock-service") {
            EXPECT_EQ(asked_for, other.pid());
        }
        other.release();
        app_.reset();
        fake_.reset();
    }
}

TEST(DataDirLockMessage, TheUserUnitIsNamedWithTheCommandThatStopsIt) {
    const IoError busy = IoError::os(std::make_error_code(std::errc::operation_would_block), "/d/lumidock.lock");
    const DataDirLockError known(DataDirLockError::Kind::InUse, "/home/a/.config/Lumidock", busy,
                                 DataDirHolder{"lumidock-service", 4242});
    EXPECT_EQ(data_dir_lock_message(known, true),
              "Lumidock cannot start: its data folder /home/a/.config/Lumidock is in use by lumidock-service "
              "(process 4242), which runs as a service of your user session. To stop that service for good, run\n\n"
              "systemctl --user disable --now lumidock-service\n\nthen start Lumidock again.");
    EXPECT_EQ(format_text_in(Language::German, "error.data_dir_in_use_unit",
                             {{"dir", "/home/a/.config/Lumidock"}, {"holder", "lumidock-service (Prozess 4242)"}}),
              "Lumidock kann nicht starten: Sein Datenordner /home/a/.config/Lumidock wird von lumidock-service "
              "(Prozess 4242) benutzt, der als Dienst der Benutzersitzung läuft. Um diesen Dienst dauerhaft zu "
              "beenden, bitte\n\nsystemctl --user disable --now lumidock-service\n\nausführen und Lumidock dann neu "
              "starten.");
    // Without a known holder there is no unit to name.
    const DataDirLockError unknown(DataDirLockError::Kind::InUse, "/home/a/.config/Lumidock", busy);
    EXPECT_EQ(data_dir_lock_message(unknown, true), data_dir_lock_message(unknown));
}

TEST(ServiceUnit, AProcessIsInTheUnitWhenAFolderOfItsGroupIsNamedSo) {
    const struct {
        const char* cgroup;
        bool in_unit;
    } cases[] = {
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/lumidock-service.service\n", true},
        // A unit that delegates makes groups below itself.
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/lumidock-service.service/main\n", true},
        // Version 1 hierarchies: one line per controller.
        {"12:pids:/user.slice/user-1000.slice/user@1000.service\n"
         "1:name=systemd:/user.slice/user-1000.slice/user@1000.service/app.slice/lumidock-service.service\n",
         true},
        {"0::/user.slice/user-1000.slice/session-2.scope\n", false},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-lumidock@autostart.service\n", false},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/my-lumidock-service.service\n", false},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/lumidock-service.service.d\n", false},
        {"", false},
        {"lumidock-service.service\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cgroup_in_unit(c.cgroup, kServiceUnit), c.in_unit) << c.cgroup;
    // This test runs in no such unit; a process that is gone is in none.
    EXPECT_FALSE(process_in_unit(::getpid(), kServiceUnit));
    EXPECT_FALSE(process_in_unit(-1, kServiceUnit));
}

TEST(DataDirLockMessage, NamesTheFolderAndTheHolderInBothLanguages) {
    const IoError busy = IoError::os(std::make_error_code(std::errc::operation_would_block), "/d/lumidock.lock");
    const DataDirLockError known(DataDirLockError::Kind::InUse, "/home/a/.config/Lumidock", busy,
                                 DataDirHolder{"lumidock-service", 4242});
    const DataDirLockError unknown(DataDirLockError::Kind::InUse, "/home/a/.config/Lumidock", busy);
    EXPECT_EQ(format_text_in(Language::German, "error.data_dir_in_use",
                             {{"dir", "/home/a/.config/Lumidock"},
                              {"holder", format_text_in(Language::German, "error.data_dir_holder",
                                                        {{"program", "lumidock-service"}, {"pid", "4242"}})}}),
              "Lumidock kann nicht starten: Sein Datenordner /home/a/.config/Lumidock wird von lumidock-service "
              "(Prozess 4242) benutzt. Bitte dieses Programm zuerst beenden und Lumidock dann neu starten.");
    // The process's own language: English here.
    EXPECT_EQ(data_dir_lock_message(known),
              "Lumidock cannot start: its data folder /home/a/.config/Lumidock is in use by lumidock-service "
              "(process 4242). Quit that program first, then start Lumidock again.");
    EXPECT_EQ(data_dir_lock_message(unknown),
              "Lumidock cannot start: its data folder /home/a/.config/Lumidock is in use by another Lumidock. Quit "
              "that program first, then start Lumidock again.");
}

// The pages name the tray only while a panel's tray shows the icon: they ask
// (tray_shown) and hear of each change (the event "tray").
TEST_F(AppTest, ThePagesHearWhetherAPanelsTrayShowsTheIcon) {
    create();
    ASSERT_TRUE(fake().run_setup());
    const auto answer = [&] { return fake().invoke_and_wait("wizard", "tray_shown"); };
    const auto tray_events = [&] {
        std::vector<framework::Json> payloads;
        for (const auto& event : fake().emitted())
            if (event.event == "tray") payloads.push_back(event.payload);
        return payloads;
    };
    // Until a host has taken the icon, nothing shows it.
    EXPECT_EQ(answer(), framework::CommandResult(framework::Json(false)));
    ASSERT_TRUE(fake().tray_host(true));
    fake().pump();
    EXPECT_EQ(answer(), framework::CommandResult(framework::Json(true)));
    // A second word of the same changes nothing.
    ASSERT_TRUE(fake().tray_host(true));
    ASSERT_TRUE(fake().tray_host(false));
    fake().pump();
    EXPECT_EQ(answer(), framework::CommandResult(framework::Json(false)));
    EXPECT_EQ(tray_events(), (std::vector<framework::Json>{framework::Json(true), framework::Json(false)}));
    EXPECT_TRUE(log_.has("the tray icon is shown in the panel"));
    EXPECT_TRUE(log_.has("no tray shows the tray icon; a second start opens the window"));
}

TEST_F(AppTest, OpenWindowsAreRaisedNotCreatedAgain) {
    save_test_config();
    create();
    ASSERT_TRUE(fake().run_setup());
    ASSERT_EQ(open_windows(), std::vector<std::string>{"pair"});
    ASSERT_TRUE(fake().minimize_window("pair"));
    open_pair_window(app());
    const auto pair = fake().window_record("pair");
    EXPECT_FALSE(pair->minimized);
    EXPECT_EQ(pair->show_calls, 1);
    EXPECT_EQ(pair->unminimize_calls, 1);
    EXPECT_EQ(pair->focus_calls, 1);
    open_settings_window(app());
    open_settings_window(app());
    EXPECT_EQ(fake().windows_created().size(), 2u);
    EXPECT_EQ(fake().window_record("settings")->focus_calls, 1);
}

TEST_F(AppTest, WindowsAreCreatedAsTheirLabelSays) {
    struct Case {
        std::string_view label;
        const char* title_key;
        int width;
        int height;
    };
    for (const Case& c : {Case{kWizardLabel, "window.wizard", 560, 680}, Case{kPairLabel, "window.pair", 560, 720},
                          Case{kSettingsLabel, "window.settings", 560, 720}}) {
        const auto options = window_options(c.label);
        EXPECT_EQ(options.label, c.label);
        EXPECT_EQ(options.title, lookup_text(c.title_key));
        EXPECT_EQ(options.page, "index.html");
        EXPECT_EQ(options.inner_width, c.width);
        EXPECT_EQ(options.inner_height, c.height);
        EXPECT_FALSE(options.resizable);
        EXPECT_TRUE(options.centered);
        // The product's own icon, not the framework's placeholder: 64 × 64
        // with a transparent corner.
        auto icon = framework::decode_png(options.icon_png.data(), options.icon_png.size());
        ASSERT_TRUE(icon) << c.label;
        EXPECT_EQ(icon->width, 64u);
        EXPECT_EQ(icon->height, 64u);
        EXPECT_EQ(icon->rgba.at(3), 0u) << "the top left corner is transparent";
        EXPECT_EQ(icon->rgba.at((32 * 64 + 32) * 4 + 3), 255u) << "the middle is opaque";
    }
}

TEST_F(AppTest, WizardClosedBeforeSavingStartsNothing) {
    create();
    ASSERT_TRUE(fake().run_setup());
    const auto logged = log_.lines().size();
    ASSERT_TRUE(fake().close_window_by_user("wizard"));
    EXPECT_FALSE(backend_running());
    EXPECT_EQ(log_.lines().size(), logged) << ::testing::PrintToString(log_.lines());
}

TEST_F(AppTest, WizardClosedAfterSavingStartsTheBackend) {
    create();
    ASSERT_TRUE(fake().run_setup());
    save_test_config();
    ASSERT_TRUE(fake().close_window_by_user("wizard"));
    EXPECT_TRUE(backend_running());
    EXPECT_TRUE(log_.has("backend started from wizard"));
}

TEST_F(AppTest, WizardClosedWithARunningBackendWithdrawsTheToken) {
    create();
    ASSERT_TRUE(fake().run_setup());
    save_test_config();
    ASSERT_EQ(start_backend_from_wizard(app()), WizardStart::Running);  // the wizard's own start command
    auto core = *with_backend(app());
    new_pairing_offer(*core, 1);
    EXPECT_TRUE(core->pairing.with([](const PairingState& state) { return !state.tokens.empty(); }));
    ASSERT_TRUE(fake().close_window_by_user("wizard"));
    EXPECT_FALSE(core->pairing.with([](const PairingState& state) { return !state.tokens.empty(); }));
    EXPECT_EQ(*with_backend(app()), core);  // not started again
    EXPECT_EQ(log_.matching("backend started from wizard").size(), 1u);
}

TEST_F(AppTest, WizardCloseWithAFailingStartIsLogged) {
    create();
    ASSERT_TRUE(fake().run_setup());
    save_test_config();
    write_file(data_dir() / "paired_devices.json", "[broken");
    ASSERT_TRUE(fake().close_window_by_user("wizard"));
    EXPECT_FALSE(backend_running());
    EXPECT_TRUE(log_.has("backend start from wizard failed"));
    EXPECT_TRUE(log_.has("backend start after wizard close failed"));
}

TEST_F(AppTest, RestartReplacesTheBackend) {
    save_test_config();
    create({"lumidock", "--autostart"});
    ASSERT_TRUE(fake().run_setup());
    auto first = *with_backend(app());
    const auto first_port = app().backend.with([](auto& backend) { return backend->server.local_addr.port(); });
    ASSERT_TRUE(start_backend(app(), config()));
    auto second = *with_backend(app());
    EXPECT_NE(first, second);
    const auto second_port = app().backend.with([](auto& backend) { return backend->server.local_addr.port(); });
    EXPECT_NE(second_port, 0);
    // The old server no longer accepts.
    ASSERT_TRUE(log_.wait_for("Mervanto server stopped", 10s));
    const auto probe = run_command("curl -sk -o /dev/null --max-time 5 https://127.0.0.1:" + std::to_string(first_port) +
                                   "/info; echo $?");
    EXPECT_NE(probe.output, "0\n");
}

// A phone's pairing request with its own client certificate.
class PairingPhone {
public:
    explicit PairingPhone(const std::filesystem::path& folder) : folder_(folder) {
        const auto made = run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                      "-subj /CN=phone -keyout " + (folder / "phone.key").string() + " -out " +
                                      (folder / "phone.crt").string() + " 2>/dev/null");
        if (made.status != 0) throw std::runtime_error("openssl failed");
    }
    // The HTTP status of POST /pair.
    std::string pair(std::uint16_t port, const std::string& token) const {
        write_file(folder_ / "pair.json", R"({"v":1,"token":")" + token + R"(","device_name":"Test Phone"})");
        const auto result = run_command("curl -sk -o /dev/null -w '%{http_code}' --max-time 10 --cert " +
                                        (folder_ / "phone.crt").string() + " --key " + (folder_ / "phone.key").string() +
                                        " -H 'content-type: application/json' --data-binary @" +
                                        (folder_ / "pair.json").string() + " https://127.0.0.1:" + std::to_string(port) +
                                        "/pair");
        return result.output;
    }
    // A curl command line with the phone's certificate for `path`.
    std::string curl_command(std::uint16_t port, const std::string& options, const std::string& path) const {
        return "curl -sk -o /dev/null --max-time 60 --cert " + (folder_ / "phone.crt").string() + " --key " +
               (folder_ / "phone.key").string() + " " + options + " https://127.0.0.1:" + std::to_string(port) + path;
    }
    // The answer's body.
    std::string call(std::uint16_t port, const std::string& options, const std::string& path) const {
        std::string command = curl_command(port, options, path);
        command.replace(command.find("-o /dev/null"), 12, "");
        return run_command(command).output;
    }

private:
    std::filesystem::path folder_;
};

// However the program is asked to end, a PATCH being received ends as one
// cut short: its bytes are synced and its upload's session is in
// "sessions.json" before the process goes, also for a short upload, whose
// session is otherwise written only when a request ends.
TEST_F(AppTest, TheStopKeepsWhatAPatchInFlightBrought) {
    const std::vector<std::pair<std::string, std::function<void(FakeApplication&)>>> ways = {
        {"quit", [](FakeApplication& fake) { fake.tray_menu_pick("quit"); }},
        {"SIGTERM", [](FakeApplication& fake) { fake.stop_signal(SIGTERM); }},
        {"display lost", [](FakeApplication& fake) { fake.display_lost(); }},
    };
    save_test_config();
    PairingPhone phone(folder_.path());
    const std::filesystem::path body = folder_.path() / "body.bin";
    write_file(body, std::string(4'000'000, 'x'));
    for (std::size_t i = 0; i < ways.size(); ++i) {
        const std::string protocol = i % 2 == 0 ? "--http1.1" : "--http2";
        SCOPED_TRACE(ways[i].first + " " + protocol);
        create({"lumidock", "--autostart"});
        ASSERT_TRUE(fake().run_setup());
        auto core = *with_backend(app());
        const auto port = app().backend.with([](auto& backend) { return backend->server.local_addr.port(); });
        if (i == 0) {
            ASSERT_EQ(phone.pair(port, new_pairing_offer(*core, port).token), "200");
        }

        const auto created = phone.call(port, "-X POST -H 'content-type: application/json' --data '{\"name\":\"stop-" +
                                                  std::to_string(i) + ".jpg\",\"size\":4000000,\"hash\":\"" +
                                                  std::string(43, 'A') + "\"}'", "/uploads");
        const auto at = created.find("\"upload_id\":\"");
        ASSERT_NE(at, std::string::npos) << created;
        const std::string upload_id = created.substr(at + 13, 32);
        core.reset();
        const std::filesystem::path temp = target_dir() / ".lumidock-tmp" / upload_id;
        const std::filesystem::path answer = folder_.path() / ("answer-" + std::to_string(i));
        // A slow phone: still sending when the stop comes.
        ASSERT_EQ(run_command(phone.curl_command(port, protocol + " --limit-rate 64K -X PATCH -H 'upload-offset: 0' "
                                                           "--data-binary @" + body.string() +
                                                           " -w '%{http_code} %header{upload-offset}'",
                                                 "/uploads/" + upload_id) +
                              " >" + answer.string() + " 2>/dev/null &")
                      .status,
                  0);
        const auto bytes_on_disk = [&] {
            std::error_code ec;
            const auto size = std::filesystem::file_size(temp, ec);
            return ec ? std::uintmax_t{0} : size;
        };
        for (auto until = std::chrono::steady_clock::now() + 30s;
             bytes_on_disk() == 0 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(20ms);
        ASSERT_GT(bytes_on_disk(), 0u);

        ways[i].second(fake());
        fake().pump();
        EXPECT_EQ(fake().exited_with(), 0);
        const auto kept = bytes_on_disk();
        EXPECT_GT(kept, 0u);
        EXPECT_LT(kept, 4'000'000u);
        const std::string sessions = lumidock::testing::read_file(data_dir() / "sessions.json");
        EXPECT_NE(sessions.find(upload_id), std::string::npos) << sessions;
        // The phone is not left sending into a stopped program. Over
        // HTTP/1.1 it is told what the server kept, as for any body that
        // ended early; curl gives up an HTTP/2 stream that is reset while
        // it still sends (a 204 before that, and a GOAWAY after).
        std::string told;
        for (auto until = std::chrono::steady_clock::now() + 30s;
             told.find(' ') == std::string::npos && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(20ms);
            told = lumidock::testing::read_file(answer);
        }
        EXPECT_NE(told.find(' '), std::string::npos) << "the PATCH still runs";
        if (protocol == "--http1.1") {
            EXPECT_EQ(told, "204 " + std::to_string(kept));
        }
        app_.reset();
        fake_.reset();
    }
}

TEST_F(AppTest, ClosingThePairingWindowWithdrawsTheToken) {
    save_test_config();
    create();
    ASSERT_TRUE(fake().run_setup());
    ASSERT_EQ(open_windows(), std::vector<std::string>{"pair"});
    auto core = *with_backend(app());
    const auto port = app().backend.with([](auto& backend) { return backend->server.local_addr.port(); });
    PairingPhone phone(folder_.path());

    const std::string still_open = new_pairing_offer(*core, port).token;
    ASSERT_TRUE(fake().close_window_by_user("pair"));
    EXPECT_EQ(phone.pair(port, still_open).substr(0, 1), "4");

    // The same request with a token that is still pending pairs.
    const std::string fresh = new_pairing_offer(*core, port).token;
    EXPECT_EQ(phone.pair(port, fresh), "200");
    EXPECT_EQ(has_paired_devices(app()), true);
}

}  // namespace
}  // namespace lumidock::shell
