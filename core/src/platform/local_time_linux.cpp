#include "platform/local_time.h"

#include <ctime>

namespace lumidock::platform {

std::optional<std::chrono::seconds> local_utc_offset(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
    return std::chrono::seconds{local.tm_gmtoff};
}

}  // namespace lumidock::platform
