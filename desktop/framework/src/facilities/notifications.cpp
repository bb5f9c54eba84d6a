#include "facilities/notifications.h"

#include <cstring>

#include <libnotify/notify.h>
#include <spdlog/spdlog.h>

#include "facilities/gobject_ptr.h"

namespace lumidock::framework::facilities {

struct Notifier::Job {
    Notifier* notifier;
    std::string title;
    std::string body;
    std::function<void(Status)> done;
};

namespace {

bool server_takes_body_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* cap = caps; cap != nullptr; cap = cap->next) {
        if (std::strcmp(static_cast<const char*>(cap->data), "body-markup") == 0) markup = true;
    }
    g_list_free_full(caps, g_free);
    return markup;
}

Status show_now(const std::string& title, const std::string& body) {
    // A server that reads markup in the body would take "<" and "&" of a
    // file or device name as markup; the summary is plain text anyway.
    std::string shown = body;
    if (server_takes_body_markup()) {
        GCharPtr escaped(g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size())));
        shown = escaped.get();
    }
    GObjectPtr<NotifyNotification> notification(notify_notification_new(title.c_str(), shown.c_str(), nullptr));
    GErrorPtr error;
    if (!notify_notification_show(notification.get(), error.out())) return std::unexpected(error.message());
    return {};
}

}  // namespace

Notifier::Notifier(std::string app_name)
    : app_name_(std::move(app_name)), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] { run(); });
}

Notifier::~Notifier() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void Notifier::run() {
    // The proxy that libnotify creates on first use delivers its signals to
    // the thread-default context of the thread that made it: this one.
    g_main_context_push_thread_default(context_);
    notify_init(app_name_.c_str());
    g_main_loop_run(loop_);
    notify_uninit();
    g_main_context_pop_thread_default(context_);
}

void Notifier::show(std::string title, std::string body, std::function<void(Status)> done) {
    auto* job = new Job{this, std::move(title), std::move(body), std::move(done)};
    g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, &Notifier::run_job, job,
                               [](gpointer data) { delete static_cast<Job*>(data); });
}

gboolean Notifier::run_job(gpointer data) {
    auto* job = static_cast<Job*>(data);
    Status status = show_now(job->title, job->body);
    if (!status) {
        // Without a notification server every notification fails: say so once.
        if (!job->notifier->warned_) {
            spdlog::warn("notification not shown error={}", status.error());
            job->notifier->warned_ = true;
        } else {
            spdlog::debug("notification not shown error={}", status.error());
        }
    }
    if (job->done) job->done(std::move(status));
    return G_SOURCE_REMOVE;
}

}  // namespace lumidock::framework::facilities
