#pragma once

// The script interface that every page of the application's windows gets
// before its own scripts: window.__LUMIDOCK__ with core.invoke,
// event.listen, window.getCurrent, and the facility areas autostart, dialog,
// notification, opener and updater. Calls travel as JSON text through the
// script message handler "lumidock" (with reply); events arrive through
// window.__LUMIDOCK_IPC__.dispatch(event, payloadText, listenerIds).

#include <string>
#include <string_view>
#include <vector>

namespace lumidock::framework {

inline constexpr const char* kBridgeHandlerName = "lumidock";

// The six scripts in their order: the core interface, then the facility
// parts, each of which adds nothing unless the global object is there.
std::vector<std::string_view> interface_scripts();

// The source injected into one window's main frame: the window's label and
// bridge token as data, the scripts, then the freezing of the global object.
std::string window_script(const std::vector<std::string_view>& scripts, const std::string& label,
                          const std::string& token);

}  // namespace lumidock::framework
