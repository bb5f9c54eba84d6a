// The fake is what the shell's tests stand on: these cases pin the behaviour
// that must match the real backend (run events, queued main-thread work,
// command replies from other threads).

#include "testing/fake_application.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace lumidock::framework::testing {
namespace {

using namespace std::chrono_literals;

// Pins what the fake application does when code or a test acts on it. Posted work waits in a queue
// until the test pumps, so the test decides when it runs. What a user or desktop would do, such as
// closing a window, clicking the tray or losing the display, is a method call here. The hooks and
// callbacks passed in collect what the fake reports, and its records show what was asked of it, so
// a test acts first and then compares both.
WindowOptions window_options(std::string label, std::string title) {
    WindowOptions options;
    options.label = std::move(label);
    options.title = std::move(title);
    return options;
}

TEST(FakeApplication, PostedWorkRunsOnlyWhenPumpedAndInOrderAcrossThreads) {
    FakeApplication app;
    std::vector<int> ran;
    std::thread worker([&] {
        // The index is captured by value, as the loop variable has moved on by the time the work
        // runs. The worker only queues; the vector is filled by the thread that pumps, so it needs
        // no lock.
        for (int i = 0; i < 100; ++i) app.post_to_main([&ran, i] { ran.push_back(i); });
    });
    worker.join();
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(app.queued(), 100u);
    // Work posted while pumping runs in the same pump.
    app.post_to_main([&] { app.post_to_main([&] { ran.push_back(1000); }); });
    // The count is 100 posts from the worker, the outer post and the one it makes while running.
    // The outer one adds no number itself, hence 101 entries in the vector.
    EXPECT_EQ(app.pump(), 102u);
    ASSERT_EQ(ran.size(), 101u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[i], i);
    EXPECT_EQ(ran.back(), 1000);
}

TEST(FakeApplication, PumpUntilWaitsForAnotherThreadAndHasADeadline) {
    FakeApplication app;
    std::atomic<bool> done = false;
    std::thread worker([&] {
        std::this_thread::sleep_for(20ms);
        app.post_to_main([&] { done = true; });
    });
    // The flag is set by posted work, not by the worker itself, so the wait must also pump what
    // arrives meanwhile. Five seconds is a ceiling, not a delay.
    EXPECT_TRUE(app.pump_until([&] { return done.load(); }, 5s));
    worker.join();
    EXPECT_FALSE(app.pump_until([] { return false; }, 30ms));
}

TEST(FakeApplication, LastWindowClosedAsksToExitWithoutCodeAndRefusalKeepsRunning) {
    std::vector<WindowEvent> pair_events;
    AppHooks hooks;
    hooks.on_run_event = [](Application&, const RunEvent& event) {
        // The test is whether a code is present, not its value: exit(0) carries a code and is
        // allowed, while the request after the last window closes has none and is refused.
        return event.exit_code ? ExitDecision::Allow : ExitDecision::Prevent;
    };
    FakeApplication app(hooks);
    ASSERT_TRUE(app.create_window(window_options("pair", "Pair"), [&](WindowEvent e) { pair_events.push_back(e); }));
    ASSERT_TRUE(app.create_window(window_options("settings", "Settings"), nullptr));
    EXPECT_FALSE(app.create_window(window_options("pair", ""), nullptr)) << "one window per label";

    EXPECT_TRUE(app.close_window_by_user("pair"));
    EXPECT_EQ(pair_events, (std::vector<WindowEvent>{WindowEvent::CloseRequested, WindowEvent::Destroyed}));
    // One window is still open, so no exit is requested yet.
    EXPECT_TRUE(app.run_events().empty());
    EXPECT_EQ(app.window("pair"), nullptr);

    auto settings = app.window("settings");
    ASSERT_TRUE(settings);
    ASSERT_TRUE(settings->close());
    // The handle can still be called after its window is gone, and reports the failure as a
    // result.
    EXPECT_FALSE(settings->set_title("x")) << "a handle outliving its window answers errors";
    auto events = app.run_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event.kind, RunEvent::Kind::ExitRequested);
    EXPECT_FALSE(events[0].event.exit_code);
    EXPECT_EQ(events[0].decision, ExitDecision::Prevent);
    EXPECT_FALSE(app.exited_with());
    EXPECT_EQ(app.windows_closed(), (std::vector<std::string>{"pair", "settings"}));

    app.exit(0);
    EXPECT_FALSE(app.exited_with()) << "exit reaches the handler on the main thread";
    app.pump();
    EXPECT_EQ(app.exited_with(), 0);
    // Holds the codes passed to exit; the earlier request from the last window had no code and
    // does not appear.
    EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
}

TEST(FakeApplication, InvokeRepliesSynchronouslyLaterOrDeclines) {
    std::thread later;
    AppHooks hooks;
    // Returning true means the call was taken and a reply comes now or later; false declines it,
    // and the fake answers with its unknown command text.
    hooks.invoke = [&](Invocation& call) {
        if (call.command == "now") {
            call.reply(Json{{"label", call.window_label}, {"args", call.args}});
            return true;
        }
        if (call.command == "later") {
            // The reply function is copied into the thread, because the invocation is only a
            // reference and the hook has returned by the time the thread answers.
            later = std::thread([reply = call.reply] {
                std::this_thread::sleep_for(10ms);
                reply(std::unexpected(std::string("went wrong")));
            });
            return true;
        }
        return false;
    };
    FakeApplication app(hooks);
    auto now = app.invoke_and_wait("wizard", "now", Json{{"a", 1}});
    // Two layers are checked: that an answer came in time, and that it was a value and not an
    // error.
    ASSERT_TRUE(now && *now);
    EXPECT_EQ((**now)["label"], "wizard");
    EXPECT_EQ((**now)["args"]["a"], 1);

    auto pending = app.invoke("pair", "later");
    EXPECT_FALSE(pending->ready());
    auto result = pending->wait(5s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error(), "went wrong");
    // A std::thread that is still joinable when destroyed ends the program, so it is joined once
    // the reply has been seen.
    later.join();

    auto unknown = app.invoke_and_wait("pair", "nope");
    // A declined command still counts as answered: the outer result is present and holds an error.
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->error(), FakeApplication::unknown_command_text("nope"));
}

