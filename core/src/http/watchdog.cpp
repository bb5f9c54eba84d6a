/*
 * Emits the single compiled instantiation that the header's extern template declaration relies on.
 */
#include "http/watchdog.h"

namespace lumidock {

template class BasicWatchdog<asio::steady_timer>;

}  // namespace lumidock
