/*
 * Shows GTK's message box and folder chooser without blocking: the functions return at once and
 * the answer arrives later as a "response" signal. The message box is destroyed by that signal.
 * For the folder chooser, the caller's callback travels with the signal in a heap object, which
 * the handler takes over, frees and calls with the result. Titles and messages are made valid
 * UTF-8 before GTK sees them.
 */
#include "facilities/dialogs.h"

#include "facilities/gobject_ptr.h"

namespace lumidock::framework::facilities {
namespace {

std::string valid_utf8(const std::string& text) {
    GCharPtr valid(g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size())));
    return valid.get();
}

// Allocated in choose_folder and freed in on_folder_response, which gets it as the signal's
// untyped data.
struct FolderRequest {
    std::function<void(FolderDialogResult)> done;
};

void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<FolderRequest> request(static_cast<FolderRequest*>(data));
    // Starts as "cancelled", a value holding no folder, so a response other than ACCEPT is not
    // reported as an error.
    FolderDialogResult result = std::optional<std::string>{};
    if (response == GTK_RESPONSE_ACCEPT) {
        GObjectPtr<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
        // The path is null for a location without a local path, such as some network folders.
        GCharPtr path(file ? g_file_get_path(file.get()) : nullptr);
        if (path) {
            result = std::optional<std::string>(path.get());
        } else {
            result = std::unexpected(std::string("the chosen folder is not a local folder"));
        }
    }
    // The dialog is still inside its own signal emission: let it go later.
    g_idle_add(
        [](gpointer object) -> gboolean {
            g_object_unref(object);
            return G_SOURCE_REMOVE;
        },
        dialog);
    // Runs last, when the path has been copied out of the dialog and its release is already
    // queued.
    request->done(std::move(result));
}

}  // namespace

GtkWidget* show_message_dialog(const std::string& title, const std::string& message, MessageKind kind) {
    const std::string text = valid_utf8(message);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                               kind == MessageKind::Error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), valid_utf8(title).c_str());
    // There is no parent window to place it over.
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
    // The pointer is good only until the user answers, as the response destroys the widget.
    return dialog;
}

void choose_folder(GtkWindow* parent, const FolderDialogRequest& request,
                   std::function<void(FolderDialogResult)> done) {
    const std::string title = valid_utf8(request.title);
    // A null title leaves the choice to GTK. The reference gained here is the one
    // on_folder_response drops from its idle callback.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.empty() ? nullptr : title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
    if (request.default_path && !request.default_path->empty()) {
        GObjectPtr<GFile> folder(g_file_new_for_path(request.default_path->c_str()));
        // The start folder is a convenience: its error is ignored and the chooser opens anyway.
        gtk_file_chooser_set_current_folder_file(GTK_FILE_CHOOSER(dialog), folder.get(), nullptr);
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_folder_response), new FolderRequest{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace lumidock::framework::facilities
