#include "lib/app.h"

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/commands.h"
#include "lib/texts.h"
#include "lib/windows.h"
#include "run_command.h"
#include "service/pairing.h"
#include "shell_test_support.h"

namespace lumidock::shell {
namespace {

using namespace std::chrono_literals;
using framework::ExitDecision;
using framework::RunEvent;
using lumidock::testing::run_command;
using lumidock::testing::write_file;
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

private:
    std::filesystem::path folder_;
};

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