TEST(FakeApplication, TrayRecordsTextsAndPassesClicksAndMenuPicks) {
    FakeApplication app;
    std::vector<std::string> picked;
    int clicks = 0;
    TrayOptions options;
    options.id = "main";
    options.tooltip = "Lumidock";
    options.menu = {TrayMenuEntry::item("open", "Open", true), TrayMenuEntry::make_separator(),
                    TrayMenuEntry::item("version", "Version", false), TrayMenuEntry::item("quit", "Quit", true)};
    options.on_menu_event = [&](const std::string& id) { picked.push_back(id); };
    options.on_tray_event = [&](const TrayEvent&) { ++clicks; };
    auto tray = app.create_tray(options);
    ASSERT_TRUE(tray);
    ASSERT_TRUE((*tray)->set_tooltip("Lumidock – ready"));
    ASSERT_TRUE((*tray)->set_menu_text("open", "Öffnen"));
    EXPECT_FALSE((*tray)->set_menu_text("missing", "x"));
    ASSERT_TRUE((*tray)->set_icon(RgbaImage{1, 1, {1, 2, 3, 4}}));

    EXPECT_TRUE(app.tray_click());
    EXPECT_TRUE(app.tray_menu_pick("quit"));
    EXPECT_FALSE(app.tray_menu_pick("version")) << "a disabled entry cannot be picked";
    EXPECT_EQ(clicks, 1);
    // The refused pick of the disabled entry must not have reached the handler either.
    EXPECT_EQ(picked, std::vector<std::string>{"quit"});
    auto record = app.tray();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->tooltip, "Lumidock – ready");
    // Entries keep their position in the record, so index 0 is "open" with its text replaced.
    EXPECT_EQ(record->menu[0].text, "Öffnen");
    EXPECT_EQ(record->icon_sets, 1);
}

// As the real loop: the hook, then at once the exit request and the end,
// without pumping; the process ends even when the request is refused.
TEST(FakeApplication, ALostDisplayEndsTheProcessAtOnce) {
    // Run with both decisions, since a refusal must not change the outcome when the display is
    // gone.
    for (const ExitDecision decision : {ExitDecision::Allow, ExitDecision::Prevent}) {
        std::vector<std::string> seen;
        AppHooks hooks;
        hooks.on_display_lost = [&](Application&, const std::string& how) { seen.push_back("lost: " + how); };
        hooks.on_run_event = [&](Application&, const RunEvent& event) {
            seen.push_back(event.kind == RunEvent::Kind::Exit ? "exit" : "exit requested");
            return decision;
        };
        FakeApplication app(hooks);
        // This work stays queued; if the lost display pumped the queue, its text would turn up in
        // the list.
        app.post_to_main([&] { seen.push_back("posted work"); });
        app.display_lost("gone");
        EXPECT_EQ(seen, (std::vector<std::string>{"lost: gone", "exit requested", "exit"}));
        EXPECT_EQ(app.exited_with(), 0);
    }
}

TEST(FakeApplication, TheTrayHostComesAndGoes) {
    FakeApplication app;
    EXPECT_FALSE(app.tray_host(true)) << "no tray yet";
    std::vector<bool> shown;
    TrayOptions options;
    options.id = "main";
    options.on_shown = [&](bool now) { shown.push_back(now); };
    ASSERT_TRUE(app.create_tray(options));
    EXPECT_TRUE(app.tray_host(true));
    EXPECT_TRUE(app.tray_host(false));
    // One report for each change of the host, and none from creating the tray.
    EXPECT_EQ(shown, (std::vector<bool>{true, false}));
}

TEST(FakeApplication, WindowRequestsAreCounted) {
    FakeApplication app;
    auto window = app.create_window(window_options("pair", "Pairing"), nullptr);
    ASSERT_TRUE(window);
    // Minimised first, so that the unminimize call below has a state to undo.
    app.minimize_window("pair");
    ASSERT_TRUE((*window)->show());
    ASSERT_TRUE((*window)->unminimize());
    ASSERT_TRUE((*window)->set_focus());
    ASSERT_TRUE((*window)->set_title("Lumidock"));
    auto record = app.window_record("pair");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->show_calls, 1);
    EXPECT_EQ(record->unminimize_calls, 1);
    EXPECT_EQ(record->focus_calls, 1);
    EXPECT_FALSE(record->minimized);
    // The record keeps the current title apart from the options given at creation, which set_title
    // leaves alone.
    EXPECT_EQ(record->title, "Lumidock");
    EXPECT_EQ(record->options.title, "Pairing");

    // Makes the next window creation fail with this text, which the caller gets back unchanged as
    // the error.
    app.fail_window_creation("no display");
    auto failed = app.create_window(window_options("settings", ""), nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no display");
}

}  // namespace
}  // namespace lumidock::framework::testing
