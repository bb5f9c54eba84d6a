#pragma once

#include <chrono>
#include <optional>

namespace lumidock::platform {

// Offset of the local time zone from UTC at `when` (daylight saving
// included), or none when the system can not tell.
std::optional<std::chrono::seconds> local_utc_offset(std::chrono::system_clock::time_point when);

}  // namespace lumidock::platform
