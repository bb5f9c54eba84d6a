#pragma once

// The tray images built into the program (drawn by
// desktop/app/icons/tray/draw_tray_icons.py, embedded at build time).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace lumidock::shell {

struct EmbeddedTrayIcon {
    std::string_view name;  // "starting", "receiving-1", …
    std::span<const std::uint8_t> png;
};

const std::vector<EmbeddedTrayIcon>& embedded_tray_icons();

}  // namespace lumidock::shell
