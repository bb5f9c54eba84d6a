/*
 * Backs the Clock interface with the standard library's clocks, through one shared stateless
 * object.
 */
#include "platform/clock.h"

namespace lumidock::platform {
namespace {

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point monotonic_now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& system_clock() {
    // Built on the first call; later calls return the same object.
    static const SystemClock clock;
    return clock;
}

}  // namespace lumidock::platform
