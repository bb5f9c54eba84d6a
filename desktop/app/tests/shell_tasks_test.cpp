// Status publication, runs and notifications, and the tray, over the
// framework's fake and a real backend.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lib/commands.h"
#include "lib/product.h"
#include "lib/runs.h"
#include "lib/status.h"
#include "lib/tray.h"
#include "shell_rig.h"

namespace lumidock::shell {
namespace {

namespace fs = std::filesystem;
using framework::Json;
using framework::MouseButton;
using framework::TrayEvent;
using namespace std::chrono_literals;

class ShellTasks : public ::testing::Test {
protected:
    void start_with_devices(const std::string& devices_json) {
        rig.write_config(FolderLayout::Month, 0);
        lumidock::testing::write_file(rig.data / "paired_devices.json", devices_json);
        rig.start();
    }
    void start_paired() {
        start_with_devices(
            R"([{"fingerprint":"fp-p","display_name":"Pixel 7","folder_name":"Pixel 7","paired_at":"2026-01-02T03:04:05Z"},)"
            R"({"fingerprint":"fp-a","display_name":"Anna's   Phone","folder_name":"Anna's Phone","paired_at":"2026-01-02T03:04:06Z"}])");
    }
    App& app() { return *rig.app; }

    rig::ShellRig rig;
};

TEST_F(ShellTasks, ShowStatusPublishesOnlyChanges) {
    ASSERT_TRUE(build_tray(app()));
    const auto receiving = [](std::uint8_t percent) { return UiStatus{UiStatus::Receiving{"Pixel 7", "a.jpg", percent}}; };
    show_status(app(), receiving(10));
    show_status(app(), receiving(10));
    show_status(app(), receiving(11));
    show_status(app(), UiStatus{UiStatus::Warning{"first"}});
    show_status(app(), UiStatus{UiStatus::Warning{"second"}});
    rig.fake.pump();

    std::vector<std::string> payloads;
    for (const auto& event : rig.events("status")) {
        EXPECT_EQ(event.label, std::nullopt) << "to every window";
        payloads.push_back(compact(event.payload));
    }
    EXPECT_EQ(payloads, (std::vector<std::string>{
                            R"({"state":"receiving","device":"Pixel 7","file":"a.jpg","percent":10})",
                            R"({"state":"receiving","device":"Pixel 7","file":"a.jpg","percent":11})",
                            R"({"state":"warning","text":"first"})",
                            R"({"state":"warning","text":"second"})",
                        }));
    const auto tray = rig.fake.tray();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->tooltip, "Lumidock – second") << "the tooltip follows every text";
    EXPECT_EQ(tray->menu.front().text, "second");
    EXPECT_EQ(get_status(app()), UiStatus{UiStatus::Warning{"second"}});
}

TEST_F(ShellTasks, RefreshFollowsTheServiceTheFirewallAndThePairedDevices) {
    refresh_status(app());
    EXPECT_EQ(get_status(app()), UiStatus{UiStatus::Starting{}}) << "no backend";

    start_with_devices("[]");
    refresh_status(app());
    EXPECT_EQ(get_status(app()), UiStatus{UiStatus::Unpaired{}});
    app().firewall_state.set(FirewallState::Blocked);
    refresh_status(app());
    EXPECT_EQ(get_status(app()), UiStatus{UiStatus::Warning{"The firewall is blocking incoming connections"}});
    app().firewall_state.set(FirewallState::Allowed);

    rig.core()->hub.set_error("target folder not available: gone");
    refresh_status(app());
    EXPECT_EQ(get_status(app()), UiStatus{UiStatus::Error{"target folder not available: gone"}});
    rig.fake.pump();
    EXPECT_EQ(compact(rig.events("status").back().payload), R"({"state":"error","message":"target folder not available: gone"})");
}

TEST_F(ShellTasks, TheFirstReceivingOfARunTellsTheUserOnce) {
    start_paired();
    auto core = rig.core();
    EXPECT_FALSE(transfer_in_progress(app()));
    core->hub.report_progress("u1", "Pixel 7", "a.jpg", 40);
    refresh_status(app());
    EXPECT_TRUE(transfer_in_progress(app()));
    core->hub.report_progress("u1", "Pixel 7", "a.jpg", 70);
    refresh_status(app());
    EXPECT_EQ(get_status(app()), (UiStatus{UiStatus::Receiving{"Pixel 7", "a.jpg", 70}}));

    const auto notes = rig.fake.notifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].title, "Lumidock is backing up");
    EXPECT_EQ(notes[0].body, "“Pixel 7” → " + (rig.target / "Pixel 7").string());

    // The transfer ends: "receiving" is held, but the update flow may go.
    core->hub.finish_transfer("u1");
    refresh_status(app());
    EXPECT_EQ(get_status(app()), (UiStatus{UiStatus::Receiving{"Pixel 7", "a.jpg", 70}}));
    EXPECT_FALSE(transfer_in_progress(app()));
    app().run_tracker.with([](RunTracker& tracker) { *tracker.last_activity -= 5s; });
    refresh_status(app());
    EXPECT_EQ(get_status(app()), UiStatus{UiStatus::Ready{}});
}

