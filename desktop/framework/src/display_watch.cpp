#include "display_watch.h"

#include <glib-unix.h>

#include <atomic>

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace lumidock::framework::gtk {
namespace {

std::atomic<DisplayLostHandler> lost_handler{nullptr};
// Set once the loss has been handed on: an Xlib call made after it (nothing
// of ours makes one) returns its error instead of ending the process.
std::atomic<bool> lost{false};

void report(const char* how) {
    DisplayLostHandler handler = lost_handler.load();
    if (handler == nullptr || lost.exchange(true)) return;
    handler(how);
}

gboolean on_hangup(gint, GIOCondition, gpointer) {
    report("the display's connection was closed");
    return G_SOURCE_REMOVE;
}

void on_closed(GdkDisplay*, gboolean is_error, gpointer) {
    report(is_error ? "the display's connection broke" : "the display was closed");
}

#ifdef GDK_WINDOWING_X11
int on_x_io_error(Display*) {
    report("the X server's connection broke");
    return 0;
}

// Xlib ends the process after the error handler unless this returns: the
// display is then marked broken and every later call on it fails at once.
void on_x_io_error_exit(Display*, void*) {}
#endif

}  // namespace

void watch_display_connection(GdkDisplay* display, DisplayLostHandler handler) {
    if (display == nullptr || lost_handler.exchange(handler) != nullptr) return;
    int fd = -1;
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) {
        Display* xdisplay = gdk_x11_display_get_xdisplay(display);
        fd = ConnectionNumber(xdisplay);
        // In place of GDK's handler, which ends the process with 1.
        XSetIOErrorHandler(&on_x_io_error);
        XSetIOErrorExitHandler(xdisplay, &on_x_io_error_exit, nullptr);
    }
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) fd = wl_display_get_fd(gdk_wayland_display_get_wl_display(display));
#endif
    // Ahead of GDK's own event source, which reads the dead connection and
    // ends the process: a main-loop iteration that finds a source of higher
    // priority ready checks none below it.
    if (fd >= 0) g_unix_fd_add_full(G_PRIORITY_HIGH, fd, GIOCondition(G_IO_HUP | G_IO_ERR), &on_hangup, nullptr, nullptr);
    g_signal_connect(display, "closed", G_CALLBACK(&on_closed), nullptr);
}

}  // namespace lumidock::framework::gtk
