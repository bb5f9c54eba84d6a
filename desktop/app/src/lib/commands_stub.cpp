// Stand-in until the page commands land: declines every call. Delete this
// file with that change.

#include "lib/app.h"
#include "lib/commands.h"

namespace lumidock::shell {

bool invoke_handler(App&, framework::Invocation&) { return false; }

}  // namespace lumidock::shell
