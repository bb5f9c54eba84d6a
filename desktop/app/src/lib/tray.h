#pragma once

// The tray icon and its menu.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lumidock/framework/application.h"

namespace lumidock::shell {

class App;

struct TrayHandles {
    std::shared_ptr<framework::Tray> tray;
    std::string status_entry = "status";  // the menu entry that shows the status text
};

// Main thread: creates the tray and stores its handles in App.
framework::Status build_tray(App& app);

// For the life of the process: keeps the tray image in step with the status.
boost::asio::awaitable<void> refresh_tray_status(App& app);

}  // namespace lumidock::shell