TEST_F(ShellTasks, DeviceTargetPathFindsTheDeviceByItsFolderOrDisplayName) {
    EXPECT_EQ(device_target_path(app(), "Pixel 7"), "") << "no backend";
    start_paired();
    const struct {
        const char* device;
        fs::path path;
    } cases[] = {
        {"Pixel 7", rig.target / "Pixel 7"},
        {"Anna's Phone", rig.target / "Anna's Phone"},  // the folder, as the service names the sender
        {"Anna's   Phone", rig.target / "Anna's Phone"},
        {"", rig.target},
        {"Anna", rig.target},
    };
    for (const auto& c : cases) EXPECT_EQ(device_target_path(app(), c.device), c.path.string()) << c.device;
}

TEST_F(ShellTasks, AQuietRunEndsWithItsNotificationAndLastRun) {
    start_paired();
    const struct {
        std::uint32_t stored;
        std::uint32_t failed;
        std::optional<std::string> body;
    } cases[] = {
        {7, 0, "7 new files from “Pixel 7” · " + (rig.target / "Pixel 7").string()},
        {1, 1, "1 new file from “Pixel 7” · " + (rig.target / "Pixel 7").string()},
        {0, 2, std::nullopt},
    };
    for (const auto& c : cases) {
        rig.fake.clear_records();
        const auto now = std::chrono::steady_clock::now();
        app().run_tracker.with([&](RunTracker& tracker) {
            tracker.note_receiving(RunProgress{"Pixel 7", "a.jpg", 1}, now - 121s);
            tracker.stored = c.stored;
            tracker.failed = c.failed;
        });
        const auto before = unix_millis(std::chrono::system_clock::now());
        notify_run_finished(app());

        const auto notes = rig.fake.notifications();
        if (c.body) {
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_EQ(notes[0].title, "Backup finished");
            EXPECT_EQ(notes[0].body, *c.body);
        } else {
            EXPECT_TRUE(notes.empty());
        }
        const auto run = get_last_run(app());
        ASSERT_TRUE(run);
        EXPECT_EQ(run->count, c.stored);
        EXPECT_EQ(run->device, "Pixel 7");
        EXPECT_EQ(run->path, (rig.target / "Pixel 7").string());
        EXPECT_GE(run->finished_at_ms, before);
        const auto finished = rig.events("run-finished");
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_EQ(finished[0].payload, to_json(*run));
        EXPECT_EQ(app().run_tracker.with([](RunTracker& t) { return t.last_failed; }), c.failed);
    }
    // Not due: nothing happens.
    rig.fake.clear_records();
    app().run_tracker.with([](RunTracker& tracker) { tracker.note_file_stored(false, std::chrono::steady_clock::now() - 119s); });
    notify_run_finished(app());
    EXPECT_TRUE(rig.events("run-finished").empty());
}

TEST_F(ShellTasks, ServerEventsAreCountedAndForwardedUnchanged) {
    start_with_devices("[]");
    auto core = rig.core();
    refresh_status(app());
    EXPECT_EQ(get_status(app()), UiStatus{UiStatus::Unpaired{}});

    // The backend's forwarder runs already; a phone pairs, then files arrive.
    ASSERT_TRUE(core->devices.with([](DeviceStore& store) { return upsert_paired_device(store, "fp-n", "New"); }));
    core->hub.send_event(ServerEvent{ServerEvent::DevicePaired{"fp-n", "New", "New"}});
    core->hub.send_event(ServerEvent{ServerEvent::FileStored{"New", "a.jpg", "/t/New/a.jpg", false}});
    core->hub.send_event(ServerEvent{ServerEvent::FileStored{"New", "a.jpg", "/t/New/a.jpg", true}});
    core->hub.send_event(ServerEvent{ServerEvent::UploadFailed{"New", "b.jpg", "hash_mismatch"}});
    ASSERT_TRUE(rig.eventually([&] { return rig.events("server-event").size() == 4; }));

    const auto forwarded = rig.events("server-event");
    EXPECT_EQ(compact(forwarded[0].payload), R"({"event":"device_paired","fingerprint":"fp-n","display_name":"New","folder_name":"New"})");
    EXPECT_EQ(compact(forwarded[2].payload),
              R"({"event":"file_stored","device":"New","name":"a.jpg","path":"/t/New/a.jpg","duplicate":true})");
    app().run_tracker.with([](const RunTracker& tracker) {
        EXPECT_EQ(tracker.stored, 1u);
        EXPECT_EQ(tracker.failed, 1u);
        EXPECT_TRUE(tracker.last_activity);
        EXPECT_EQ(tracker.device, std::nullopt) << "an event's device is not the run's";
    });
    EXPECT_NE(get_status(app()), UiStatus{UiStatus::Unpaired{}}) << "pairing re-derives at once";
}

