#pragma once

// The end of the window system's connection. GDK's own answer to a broken
// X connection is to end the process with 1 from inside Xlib, and the
// Wayland backend does the same: a logout that takes the display first would
// leave the program's socket and send no mDNS goodbye. Here the loss reaches
// the application instead, which stops in order without drawing again.

#include <gdk/gdk.h>

namespace lumidock::framework::gtk {

// Called on the main thread, at most once, when the connection of the
// display has ended (`how` says what was seen). It must not return into the
// window system: the caller is GDK or Xlib with a dead connection.
using DisplayLostHandler = void (*)(const char* how);

// Watches `display`: its connection closed by the other side, an I/O error
// of Xlib, or GDK closing it. Once per process, after the display is open.
void watch_display_connection(GdkDisplay* display, DisplayLostHandler lost);

}  // namespace lumidock::framework::gtk
