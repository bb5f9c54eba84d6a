// Stand-in until the periodic firewall check lands. Delete this file with
// that change.

#include "firewall/firewall.h"
#include "lib/app.h"

namespace lumidock::shell {

boost::asio::awaitable<void> poll_firewall_state(App&) { co_return; }

}  // namespace lumidock::shell
