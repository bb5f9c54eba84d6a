#pragma once

// The icon of every window: desktop/app/icons/64x64.png (64 × 64, RGBA),
// embedded at build time.

#include <cstdint>
#include <span>

namespace lumidock::shell {

std::span<const std::uint8_t> window_icon_png();

}  // namespace lumidock::shell
