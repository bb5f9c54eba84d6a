#pragma once

// The message dialog and the folder chooser. Main thread only.

#include <functional>
#include <string>

#include <gtk/gtk.h>

#include "lumidock/framework/application.h"

namespace lumidock::framework::facilities {

// Shows a non-modal GtkMessageDialog with one button and returns at once;
// the dialog destroys itself when answered. The message is shown as plain
// text, never read as a format or as markup.
GtkWidget* show_message_dialog(const std::string& title, const std::string& message, MessageKind kind);

// Asks the user for one folder with the desktop's chooser (the portal's
// when GTK uses portals). `done` runs once on the main thread with the
// folder, or nothing when the user cancelled.
void choose_folder(GtkWindow* parent, const FolderDialogRequest& request,
                   std::function<void(FolderDialogResult)> done);

}  // namespace lumidock::framework::facilities
