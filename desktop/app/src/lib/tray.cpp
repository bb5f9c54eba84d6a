/*
 * Gives the framework's tray its icon, tooltip and menu, and turns its events into actions on the
 * app. build_tray has to run first: it stores the tray's handles in App, and the apply functions
 * do nothing until they find them there. refresh_tray_status loops on a timer, asks TrayAnimation
 * whether the image has changed and, if so, posts the drawing to the main thread. Clicks and menu
 * picks come back through the callbacks that build_tray registers.
 */
#include "lib/tray.h"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "lib/app.h"
#include "lib/commands.h"
#include "lib/product.h"
#include "lib/texts.h"
#include "lib/tray_icons.h"
#include "lib/update.h"
#include "lib/windows.h"

namespace lumidock::shell {

// The ids are shared by name: handle_tray_menu_event compares against them, and
// TrayHandles::status_entry must equal "status" for the status text to reach its entry. Renaming
// one here means renaming it there too.
std::vector<framework::TrayMenuEntry> tray_menu_entries(std::string_view version) {
    using framework::TrayMenuEntry;
    const std::string version_text(version);
    return {
        TrayMenuEntry::item("status", lookup_text("status.starting"), false),
        TrayMenuEntry::make_separator(),
        TrayMenuEntry::item("open", lookup_text("menu.open"), true),
        TrayMenuEntry::item("pair", lookup_text("menu.pair"), true),
        TrayMenuEntry::item("settings", lookup_text("menu.settings"), true),
        TrayMenuEntry::make_separator(),
        TrayMenuEntry::item("version", format_text("menu.version", {{"version", version_text}}), false),
        TrayMenuEntry::item("update", lookup_text("menu.update"), true),
        TrayMenuEntry::make_separator(),
        TrayMenuEntry::item("quit", lookup_text("menu.quit"), true),
    };
}

std::span<const std::uint8_t> tray_icon_png(std::string_view kind, unsigned frame) {
    std::string name(kind);
    // Frame 4 of "receiving" looks up "receiving-1", since 4 % 3 is 1; other kinds are looked up
    // by their bare name.
    if (kind == "receiving") name += "-" + std::to_string(frame % 3);
    for (const auto& icon : embedded_tray_icons()) {
        if (icon.name == name) return icon.png;
    }
    return {};
}

framework::RgbaImage tray_icon_image(const UiStatus& status, unsigned frame) {
    const auto png = tray_icon_png(status_kind(status), frame);
    auto image = framework::decode_png(png.data(), png.size());
    // The size counts as well as the decoding: an image that decodes but is not 32 by 32 ends the
    // process too.
    if (!image || image->width != 32 || image->height != 32) {
        // The images are part of the program; a broken one is a broken build.
        std::fputs("embedded tray icon decodes\n", stderr);
        std::abort();
    }
    return std::move(*image);
}

std::string tray_tooltip(std::string_view status_text) {
    return std::string("Lumidock \u2013 ") + std::string(status_text);
}

bool opens_window(const framework::TrayEvent& event) {
    using Kind = framework::TrayEvent::Kind;
    if (event.button != framework::MouseButton::Left) return false;
    if (event.kind == Kind::DoubleClick) return true;
    // Only the release counts, so a click reported for both press and release acts once.
    return event.kind == Kind::Click && event.state == framework::ButtonState::Up;
}

std::optional<TrayAnimation::Post> TrayAnimation::tick(const UiStatus& status) {
    const std::string_view kind = status_kind(status);
    // The frame advances before the post is built, so a run of "receiving" starts at frame 1, and
    // a later run does so again because the other kinds set it back to 0.
    frame_ = kind == "receiving" ? (frame_ + 1) % 3 : 0;
    Post post{std::string(kind), frame_};
    // Kind and frame are both compared. A steady status is posted once, while "receiving" is
    // posted on each tick because its frame differs from the one before.
    if (last_ && *last_ == post) return std::nullopt;
    last_ = post;
    return post;
}

framework::Status build_tray(App& app) {
    framework::TrayOptions options;
    options.id = "main";
    options.icon = tray_icon_image(UiStatus{UiStatus::Starting{}}, 0);
    options.tooltip = kProductName;
    options.menu = tray_menu_entries(kVersion);
    options.menu_on_left_click = false;
    // The callbacks keep a reference to app, so App must outlive the tray.
    options.on_menu_event = [&app](const std::string& entry_id) { handle_tray_menu_event(app, entry_id); };
    options.on_tray_event = [&app](const framework::TrayEvent& event) { handle_tray_click(app, event); };
    options.on_shown = [&app](bool shown) { tray_shown_changed(app, shown); };
    auto tray = app.application().create_tray(std::move(options));
    // On failure app.tray stays unset, and the apply functions go on doing nothing.
    if (!tray) return std::unexpected(tray.error());
    app.tray.set(TrayHandles{std::move(*tray), "status"});
    return {};
}

void tray_shown_changed(App& app, bool shown) {
    // exchange stores the new state and returns the old one, so a repeated report of the same
    // state is neither logged nor sent to the pages.
    if (app.tray_shown.exchange(shown) == shown) return;
    if (shown)
        log::info("the tray icon is shown in the panel");
    else
        log::info("no tray shows the tray icon; a second start opens the window");
    app.application().emit("tray", framework::Json(shown));
}

void apply_tray_icon(App& app, const UiStatus& status, unsigned frame) {
    app.tray.with([&](const std::optional<TrayHandles>& handles) {
        if (!handles) return;
        (void)handles->tray->set_icon(tray_icon_image(status, frame));
    });
}

void apply_tray_status_text(App& app, const std::string& text) {
    app.tray.with([&](const std::optional<TrayHandles>& handles) {
        if (!handles) return;
        (void)handles->tray->set_menu_text(handles->status_entry, text);
        (void)handles->tray->set_tooltip(tray_tooltip(text));
    });
}

boost::asio::awaitable<void> refresh_tray_status(App& app) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    TrayAnimation animation;
    for (;;) {
        timer.expires_after(kTrayFramePeriod);
        // as_tuple hands the error over as a value instead of throwing, so a cancelled wait ends
        // the loop quietly.
        auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error) co_return;
        const UiStatus status = app.current_status.get();
        if (auto post = animation.tick(status)) {
            const unsigned frame = post->frame;
            // status and frame are captured by value because the posted call may run after this
            // round's locals are gone.
            app.application().post_to_main([&app, status, frame] { apply_tray_icon(app, status, frame); });
        }
    }
}

void handle_tray_click(App& app, const framework::TrayEvent& event) {
    if (!opens_window(event)) return;
    const auto paired = has_paired_devices(app);
    // Without an answer, or with the answer that nothing is paired, the click leads to the pair
    // window.
    if (paired && *paired) {
        open_settings_window(app);
    } else {
        open_pair_window(app);
    }
}

void handle_tray_menu_event(App& app, const std::string& entry_id) {
    if (entry_id == "update") {
        // The check waits for the network, so it runs as a task of its own and this handler
        // returns at once.
        app.spawn(check_updates_now(app));
    } else if (entry_id == "pair") {
        open_pair_window(app);
    } else if (entry_id == "settings") {
        open_settings_window(app);
    } else if (entry_id == "open") {
        if (auto opened = open_target_folder(app); !opened) log::warn("open folder failed", {{"error", opened.error()}});
    } else if (entry_id == "quit") {
        quit_app(app);
    }
}

}  // namespace lumidock::shell
