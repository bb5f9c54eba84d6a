#pragma once

// The script interface that every page of the application's windows gets
// before its own scripts: window.__LUMIDOCK__ with core.invoke,
// event.listen, window.getCurrent, and the facility areas autostart, dialog,
// notification, opener and updater. Calls travel as JSON text to the bridge's
// own script world, which adds the window's token and posts them to the
// script message handler "lumidock" (with reply) registered in that world
// only; events arrive through
// window.__LUMIDOCK_IPC__.dispatch(event, payloadText, listenerIds).

#include <string>
#include <string_view>
#include <vector>

namespace lumidock::framework {

inline constexpr const char* kBridgeHandlerName = "lumidock";
// The script world of the bridge: page script never runs in it.
inline constexpr const char* kBridgeWorldName = "lumidock-bridge";

// The six scripts in their order: the core interface, then the facility
// parts, each of which adds nothing unless the global object is there.
std::vector<std::string_view> interface_scripts();

// The source injected into one window's main frame, in the page's world:
// the window's label as data, the scripts, then the freezing of the global
// object.
std::string window_script(const std::vector<std::string_view>& scripts, const std::string& label);

// The source injected into the main frame's bridge world: the window's bridge
// token as data and the script that posts the page's calls with it.
std::string bridge_script(const std::string& token);

}  // namespace lumidock::framework
