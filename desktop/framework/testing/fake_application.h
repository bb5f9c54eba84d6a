#pragma once

// An in-memory Application for shell tests: records every call, runs posted
// work only when the test pumps, and lets the test play the user (close a
// window, click the tray, pick a menu entry, call a command from a page).
// Implemented by the framework's owner; this header is its contract.

#include <deque>
#include <map>
#include <mutex>

#include "lumidock/framework/application.h"

namespace lumidock::framework::testing {

struct EmittedEvent {
    std::optional<std::string> label;  // none: to every window
    std::string event;
    Json payload;
};

struct Notification {
    std::string title;
    std::string body;
};

struct MessageBox {
    std::string title;
    std::string message;
    MessageKind kind;
};

class FakeApplication;  // see fake_application.cpp

}  // namespace lumidock::framework::testing