TEST_F(ShellTasks, TrayIsBuiltWithItsMenuAndFirstImage) {
    ASSERT_TRUE(build_tray(app()));
    const auto tray = rig.fake.tray();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->id, "main");
    EXPECT_EQ(tray->tooltip, "Lumidock");
    EXPECT_FALSE(tray->menu_on_left_click);
    ASSERT_EQ(tray->menu.size(), 10u);
    EXPECT_EQ(tray->menu[0].text, "Starting …");
    EXPECT_EQ(tray->menu[6].text, "Version " + std::string(kVersion));
    EXPECT_EQ(tray->icon.rgba, tray_icon_image(UiStatus{UiStatus::Starting{}}, 0).rgba);

    rig.fake.fail_tray_creation("no tray host");
    EXPECT_EQ(build_tray(app()), framework::Status(std::unexpected(std::string("no tray host"))));
}

TEST_F(ShellTasks, TrayClicksAndMenuPicks) {
    ASSERT_TRUE(build_tray(app()));
    rig.fake.tray_event(TrayEvent{TrayEvent::Kind::Click, MouseButton::Right, framework::ButtonState::Up});
    rig.fake.tray_event(TrayEvent{TrayEvent::Kind::Click, MouseButton::Left, framework::ButtonState::Down});
    rig.fake.tray_event(TrayEvent{TrayEvent::Kind::Click, MouseButton::Middle, framework::ButtonState::Up});
    rig.fake.pump();
    EXPECT_TRUE(rig.fake.open_windows().empty());

    rig.fake.tray_click(MouseButton::Left);
    rig.fake.pump();
    EXPECT_EQ(rig.fake.open_windows(), std::vector<std::string>{"wizard"}) << "no backend: the wizard";
    rig.fake.close_window_by_user("wizard");
    rig.fake.pump();

    start_paired();
    rig.fake.tray_event(TrayEvent{TrayEvent::Kind::DoubleClick, MouseButton::Left, framework::ButtonState::Down});
    rig.fake.pump();
    EXPECT_EQ(rig.fake.open_windows(), std::vector<std::string>{"settings"}) << "a phone is paired";

    for (const char* ignored : {"status", "version", "nonsense"}) rig.fake.tray_menu_pick(ignored);
    rig.fake.tray_menu_pick("pair");
    rig.fake.pump();
    EXPECT_EQ(rig.fake.open_windows(), (std::vector<std::string>{"settings", "pair"}));

    rig.fake.tray_menu_pick("open");
    EXPECT_EQ(rig.fake.opened_paths(), std::vector<std::string>{rig.target.string()});
    rig.fake.fail_opener("no file manager");
    rig.fake.tray_menu_pick("open");  // only logged

    rig.fake.tray_menu_pick("quit");
    rig.fake.pump();
    EXPECT_EQ(rig.fake.exit_requests(), std::vector<int>{0});
}

TEST_F(ShellTasks, TrayImageFollowsTheStatusKindAndAnimatesWhileReceiving) {
    ASSERT_TRUE(build_tray(app()));
    boost::asio::co_spawn(app().runtime().executor(), refresh_tray_status(app()), boost::asio::detached);
    const auto icon_sets = [&] { return rig.fake.tray()->icon_sets; };
    ASSERT_TRUE(rig.eventually([&] { return icon_sets() >= 1; })) << "the first tick posts";
    EXPECT_EQ(rig.fake.tray()->icon.rgba, tray_icon_image(UiStatus{UiStatus::Starting{}}, 0).rgba);

    app().current_status.set(UiStatus{UiStatus::Receiving{"P", "a", 1}});
    ASSERT_TRUE(rig.eventually([&] { return icon_sets() >= 4; })) << "a new frame every tick";
    EXPECT_NE(rig.fake.tray()->icon.rgba, tray_icon_image(UiStatus{UiStatus::Starting{}}, 0).rgba);

    app().current_status.set(UiStatus{UiStatus::Warning{"w"}});
    const UiStatus warning{UiStatus::Warning{"w"}};
    ASSERT_TRUE(rig.eventually([&] { return rig.fake.tray()->icon.rgba == tray_icon_image(warning, 0).rgba; }));
    const int settled = icon_sets();
    app().current_status.set(UiStatus{UiStatus::Warning{"another text"}});
    rig.eventually([] { return false; }, 1200ms);  // three ticks
    EXPECT_EQ(icon_sets(), settled) << "the same kind posts nothing";
}

}  // namespace
}  // namespace lumidock::shell
