// Stand-in for the update flow's tasks over App until they land; the marker
// is read for real. Delete this file with that change.

#include "lib/app.h"
#include "lib/update.h"

namespace lumidock::shell {

bool recent_update_relaunch(App& app) { return recent_update_relaunch(app.data_dir); }

boost::asio::awaitable<void> check_updates_now(App&) { co_return; }

boost::asio::awaitable<void> auto_update_loop(App&) { co_return; }

}  // namespace lumidock::shell
