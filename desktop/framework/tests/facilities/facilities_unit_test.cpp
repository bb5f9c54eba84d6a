// Facility logic that needs no display and no bus: the Exec quoting of the
// autostart entry (checked against GIO's own launcher), the entry's life
// cycle, the opener's scope and the tray icon's pixel order.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "facilities/autostart.h"
#include "facilities/facility_set.h"
#include "facilities/opener.h"
#include "facilities/sni_tray.h"

namespace lumidock::framework::facilities {
namespace {

namespace fs = std::filesystem;

// Checks facility code that works on strings, files and bytes, against written-out values or by
// reading the result back through GLib and GIO. TempDir gives a test a folder of its own and
// removes it with its contents at the end, also when a failed ASSERT leaves the test early. The
// autostart tests write an entry below such a folder, then read, launch, replace or remove it.
// Some tests change XDG_CONFIG_HOME, which the whole process shares, and put the old value back as
// their last step.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "facilities-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so a comparison with expected text then fails.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

TEST(ExecQuoting, FollowsTheDesktopEntryRules) {
    struct Case {
        std::string argument;
        std::string value;
    };
    // Two layers of escaping meet in an Exec value. Quoting puts a backslash before a double
    // quote, backtick, dollar sign or backslash; the string layer then doubles every backslash. So
    // a\b becomes a\\b and then a\\\\b, while a tab needs only the string layer's \t. A percent
    // sign is doubled because a single one starts a field code, and an empty argument needs its
    // quotes or it would vanish.
    const Case cases[] = {
        {"/usr/bin/lumidock", "/usr/bin/lumidock"},
        {"--autostart", "--autostart"},
        {"", R"("")"},
        {"/opt/My Apps/lumidock", R"("/opt/My Apps/lumidock")"},
        {"/opt/100%/lumidock", "/opt/100%%/lumidock"},
        {"/opt/100% sure/x", R"("/opt/100%% sure/x")"},
        {R"(/opt/a"b)", R"("/opt/a\\"b")"},
        {"/opt/$HOME", R"("/opt/\\$HOME")"},
        {"/opt/`id`", R"("/opt/\\`id\\`")"},
        {R"(/opt/back\slash)", R"("/opt/back\\\\slash")"},
        {"/opt/it's", R"("/opt/it's")"},
        {"/opt/tab\there", R"("/opt/tab\there")"},
        {"/opt/line\nbreak", R"("/opt/line\nbreak")"},
        {"/opt/a;b&c|d", R"("/opt/a;b&c|d")"},
        {"/opt/Ünïcödé", "/opt/Ünïcödé"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_exec_argument(c.argument), c.value) << c.argument;
}

// TryExec is a plain string value: GLib's key file reader must give back each
// path byte for byte, however awkward.
TEST(StringValue, ReadsBackThroughGLibsKeyFile) {
    // The last path ends in a backslash, which unescaped would join with the line end or stand as
    // a broken escape.
    const std::string paths[] = {
        "/usr/bin/lumidock",    R"(/opt/back\slash)",  "/opt/line\nbreak", "/opt/tab\there",
        "/opt/cr\rhere",         "/opt/Lumi dock/ü %", R"(/opt/"q" $x `y`)", R"(/opt/end\)",
    };
    for (const auto& path : paths) {
        const std::string text = "[Desktop Entry]\nTryExec=" + escape_string_value(path) + "\n";
        GKeyFile* file = g_key_file_new();
        GError* error = nullptr;
        // The streamed message is evaluated only when the assertion fails, which is when error is
        // set and may be dereferenced.
        ASSERT_TRUE(g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, &error))
            << path << ": " << error->message;
        // get_string undoes the escapes, whereas get_value would return the raw text of the line.
        gchar* read = g_key_file_get_string(file, "Desktop Entry", "TryExec", &error);
        ASSERT_NE(read, nullptr) << path << ": " << error->message;
        EXPECT_EQ(std::string(read), path);
        g_free(read);
        g_key_file_free(file);
    }
}

// GIO's launcher (what GNOME's session uses) reads the entry: the program
// must arrive with its path and argument byte for byte. A percent sign in the
// program's path is left to the table above: GIO looks the program up before
// it undoes "%%", and so refuses any such entry however it is written.
TEST(AutostartEntry, LaunchesTheExecutableWithAnAwkwardPathIntact) {
    TempDir temp;
    // The folder name gathers the characters that Exec quoting must handle, together with an
    // apostrophe, parentheses and a letter outside ASCII.
    const fs::path folder = temp.path() / R"(Lumi "dock" it's $HOME \ `x` ü (1))";
    fs::create_directories(folder);
    const fs::path program = folder / "lumidock";
    const fs::path record = temp.path() / "argv.json";
    {
        // The enclosing block closes the script before it is launched: buffered text must reach
        // the disk, and Linux refuses to execute a file that is still open for writing.
        std::ofstream script(program);
        // Written aside and renamed, so that the record is whole once it exists.
        const fs::path partial = temp.path() / "argv.json.partial";
        // Dumping the paths as JSON yields quoted literals that Python reads too, so the quotes
        // and backslashes in them cannot break the script.
        script << "#!/usr/bin/python3\nimport json, os, sys\nopen(" << nlohmann::json(partial.string()).dump()
               << ", 'w').write(json.dumps(sys.argv))\nos.replace(" << nlohmann::json(partial.string()).dump()
               << ", " << nlohmann::json(record.string()).dump() << ")\n";
    }
    // GIO rejects an entry whose TryExec program is not executable, so the permission must be set
    // before the entry is loaded.
    fs::permissions(program, fs::perms::owner_all);

    // The autostart folder does not exist yet; enable has to create it.
    const fs::path entry = temp.path() / "autostart" / "app.lumidock.desktop";
    Autostart autostart(entry, "Lumidock", program.string(), {"--autostart"});
    ASSERT_TRUE(autostart.enable());

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << read_text(entry);
    // TryExec names the program, so that once it is removed a session that
    // honours the key starts nothing.
    gchar* try_exec = g_desktop_app_info_get_string(info, "TryExec");
    EXPECT_EQ(try_exec != nullptr ? std::string(try_exec) : "(none)", program.string());
    g_free(try_exec);
    GError* error = nullptr;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << error->message;
    g_object_unref(info);

    // The launch returns once the process is started, not when it has finished, so the record is
    // awaited with a deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(record)) << "the launched program did not run";
    const auto argv = nlohmann::json::parse(read_text(record));
    // Comparing the whole argv also catches a path split at its spaces or an extra argument.
    EXPECT_EQ(argv, nlohmann::json({program.string(), "--autostart"}));
}

TEST(AutostartEntry, IsWrittenRewrittenWhenMovedAndRemoved) {
    TempDir temp;
    const fs::path entry = temp.path() / "config" / "autostart" / "app.lumidock.desktop";
    Autostart autostart(entry, "Lumidock", "/usr/bin/lumidock", {"--autostart"});
    EXPECT_FALSE(autostart.enabled());

    ASSERT_TRUE(autostart.enable());
    EXPECT_TRUE(autostart.enabled());
    EXPECT_EQ(read_text(entry),
              "[Desktop Entry]\nType=Application\nName=Lumidock\nTryExec=/usr/bin/lumidock\n"
              "Exec=/usr/bin/lumidock --autostart\n");
    struct stat before {};
    ASSERT_EQ(::stat(entry.c_str(), &before), 0);

    // Enabling at every start must not touch an entry that is already right.
    ASSERT_TRUE(autostart.enable());
    struct stat again {};
    ASSERT_EQ(::stat(entry.c_str(), &again), 0);
    // Replacing the file by a rename would give it another inode number, so an equal number shows
    // that the entry was not swapped for a new one.
    EXPECT_EQ(again.st_ino, before.st_ino);

    // Same entry file, other program path: this stands for an application that was moved. The
    // space brings quotes into Exec, while TryExec is a plain value and stays without them.
    Autostart moved(entry, "Lumidock", "/opt/Lumi dock/lumidock", {"--autostart"});
    ASSERT_TRUE(moved.enable());
    EXPECT_NE(read_text(entry).find("\nTryExec=/opt/Lumi dock/lumidock\nExec=\"/opt/Lumi dock/lumidock\" --autostart\n"),
              std::string::npos);
    // The folder may hold nothing but the entry, so a temporary file from the rewriting would show
    // here.
    for (const auto& file : fs::directory_iterator(entry.parent_path())) {
        EXPECT_EQ(file.path().filename(), "app.lumidock.desktop") << "left behind: " << file.path();
    }

    ASSERT_TRUE(moved.disable());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(moved.enabled());
    EXPECT_TRUE(moved.disable()) << "disabling twice is no error";
}

TEST(AutostartEntry, RefusesAPathThatNoEntryCanHold) {
    TempDir temp;
    const fs::path entry = temp.path() / "app.lumidock.desktop";
    EXPECT_FALSE(Autostart(entry, "Lumidock", "relative/lumidock", {"--autostart"}).enable());
    // The bytes ff and fe never occur in UTF-8, and a desktop entry must be valid UTF-8.
    EXPECT_FALSE(Autostart(entry, "Lumidock", "/opt/\xff\xfe/lumidock", {"--autostart"}).enable());
    EXPECT_FALSE(fs::exists(entry));
}

TEST(AutostartEntry, LivesInTheUsersConfigFolder) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied, because the pointer from getenv may no longer be valid once the variable is changed.
    // After that, saved is only compared with null.
    const std::string restore = saved != nullptr ? saved : "";

    ::setenv("XDG_CONFIG_HOME", "/srv/conf", 1);
    EXPECT_EQ(autostart_entry_path("app.lumidock.desktop"), "/srv/conf/autostart/app.lumidock.desktop");
    const fs::path home_config = fs::path(g_get_home_dir()) / ".config" / "autostart" / "app.lumidock.desktop";
    ::setenv("XDG_CONFIG_HOME", "relative/conf", 1);
    // The base directory rules ignore a relative value, so the result is the same as with no
    // variable at all.
    EXPECT_EQ(autostart_entry_path("app.lumidock.desktop"), home_config);
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(autostart_entry_path("app.lumidock.desktop"), home_config);

    // If the variable was unset at the start nothing is left to do, as it has just been unset
    // above.
    if (saved != nullptr) ::setenv("XDG_CONFIG_HOME", restore.c_str(), 1);
}

// The application's autostart: the entry named after the identifier, for
// this very executable, with the shell's launch argument.
TEST(FacilitySet, AutostartNamesThisExecutableInTheConfigFolder) {
    TempDir temp;
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    const std::string restore = saved != nullptr ? saved : "";
    ::setenv("XDG_CONFIG_HOME", temp.path().c_str(), 1);

    AppConfig config;
    config.product_name = "Lumidock";
    config.identifier = "app.lumidock";
    Facilities chosen;
    // Both facilities are switched off, and the refusal from open_path further down follows from
    // that.
    chosen.notifications = false;
    chosen.opener = false;
    FacilitySet set(config, chosen);
    EXPECT_FALSE(set.autostart_enabled());
    ASSERT_TRUE(set.enable_autostart());
    const fs::path entry = temp.path() / "autostart" / "app.lumidock.desktop";
    // The expected text uses the real escaping helpers, because the build folder's path is not
    // known beforehand and may need them.
    EXPECT_EQ(read_text(entry), "[Desktop Entry]\nType=Application\nName=Lumidock\nTryExec=" +
                                    escape_string_value(executable_path()) + "\nExec=" +
                                    quote_exec_argument(executable_path()) + " --autostart\n");
    // Both sides of the comparison above come from executable_path, so a wrong path would pass
    // there; the file name is checked on its own.
    EXPECT_EQ(fs::path(executable_path()).filename(), "facilities_unit_test");
    ASSERT_TRUE(set.disable_autostart());
    EXPECT_FALSE(fs::exists(entry));

    EXPECT_EQ(set.open_path("/tmp"), Status(std::unexpected(std::string("opening folders is not supported"))));

    if (saved != nullptr) ::setenv("XDG_CONFIG_HOME", restore.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
}

TEST(OpenerScope, AdmitsMailTelephoneAndWebAddressesOnly) {
    struct Case {
        const char* url;
        bool allowed;
    };
    // The scheme is matched without regard to case, and web addresses need the two slashes. Spaces
    // and control characters are refused anywhere, as are Unicode spaces, the zero width space and
    // bytes that are not UTF-8. Other letters outside ASCII pass, as in the address ending in
    // "café".
    const Case cases[] = {
        {"https://example.invalid/help", true},
        {"http://example.invalid/", true},
        {"HTTPS://EXAMPLE.invalid/", true},
        {"mailto:anna@example.invalid", true},
        {"tel:+49301234567", true},
        {"file:///etc/passwd", false},
        {"file:///home/anna/Bilder", false},
        {"https:relative", false},
        {"javascript:alert(1)", false},
        {"ftp://example.invalid/", false},
        {"lumidock://localhost/index.html", false},
        {"/etc/passwd", false},
        {"", false},
        {"mailto", false},
        {"https://example.invalid/x\nfile:///etc/passwd", false},
        {"https://example.invalid/a b", false},
        {"https://example.invalid/ --help", false},
        {"https://example.invalid/\tx", false},
        {"https://example.invalid/\x7f", false},
        {"https://example.invalid/\u00a0x", false},
        {"https://example.invalid/\u2028x", false},
        {"https://example.invalid/\u200bx", false},
        {"https://example.invalid/\xff", false},
        {"https://example.invalid/caf\u00e9", true},
        {"mailto:a@example.invalid\r\nBcc:b@example.invalid", false},
    };
    for (const auto& c : cases) EXPECT_EQ(url_in_opener_scope(c.url), c.allowed) << c.url;
}

TEST(OpenerScope, RefusesAFileAddressWithoutOpeningIt) {
    auto opened = open_url("file:///etc/passwd");
    // Stops here on success, since error() may only be read from a failed result.
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Not allowed to open url file:///etc/passwd");
}

TEST(TrayIcon, PixelsGoOutAsArgbInNetworkOrder) {
    // Each pixel's alpha moves from last to first: 10 20 30 ff becomes ff 10 20 30. The second
    // pixel has alpha 0 and keeps its colours, so they are not multiplied by the alpha.
    RgbaImage image{2, 1, {0x10, 0x20, 0x30, 0xff, 0xaa, 0xbb, 0xcc, 0x00}};
    EXPECT_EQ(rgba_to_argb32(image), (std::vector<std::uint8_t>{0xff, 0x10, 0x20, 0x30, 0x00, 0xaa, 0xbb, 0xcc}));
}

}  // namespace
}  // namespace lumidock::framework::facilities
