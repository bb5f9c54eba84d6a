#pragma once

// Desktop notifications through libnotify (org.freedesktop.Notifications).
// libnotify is not thread-safe and its calls block on D-Bus, so every call
// runs on one thread of the notifier's own, which also owns the D-Bus proxy.

#include <functional>
#include <string>
#include <thread>

#include <glib.h>

#include "lumidock/framework/application.h"

namespace lumidock::framework::facilities {

class Notifier {
public:
    explicit Notifier(std::string app_name);
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Any thread. Title and body are plain text. `done`, when given, gets the
    // outcome on the notifier's thread.
    void show(std::string title, std::string body, std::function<void(Status)> done = {});

private:
    struct Job;
    static gboolean run_job(gpointer data);
    void run();

    std::string app_name_;
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
    bool warned_ = false;  // notifier thread only
};

}  // namespace lumidock::framework::facilities
