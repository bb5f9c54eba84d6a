// The tray's decisions and images, and the tray over the framework's fake.

#include "lib/tray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>

#include "english.h"
#include "lib/product.h"
#include "lib/tray_icons.h"

namespace lumidock::shell {
namespace {

using framework::ButtonState;
using framework::MouseButton;
using framework::TrayEvent;

UiStatus kind_of(std::string_view kind) {
    if (kind == "starting") return UiStatus{UiStatus::Starting{}};
    if (kind == "unpaired") return UiStatus{UiStatus::Unpaired{}};
    if (kind == "ready") return UiStatus{UiStatus::Ready{}};
    if (kind == "receiving") return UiStatus{UiStatus::Receiving{"P", "f", 1}};
    if (kind == "warning") return UiStatus{UiStatus::Warning{"w"}};
    return UiStatus{UiStatus::Error{"e"}};
}

TEST(TrayMenu, TenEntriesInTheirOrder) {
    const auto entries = tray_menu_entries("0.2.23");
    const struct {
        const char* id;
        const char* text;
        bool enabled;
        bool separator;
    } expected[] = {
        {"status", "Starting …", false, false},
        {"", "", false, true},
        {"open", "Open folder", true, false},
        {"pair", "Connect a new device…", true, false},
        {"settings", "Settings…", true, false},
        {"", "", false, true},
        {"version", "Version 0.2.23", false, false},
        {"update", "Check for updates", true, false},
        {"", "", false, true},
        {"quit", "Quit", true, false},
    };
    ASSERT_EQ(entries.size(), std::size(expected));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].separator, expected[i].separator) << i;
        if (expected[i].separator) continue;
        EXPECT_EQ(entries[i].id, expected[i].id) << i;
        EXPECT_EQ(entries[i].text, expected[i].text) << i;
        EXPECT_EQ(entries[i].enabled, expected[i].enabled) << i;
    }
}

