// The message dialog and the folder chooser in real GTK under Xvfb. The test
// plays the user on the chooser's own dialog (GTK's fallback when no portal
// is used).

#include <chrono>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "facilities/dialogs.h"

namespace lumidock::framework::facilities {
namespace {

namespace fs = std::filesystem;

// Drives the message dialog and the folder chooser through the live GTK main context, with the
// test code answering as the user would. No main loop runs here: pump_until turns the default
// context by hand until a condition holds or time runs out, which gives queued GTK work its turn.
// The chooser widget is not handed back by the call that opens it, so the fixture looks for it
// among the toplevel windows, answers it with a dialog response and waits for the callback. GTK
// must be initialised before a test runs, which main sees to.
template <typename Predicate>
bool pump_until(Predicate done, std::chrono::seconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // FALSE keeps the iteration from blocking; with no event pending, a blocking one could
        // sleep past the deadline. The short sleep after it stops the loop from taking a whole
        // core.
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(2000);
    }
    return true;
}

GtkWidget* chooser_dialog() {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* w = toplevels; w != nullptr; w = w->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
            found = GTK_WIDGET(w->data);
        }
    }
    // The list is ours to free but the widgets in it are not, so the pointer returned is borrowed
    // and lasts as long as the dialog does.
    g_list_free(toplevels);
    return found;
}

fs::path current_folder(GtkWidget* dialog) {
    gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    // Null, when the chooser has no current folder to report, becomes an empty path. That equals
    // no expected folder, so a polling caller simply goes on waiting.
    fs::path path = current != nullptr ? fs::path(current) : fs::path();
    g_free(current);
    return path;
}

TEST(MessageDialog, ShowsTheMessageAsPlainTextWithoutWaiting) {
    const std::string message = "Update fehlgeschlagen: 100% %s %n <b>nicht fett</b> & Co";
    GtkWidget* dialog = show_message_dialog("Lumidock", message, MessageKind::Error);
    ASSERT_NE(dialog, nullptr);
    GtkWidget* watched = dialog;
    // GObject sets watched to null when the dialog is disposed, so its end can be seen without
    // touching the dead widget.
    g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&watched));

    EXPECT_TRUE(gtk_widget_get_visible(dialog)) << "returned before it was shown";
    EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Lumidock");
    gchar* text = nullptr;
    // Both start values differ from the expected ones, so a property that was not read cannot pass
    // by accident.
    gboolean markup = TRUE;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    g_object_get(dialog, "text", &text, "use-markup", &markup, "message-type", &type, nullptr);
    EXPECT_EQ(std::string(text), message);
    EXPECT_FALSE(markup);
    EXPECT_EQ(type, GTK_MESSAGE_ERROR);
    g_free(text);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(dialog); }));

    if (const char* shot = std::getenv("FACILITIES_SCREENSHOT"); shot != nullptr) {
        // The condition never holds, so this pumps for a full second and lets the window be drawn
        // before the root window is captured.
        pump_until([] { return false; }, std::chrono::seconds(1));
        g_spawn_command_line_sync((std::string("import -window root ") + shot).c_str(), nullptr, nullptr, nullptr,
                                  nullptr);
    }

    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    EXPECT_TRUE(pump_until([&] { return watched == nullptr; })) << "the answered dialog stays";

    GtkWidget* info = show_message_dialog("Lumidock", "Lumidock 0.2.23 ist aktuell.", MessageKind::Info);
    g_object_get(info, "message-type", &type, nullptr);
    EXPECT_EQ(type, GTK_MESSAGE_INFO);
    gtk_widget_destroy(info);
}

class FolderChooser : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, hence a mutable string.
        std::string pattern = (fs::temp_directory_path() / "chooser-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        fs::create_directory(root_ / "Fotos von Anna ä");
    }
    void TearDown() override { fs::remove_all(root_); }

    // Opens the chooser, lets `answer` play the user, returns the outcome.
    std::optional<FolderDialogResult> run(const std::function<void(GtkWidget*)>& answer) {
        std::optional<FolderDialogResult> result;
        choose_folder(nullptr, FolderDialogRequest{"Zielordner wählen", root_.string()},
                      [&](FolderDialogResult r) { result = std::move(r); });
        EXPECT_FALSE(result) << "answered before the user did";
        GtkWidget* dialog = nullptr;
        EXPECT_TRUE(pump_until([&] { return (dialog = chooser_dialog()) != nullptr; }));
        if (dialog == nullptr) return std::nullopt;
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Zielordner wählen");
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        // The chooser loads its folder asynchronously, so the default path is awaited before the
        // answer may change it.
        EXPECT_TRUE(pump_until([&] { return current_folder(dialog) == root_; }))
            << "opened in " << current_folder(dialog) << ", not the default path";
        answer(dialog);
        EXPECT_TRUE(pump_until([&] { return result.has_value(); }));
        return result;
    }

    fs::path root_;
};

TEST_F(FolderChooser, AnswersTheChosenFolder) {
    const fs::path chosen = root_ / "Fotos von Anna ä";
    auto result = run([&](GtkWidget* dialog) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), chosen.c_str());
        // Accepting before the new folder has been taken up could answer with the old one.
        pump_until([&] { return current_folder(dialog) == chosen; });
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    });
    // The outer optional says that an answer came, the inner value that it was no error; what
    // remains is an optional path, empty after a cancel.
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, std::optional<std::string>(chosen.string()));
}

TEST_F(FolderChooser, AnswersNothingWhenCancelled) {
    auto result = run([](GtkWidget* dialog) { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); });
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, std::nullopt);
}

}  // namespace
}  // namespace lumidock::framework::facilities

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // GTK's own chooser, not a portal: the test answers it.
    g_setenv("GTK_USE_PORTAL", "0", TRUE);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
