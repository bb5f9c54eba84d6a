// Stand-in until the status derivation lands: stores what it is shown and
// derives nothing. Delete this file with that change.

#include "lib/app.h"
#include "lib/status.h"

namespace lumidock::shell {

void refresh_status(App&) {}

void show_status(App& app, const UiStatus& status) { app.current_status.set(status); }

}  // namespace lumidock::shell
