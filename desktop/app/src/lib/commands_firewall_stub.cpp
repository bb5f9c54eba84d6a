// Stand-in until the firewall commands land with the firewall check: answers
// the last known state and adds no rule. Delete this file with that change.

#include "lib/app.h"
#include "lib/commands.h"

namespace lumidock::shell {

boost::asio::awaitable<FirewallState> firewall_status(App& app) { co_return app.firewall_state.get(); }

boost::asio::awaitable<std::expected<FirewallState, std::string>> firewall_allow(App&) {
    co_return std::unexpected(std::string("adding the firewall rule is not available in this build"));
}

}  // namespace lumidock::shell
