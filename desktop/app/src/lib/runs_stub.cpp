// Stand-in until run tracking lands. Delete this file with that change.

#include "lib/app.h"
#include "lib/runs.h"

namespace lumidock::shell {

boost::asio::awaitable<void> forward_server_events(App&, lumidock::EventReceiver) { co_return; }

boost::asio::awaitable<void> notify_when_quiet(App&) { co_return; }

}  // namespace lumidock::shell