TEST(TrayClick, OnlyALeftReleaseOrALeftDoubleClickOpensAWindow) {
    const struct {
        TrayEvent event;
        bool opens;
    } cases[] = {
        {{TrayEvent::Kind::Click, MouseButton::Left, ButtonState::Up}, true},
        {{TrayEvent::Kind::Click, MouseButton::Left, ButtonState::Down}, false},
        {{TrayEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Down}, true},
        {{TrayEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Up}, true},
        {{TrayEvent::Kind::Click, MouseButton::Right, ButtonState::Up}, false},
        {{TrayEvent::Kind::Click, MouseButton::Middle, ButtonState::Up}, false},
        {{TrayEvent::Kind::DoubleClick, MouseButton::Right, ButtonState::Up}, false},
        {{TrayEvent::Kind::Enter, MouseButton::Left, ButtonState::Up}, false},
        {{TrayEvent::Kind::Move, MouseButton::Left, ButtonState::Up}, false},
        {{TrayEvent::Kind::Leave, MouseButton::Left, ButtonState::Up}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(opens_window(cases[i].event), cases[i].opens) << i;
}

TEST(TrayAnimation, PostsOnlyWhenTheKindOrTheFrameChanges) {
    TrayAnimation animation;
    using Post = TrayAnimation::Post;
    const struct {
        UiStatus status;
        std::optional<Post> post;
    } ticks[] = {
        {UiStatus{UiStatus::Starting{}}, Post{"starting", 0}},  // the first tick always posts
        {UiStatus{UiStatus::Starting{}}, std::nullopt},
        {UiStatus{UiStatus::Warning{"a"}}, Post{"warning", 0}},
        {UiStatus{UiStatus::Warning{"another text"}}, std::nullopt},  // texts do not change the image
        {UiStatus{UiStatus::Error{"x"}}, Post{"error", 0}},
        {UiStatus{UiStatus::Receiving{"P", "a", 1}}, Post{"receiving", 1}},
        {UiStatus{UiStatus::Receiving{"P", "a", 2}}, Post{"receiving", 2}},
        {UiStatus{UiStatus::Receiving{"P", "b", 3}}, Post{"receiving", 0}},
        {UiStatus{UiStatus::Receiving{"P", "b", 4}}, Post{"receiving", 1}},
        {UiStatus{UiStatus::Ready{}}, Post{"ready", 0}},
        {UiStatus{UiStatus::Ready{}}, std::nullopt},
        {UiStatus{UiStatus::Receiving{"P", "c", 1}}, Post{"receiving", 1}},  // a new phase starts at 1 again
    };
    for (std::size_t i = 0; i < std::size(ticks); ++i) EXPECT_EQ(animation.tick(ticks[i].status), ticks[i].post) << i;
}

TEST(TrayImages, EightDistinct32x32ImagesThatDecode) {
    EXPECT_EQ(embedded_tray_icons().size(), 8u);
    std::set<std::vector<std::uint8_t>> distinct;
    for (const char* kind : {"starting", "unpaired", "ready", "warning", "error"}) {
        const auto image = tray_icon_image(kind_of(kind), 0);
        EXPECT_EQ(image.width, 32u);
        EXPECT_EQ(image.height, 32u);
        EXPECT_EQ(image.rgba.size(), 32u * 32u * 4u);
        EXPECT_EQ(tray_icon_image(kind_of(kind), 2).rgba, image.rgba) << kind << ": the frame is ignored";
        distinct.insert(image.rgba);
    }
    for (unsigned frame = 0; frame < 3; ++frame) {
        const auto image = tray_icon_image(kind_of("receiving"), frame);
        EXPECT_EQ(tray_icon_image(kind_of("receiving"), frame + 3).rgba, image.rgba) << "frame modulo 3";
        distinct.insert(image.rgba);
    }
    EXPECT_EQ(distinct.size(), 8u);
}

// What the tray shows is what draw_tray_icons.py drew: the badge, the white
// glyph, the mark and the transparent corner keep their colours through the
// decoder (16-bit samples without a colour space came out much paler).
TEST(TrayImages, DecodeToTheDrawnColours) {
    using Pixel = std::array<std::uint8_t, 4>;
    struct Case {
        const char* name;
        Pixel badge;
        unsigned glyph_x, glyph_y;
    };
    const Pixel grey{0x6B, 0x72, 0x80, 255}, green{0x1E, 0x9E, 0x4A, 255}, blue{0x1A, 0x8C, 0xFF, 255};
    const Case cases[] = {
        {"starting", grey, 23, 22},      {"unpaired", grey, 22, 21},      {"ready", green, 27, 21},
        {"receiving-0", blue, 23, 22},   {"receiving-1", blue, 23, 21},   {"receiving-2", blue, 23, 20},
        {"warning", {0xE0, 0x9B, 0x00, 255}, 23, 20}, {"error", {0xD9, 0x30, 0x25, 255}, 23, 20},
    };
    ASSERT_EQ(embedded_tray_icons().size(), std::size(cases));
    for (const Case& c : cases) {
        const auto icon = std::find_if(embedded_tray_icons().begin(), embedded_tray_icons().end(),
                                       [&](const EmbeddedTrayIcon& i) { return i.name == c.name; });
        ASSERT_NE(icon, embedded_tray_icons().end()) << c.name;
        const auto image = framework::decode_png(icon->png.data(), icon->png.size());
        ASSERT_TRUE(image) << c.name;
        auto at = [&](unsigned x, unsigned y) {
            const auto* p = &image->rgba.at((y * image->width + x) * 4);
            return Pixel{p[0], p[1], p[2], p[3]};
        };
        EXPECT_EQ(at(22, 17), c.badge) << c.name << ": badge";
        EXPECT_EQ(at(c.glyph_x, c.glyph_y), (Pixel{255, 255, 255, 255})) << c.name << ": glyph";
        EXPECT_EQ(at(7, 1), (Pixel{0x0D, 0x5E, 0xAF, 255})) << c.name << ": mark";
        EXPECT_EQ(at(0, 0)[3], 0) << c.name << ": corner";
    }
}

TEST(TrayTooltip, ProductNameEnDashAndText) {
    EXPECT_EQ(tray_tooltip("Ready"), "Lumidock \u2013 Ready");
}

}  // namespace
}  // namespace lumidock::shell
