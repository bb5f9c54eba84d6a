#pragma once

// The tray icon and its menu: what they show and what a click or a menu pick
// does. The decisions are plain functions; the rest carries them out on the
// framework's tray, on the main thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/status.h"
#include "lumidock/framework/application.h"

namespace lumidock::shell {

class App;

struct TrayHandles {
    std::shared_ptr<framework::Tray> tray;
    std::string status_entry = "status";  // the menu entry that shows the status text
};

inline constexpr std::chrono::milliseconds kTrayFramePeriod{400};

// The ten entries, texts in the user's language; `version` fills the
// disabled version entry.
std::vector<framework::TrayMenuEntry> tray_menu_entries(std::string_view version);

// The decoded image of the status's kind; "receiving" shows frame % 3, every
// other kind ignores the frame. Ends the process with "embedded tray icon
// decodes" should an embedded image be broken.
framework::RgbaImage tray_icon_image(const UiStatus& status, unsigned frame);
// The embedded PNG of a kind ("starting", …) and frame.
std::span<const std::uint8_t> tray_icon_png(std::string_view kind, unsigned frame);

// "Lumidock – " and the status text.
std::string tray_tooltip(std::string_view status_text);

// Only a left click on release, or a left double click, opens a window.
bool opens_window(const framework::TrayEvent& event);

// The animation of the tray image: one step per 400 ms tick.
class TrayAnimation {
public:
    struct Post {
        std::string kind;
        unsigned frame = 0;
        friend bool operator==(const Post&, const Post&) = default;
    };

    // The image to post for this tick's status, none when it is the one
    // posted last. While receiving the frame advances (1, 2, 0, …); any other
    // kind resets it to 0.
    std::optional<Post> tick(const UiStatus& status);

private:
    unsigned frame_ = 0;
    std::optional<Post> last_;
};

// Main thread: creates the tray and stores its handles in App.
framework::Status build_tray(App& app);

// Main thread: a panel's tray took the icon or no longer shows it; the pages
// hear of it (event "tray") to speak of the tray only while there is one.
void tray_shown_changed(App& app, bool shown);

// Main thread: the tray image of `status`, and the status entry's text with
// the tooltip. Nothing happens before the tray exists.
void apply_tray_icon(App& app, const UiStatus& status, unsigned frame);
void apply_tray_status_text(App& app, const std::string& text);

// For the life of the process: keeps the tray image in step with the status.
boost::asio::awaitable<void> refresh_tray_status(App& app);

// Main thread: the tray's pointer events and menu picks.
void handle_tray_click(App& app, const framework::TrayEvent& event);
void handle_tray_menu_event(App& app, const std::string& entry_id);

}  // namespace lumidock::shell
