// Stand-in until the tray lands: no tray at all. Delete this file with that
// change.

#include "lib/app.h"
#include "lib/tray.h"

namespace lumidock::shell {

framework::Status build_tray(App&) { return {}; }

boost::asio::awaitable<void> refresh_tray_status(App&) { co_return; }

}  // namespace lumidock::shell
