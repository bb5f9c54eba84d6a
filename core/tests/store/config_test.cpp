/*
 * Checks the settings file from writing through reading to setting an unreadable one aside, then
 * the choice of the data directory with its move of older records, and finally the default target
 * folder and server name. GoogleTest builds a new fixture for each test, which brings a temporary
 * folder and a log whose lines can be compared. DataDirTest adds a set of known folders to that,
 * so no real user folder is consulted. load_config separates three outcomes, an error, no file and
 * a configuration, and load_config_keeping_unreadable adds the renaming of a file with invalid
 * content.
 */
#include "store/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "level_log.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using namespace lumidock;
using lumidock::testing::read_file;
using lumidock::testing::write_file;
using platform::FixedKnownFolders;
using platform::KnownFolder;

namespace {

// The mask drops the set-id and sticky bits, so a folder with mode 2700 still compares equal to
// owner_all, which is 0700.
fs::perms permissions_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

class ConfigTest : public ::testing::Test {
protected:
    std::vector<std::string> log_lines() { return log_.lines(); }

    lumidock::testing::LevelLog log_;
    lumidock::testing::TempFolder temp_;
    // Initialised from temp_, so it has to be declared after it.
    fs::path dir_ = temp_.path();
};

// ---- load_config / save_config ---------------------------------------------------

TEST_F(ConfigTest, SavedTextIsPrettyInFieldOrderWithoutTrailingNewline) {
    // The folder "data" does not exist yet; saving has to create it.
    const auto path = dir_ / "data" / "config.json";
    // Backslashes and quotes must come out escaped, while the slash and the multi-byte UTF-8
    // characters are written as they are.
    const Config config{"C:\\Users\\anna\\Pictures\\Lumidock", "Anna's \"PC\" \xC3\xA4/\xF0\x9F\x93\xB7", 8737, FolderLayout::Day};
    ASSERT_TRUE(save_config(path, config));
    EXPECT_EQ(read_file(path),
              "{\n"
              "  \"target_dir\": \"C:\\\\Users\\\\anna\\\\Pictures\\\\Lumidock\",\n"
              "  \"server_name\": \"Anna's \\\"PC\\\" \xC3\xA4/\xF0\x9F\x93\xB7\",\n"
              "  \"preferred_port\": 8737,\n"
              "  \"folder_layout\": \"day\"\n"
              "}");
    auto loaded = load_config(path);
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ(**loaded, config);

    // An empty name and port 0 are saved as given and not replaced by defaults. This save also
    // goes over an existing, longer file, of which nothing may remain.
    const Config other{"/home/anna/Bilder", "", 0, FolderLayout::Month};
    ASSERT_TRUE(save_config(path, other));
    EXPECT_EQ(read_file(path),
              "{\n  \"target_dir\": \"/home/anna/Bilder\",\n  \"server_name\": \"\",\n  \"preferred_port\": 0,\n"
              "  \"folder_layout\": \"month\"\n}");
    // No temporary file may be left beside the configuration after a successful save.
    EXPECT_FALSE(fs::exists(dir_ / "data" / "config.json.tmp"));
}

TEST_F(ConfigTest, SaveCreatesThePrivateDataDirectory) {
    const auto data_dir = dir_ / "roaming" / "Lumidock";
    ASSERT_TRUE(save_config(config_path(data_dir), Config{"/t", "pc"}));
    // Read, write and search for the owner and nothing for group or others.
    EXPECT_EQ(permissions_of(data_dir), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_regular_file(data_dir / "config.json"));
}

TEST_F(ConfigTest, SaveFailuresWriteNothing) {
    // A plain file where the parent folder should be makes the save fail in the file system, which
    // must not be reported as invalid data.
    write_file(dir_ / "file", "x");
    auto blocked = save_config(dir_ / "file" / "config.json", Config{"/t", "pc"});
    ASSERT_FALSE(blocked);
    EXPECT_FALSE(blocked.error().is_invalid_data());

    const auto path = dir_ / "data" / "config.json";
    ASSERT_TRUE(save_config(path, Config{"/old", "pc"}));
    const std::string before = read_file(path);
    // The byte FF cannot occur in UTF-8, so this path has no JSON form. The save has to fail
    // without touching the file already there.
    auto invalid = save_config(path, Config{fs::path("/t/\xFF"), "pc"});
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(invalid.error().is_invalid_data());
    EXPECT_EQ(invalid.error().text(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(read_file(path), before);
    EXPECT_FALSE(fs::exists(dir_ / "data" / "config.json.tmp"));
}

TEST_F(ConfigTest, MissingConfigurationIsNoneButOtherReadFailuresAreErrors) {
    // The outer result says whether reading worked, the inner one whether there was a file.
    auto missing = load_config(dir_ / "config.json");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    // A parent folder that does not exist counts as no configuration too, as on a first start.
    auto missing_folder = load_config(dir_ / "nowhere" / "config.json");
    ASSERT_TRUE(missing_folder);
    EXPECT_FALSE(missing_folder->has_value());

    write_file(dir_ / "file", "x");
    // Here a parent exists but is a file. That is a real error and must not pass for an absent
    // configuration.
    auto not_a_folder = load_config(dir_ / "file" / "config.json");
    ASSERT_FALSE(not_a_folder);
    EXPECT_FALSE(not_a_folder.error().is_invalid_data());
    EXPECT_EQ(not_a_folder.error().text(), "Not a directory (os error 20)");

    // A folder in the place of the file is an I/O error as well, not invalid content.
    fs::create_directories(dir_ / "folder" / "config.json");
    auto folder = load_config(dir_ / "folder" / "config.json");
    ASSERT_FALSE(folder);
    EXPECT_FALSE(folder.error().is_invalid_data());
}

TEST_F(ConfigTest, LoadAppliesTheReadingRules) {
    struct Case {
        std::string content;
        std::optional<Config> expected;  // none: rejected with `message`
        std::string message;
    };
    // Left without its closing brace so that cases can append fields. It is 40 characters long,
    // which explains the columns below: in the "week" case the comma is column 41, the key runs to
    // 56, the colon is 57 and the value ends at 63, where the error is reported.
    const std::string base = R"({"target_dir":"C:\\P","server_name":"pc")";
    // An absent port becomes 8737 and an absent layout Month, but an explicit null is rejected for
    // both. Unknown fields are skipped, a repeated field is an error, and the fields may also come
    // as an array in declaration order. A layout may be written as an object with a null value. A
    // leading byte order mark is refused, and 65536 is one more than a u16 can hold.
    const std::vector<Case> cases = {
        {base + "}", Config{"C:\\P", "pc", 8737, FolderLayout::Month}, ""},
        {base + R"(,"unknown":{"deep":[1,2]}})", Config{"C:\\P", "pc", 8737, FolderLayout::Month}, ""},
        {base + R"(,"folder_layout":{"day":null}})", Config{"C:\\P", "pc", 8737, FolderLayout::Day}, ""},
        {base + R"(,"preferred_port":0,"folder_layout":"month"})", Config{"C:\\P", "pc", 0, FolderLayout::Month}, ""},
        {R"(["","",9,"day"])", Config{"", "", 9, FolderLayout::Day}, ""},
        {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF" + base + "}", std::nullopt, "expected value at line 1 column 1"},
        {"{}", std::nullopt, "missing field `target_dir` at line 1 column 2"},
        {base + R"(,"folder_layout":null})", std::nullopt, "expected value at line 1 column 58"},
        {base + R"(,"folder_layout":"week"})", std::nullopt,
         "unknown variant `week`, expected `month` or `day` at line 1 column 63"},
        {base + R"(,"preferred_port":65536})", std::nullopt,
         "invalid value: integer `65536`, expected u16 at line 1 column 63"},
        {base + R"(,"preferred_port":null})", std::nullopt, "invalid type: null, expected u16 at line 1 column 62"},
        {base + R"(,"server_name":"x"})", std::nullopt, "duplicate field `server_name` at line 1 column 54"},
        {R"(["a"])", std::nullopt, "invalid length 1, expected struct Config with 4 elements at line 1 column 5"},
        {"[]", std::nullopt, "invalid length 0, expected struct Config with 4 elements at line 1 column 2"},
        {"null", std::nullopt, "invalid type: null, expected struct Config at line 1 column 4"},
    };
    const auto path = dir_ / "config.json";
    for (const auto& c : cases) {
        write_file(path, c.content);
        auto loaded = load_config(path);
        if (c.expected) {
            // The message is built only when the assertion fails, so error() is not called on a
            // result that holds a value.
            ASSERT_TRUE(loaded) << c.content << ": " << loaded.error().text();
            ASSERT_TRUE(loaded->has_value()) << c.content;
            EXPECT_EQ(**loaded, *c.expected) << c.content;
        } else {
            ASSERT_FALSE(loaded) << c.content;
            // Rejected content has to be told apart from an I/O failure, because only the former
            // leads to the file being set aside.
            EXPECT_TRUE(loaded.error().is_invalid_data()) << c.content;
            EXPECT_EQ(loaded.error().text(), c.message) << c.content;
        }
    }
}

// ---- resolve_data_dir ------------------------------------------------------------

class DataDirTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        roaming_ = dir_ / "Roaming";
        local_ = dir_ / "Local";
        fs::create_directories(roaming_);
        fs::create_directories(local_);
        folders_.set(KnownFolder::RoamingAppData, roaming_);
        folders_.set(KnownFolder::LocalAppData, local_);
        // Set but not created: it matters only when there is no roaming folder.
        folders_.set(KnownFolder::Profile, dir_ / "Profile");
    }
    // The expected result as long as a test keeps the roaming folder that SetUp registered.
    fs::path data_dir() const { return roaming_ / "Lumidock"; }

    fs::path roaming_;
    fs::path local_;
    FixedKnownFolders folders_;
};

TEST_F(DataDirTest, BaseFolderFallsBackToProfileThenCurrentFolder) {
    EXPECT_EQ(resolve_data_dir(folders_), roaming_ / "Lumidock");
    // Without a roaming folder the profile is the base, and without either the current folder is.
    EXPECT_EQ(resolve_data_dir(FixedKnownFolders({{KnownFolder::Profile, dir_ / "Profile"}})),
              dir_ / "Profile" / "Lumidock");
    EXPECT_EQ(resolve_data_dir(FixedKnownFolders()), fs::path(".") / "Lumidock");
    // Finding the folder creates nothing.
    EXPECT_FALSE(fs::exists(roaming_ / "Lumidock"));
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(DataDirTest, MovesTheLegacyRecordsOnceAndLeavesTheRest) {
    // The folder an earlier name of the data directory would have; the tests look for it under
    // both the roaming and the local folder.
    const auto legacy = roaming_ / "Mervanto";
    write_file(legacy / "config.json", "legacy config");
    write_file(legacy / "identity" / "cert.pem", "cert");
    write_file(legacy / "logs" / "old.log", "log");
    write_file(legacy / "notes.txt", "notes");

    EXPECT_EQ(resolve_data_dir(folders_), data_dir());
    EXPECT_EQ(read_file(data_dir() / "config.json"), "legacy config");
    EXPECT_EQ(read_file(data_dir() / "identity" / "cert.pem"), "cert");
    // Only certain entries are moved. Logs and unknown files stay in the old folder.
    EXPECT_FALSE(fs::exists(data_dir() / "logs"));
    EXPECT_FALSE(fs::exists(data_dir() / "notes.txt"));
    // The records are moved and not copied, so the old folder no longer holds a configuration.
    EXPECT_FALSE(fs::exists(legacy / "config.json"));
    EXPECT_TRUE(fs::exists(legacy / "notes.txt"));
    EXPECT_EQ(permissions_of(data_dir()), fs::perms::owner_all);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"info migrated data directory from=" + legacy.string() +
                                                    " to=" + data_dir().string()});

    // A later start finds the configuration and does nothing.
    write_file(legacy / "config.json", "second legacy config");
    // Cleared so that the last check covers the second call alone.
    log_.clear();
    EXPECT_EQ(resolve_data_dir(folders_), data_dir());
    // A configuration in the data directory marks the move as done, so a new one in the old folder
    // cannot overwrite current settings.
    EXPECT_EQ(read_file(data_dir() / "config.json"), "legacy config");
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(DataDirTest, OnlyTheFirstLegacyFolderWithAConfigurationIsUsed) {
    // The roaming candidate is used even though its only other entry cannot
    // be moved; the local one is never looked at again.
    write_file(roaming_ / "Mervanto" / "config.json", "roaming");
    write_file(roaming_ / "Mervanto" / "index" / "a.json", "a");
    // The data directory now exists with a filled index folder but without config.json. The move
    // still takes place, since it depends on that file and not on the folder, but the two index
    // folders are not merged.
    write_file(data_dir() / "index" / "b.json", "b");
    write_file(local_ / "Mervanto" / "config.json", "local");
    // Exists only in the local folder, so it would turn up in the data directory if that folder
    // were used as well.
    write_file(local_ / "Mervanto" / "paired_devices.json", "[]");

    resolve_data_dir(folders_);
    EXPECT_EQ(read_file(data_dir() / "config.json"), "roaming");
    EXPECT_FALSE(fs::exists(data_dir() / "paired_devices.json"));
    EXPECT_TRUE(fs::exists(local_ / "Mervanto" / "config.json"));
    EXPECT_TRUE(fs::exists(roaming_ / "Mervanto" / "index" / "a.json"));
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    // Warnings for single entries come first and the closing info line last, even when part of the
    // move failed.
    EXPECT_EQ(lines[0], "warning could not migrate legacy data from=\"" + (roaming_ / "Mervanto" / "index").string() +
                            "\" error=File exists (os error 17)");
    EXPECT_EQ(lines[1], "info migrated data directory from=" + (roaming_ / "Mervanto").string() +
                            " to=" + data_dir().string());
}

TEST_F(DataDirTest, LegacyFolderWithoutConfigurationIsIgnored) {
    write_file(roaming_ / "Mervanto" / "paired_devices.json", "[]");
    EXPECT_EQ(resolve_data_dir(folders_), data_dir());
    // Without config.json the old folder does not count, and then not even an empty data directory
    // is created.
    EXPECT_FALSE(fs::exists(data_dir()));
    EXPECT_TRUE(fs::exists(roaming_ / "Mervanto" / "paired_devices.json"));
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(DataDirTest, LegacyFilesReplaceExistingOnesAndFailuresAreLoggedPerEntry) {
    // The roaming folder holds no old records here, so the search goes on to the local one.
    const auto legacy = local_ / "Mervanto";
    write_file(legacy / "config.json", "config");
    write_file(legacy / "sessions.json", "legacy sessions");
    write_file(legacy / "paired_devices.json", "legacy devices");
    write_file(legacy / "identity" / "key.pem", "key");
    write_file(legacy / "index" / "fp.json", "index");
    // An existing file gives way to the old one of the same name, provided the data directory has
    // no config.json yet.
    write_file(data_dir() / "sessions.json", "current sessions");
    // A folder standing where a legacy file would go cannot be replaced.
    fs::create_directories(data_dir() / "paired_devices.json" / "x");

    resolve_data_dir(folders_);
    EXPECT_EQ(read_file(data_dir() / "config.json"), "config");
    EXPECT_EQ(read_file(data_dir() / "sessions.json"), "legacy sessions");
    EXPECT_EQ(read_file(data_dir() / "identity" / "key.pem"), "key");
    EXPECT_EQ(read_file(data_dir() / "index" / "fp.json"), "index");
    // An entry that cannot be moved stays where it was, and the remaining entries are moved all
    // the same.
    EXPECT_EQ(read_file(legacy / "paired_devices.json"), "legacy devices");
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "warning could not migrate legacy data from=\"" + (legacy / "paired_devices.json").string() +
                            "\" error=Is a directory (os error 21)");
    EXPECT_EQ(lines[1], "info migrated data directory from=" + legacy.string() + " to=" + data_dir().string());
}

TEST_F(DataDirTest, NothingMovesWhenTheDataDirectoryCannotBeCreated) {
    write_file(dir_ / "RoamingFile", "x");
    // With a plain file as the base, the folder Lumidock cannot be created below it.
    folders_.set(KnownFolder::RoamingAppData, dir_ / "RoamingFile");
    write_file(local_ / "Mervanto" / "config.json", "config");
    // The path is returned even so; the old records stay complete in their place.
    EXPECT_EQ(resolve_data_dir(folders_), dir_ / "RoamingFile" / "Lumidock");
    EXPECT_TRUE(fs::exists(local_ / "Mervanto" / "config.json"));
    EXPECT_TRUE(log_lines().empty());
}

// ---- defaults ----------------------------------------------------------------------

// ---- an unreadable configuration is kept aside ----------------------------------

constexpr auto kNoon = std::chrono::sys_days{std::chrono::year{2026} / 3 / 9} + std::chrono::hours{12} +
                       std::chrono::minutes{4} + std::chrono::seconds{5};

TEST_F(ConfigTest, UnreadableConfigurationIsMovedAsideAndNamed) {
    // The plain text knows two kinds of trouble: content that is not JSON, and valid JSON that
    // does not fit the settings. Both keep the parser's position. In the second line of the third
    // case "nope" starts at column 17, and the parser, expecting null, stumbles over the "o" at
    // 18.
    const struct {
        const char* name;
        const char* content;
        const char* error_start;
        // What the person is told; the parser's message is for the log.
        const char* plain;
    } cases[] = {
        {"not JSON", "{target_dir: x", "key must be a string", "not valid JSON (line 1, column 2)"},
        {"empty", "", "", "not valid JSON (line 1, column 0)"},
        {"not JSON on a later line", "{\n  \"target_dir\": nope\n}", "expected ident", "not valid JSON (line 2, column 18)"},
        {"missing field", "{}", "missing field `target_dir`", "not settings that Lumidock can use (line 1, column 2)"},
        {"port out of range", R"({"target_dir":"/x","server_name":"PC","preferred_port":70000})", "invalid value",
         "not settings that Lumidock can use (line 1, column 60)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder of its own for each case, because a second copy made at the same time would get
        // a numbered name.
        lumidock::testing::TempFolder temp;
        const auto path = temp / "config.json";
        write_file(path, c.content);
        // The time is passed in, which makes the name of the copy predictable.
        auto loaded = load_config_keeping_unreadable(path, kNoon);
        ASSERT_FALSE(loaded);
        const UnreadableConfig& unreadable = loaded.error();
        EXPECT_TRUE(unreadable.error.is_invalid_data());
        EXPECT_EQ(unreadable.file, path);
        ASSERT_TRUE(unreadable.kept);
        // The suffix is kNoon, 9 March 2026 at 12:04:05, in UTC and without separators.
        EXPECT_EQ(*unreadable.kept, temp / "config.json.unreadable-20260309T120405Z");
        EXPECT_EQ(read_file(*unreadable.kept), c.content);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(unreadable.text(), "the configuration " + path.string() + " could not be read: " + c.plain +
                                         "; it was kept as " + unreadable.kept->string());
        EXPECT_TRUE(unreadable.error.text().starts_with(c.error_start)) << unreadable.error.text();
        // The whole message must match, so the position has to stand at its very end.
        EXPECT_THAT(unreadable.error.text(), ::testing::MatchesRegex(".* at line [0-9]+ column [0-9]+"));
        // With the file aside, the next load finds no configuration and
        // saving one leaves the copy alone.
        auto next = load_config_keeping_unreadable(path, kNoon);
        ASSERT_TRUE(next);
        EXPECT_FALSE(*next);
        ASSERT_TRUE(save_config(path, Config{"/photos", "PC"}));
        EXPECT_EQ(read_file(*unreadable.kept), c.content);
    }
}

TEST_F(ConfigTest, ReadableOrMissingConfigurationStaysWhereItIs) {
    const auto path = dir_ / "config.json";
    auto missing = load_config_keeping_unreadable(path, kNoon);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    ASSERT_TRUE(save_config(path, Config{"/photos", "PC", 9000, FolderLayout::Day}));
    auto loaded = load_config_keeping_unreadable(path, kNoon);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, (Config{"/photos", "PC", 9000, FolderLayout::Day}));
    // Counts the entries of the folder: the configuration itself, with no copy and no temporary
    // file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ConfigTest, EarlierCopiesAreNeverReplaced) {
    const auto path = dir_ / "config.json";
    std::vector<fs::path> copies;
    for (const char* content : {"first", "second", "third"}) {
        // Written anew in each round because keep_config_aside has just moved the previous file
        // away.
        write_file(path, content);
        auto kept = keep_config_aside(path, kNoon);
        ASSERT_TRUE(kept) << kept.error().text();
        copies.push_back(*kept);
    }
    // All three share one time stamp, so the second and third get -2 and -3 instead of replacing
    // the first. The extra parentheses keep the commas in the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(copies, (std::vector<fs::path>{dir_ / "config.json.unreadable-20260309T120405Z",
                                              dir_ / "config.json.unreadable-20260309T120405Z-2",
                                              dir_ / "config.json.unreadable-20260309T120405Z-3"}));
    EXPECT_EQ(read_file(copies[0]), "first");
    EXPECT_EQ(read_file(copies[1]), "second");
    EXPECT_EQ(read_file(copies[2]), "third");
}

TEST_F(ConfigTest, FolderOfTheConfigurationsNameIsNotMoved) {
    fs::create_directories(dir_ / "config.json" / "inside");
    auto loaded = load_config_keeping_unreadable(dir_ / "config.json", kNoon);
    ASSERT_FALSE(loaded);
    // Neither a copy nor a failure to make one: for a folder the move is not attempted at all,
    // because this is a read error and not invalid content.
    EXPECT_FALSE(loaded.error().kept);
    EXPECT_FALSE(loaded.error().keep_error);
    EXPECT_TRUE(fs::is_directory(dir_ / "config.json" / "inside"));
    EXPECT_EQ(loaded.error().text(), "the configuration " + (dir_ / "config.json").string() +
                                         " could not be read: Is a directory");
}

TEST_F(ConfigTest, ConfigurationThatCannotBeMovedAsideIsLeftAndSaysSo) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may write into a read-only folder";
    const auto folder = dir_ / "locked";
    fs::create_directory(folder);
    write_file(folder / "config.json", "not json");
    // Without write permission on the folder its file can still be read but not renamed, as a
    // rename changes the folder.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    auto loaded = load_config_keeping_unreadable(folder / "config.json", kNoon);
    // Restored before the first assertion, since a failed one returns at once and would leave a
    // folder whose contents cannot be deleted.
    fs::permissions(folder, fs::perms::owner_all);
    ASSERT_FALSE(loaded);
    EXPECT_FALSE(loaded.error().kept);
    // Unlike the case of a folder, the move was attempted here, so its error is recorded and
    // mentioned in the text.
    ASSERT_TRUE(loaded.error().keep_error);
    EXPECT_EQ(read_file(folder / "config.json"), "not json");
    EXPECT_THAT(loaded.error().text(), ::testing::HasSubstr("it could not be kept aside"));
}

TEST(ConfigDefaults, TargetFolderIsLumidockInThePicturesFolder) {
    EXPECT_EQ(default_target_dir(FixedKnownFolders({{KnownFolder::Pictures, "/home/anna/Bilder"},
                                                    {KnownFolder::Profile, "/home/anna"}})),
              fs::path("/home/anna/Bilder/Lumidock"));
    // Without a pictures folder, Pictures below the profile is used. With no known folder at all,
    // the last check expects Lumidock directly in the current folder, without Pictures.
    EXPECT_EQ(default_target_dir(FixedKnownFolders({{KnownFolder::Profile, "/home/anna"}})),
              fs::path("/home/anna/Pictures/Lumidock"));
    EXPECT_EQ(default_target_dir(FixedKnownFolders()), fs::path("./Lumidock"));
}

// The host name is trimmed first, then loses every trailing ".local", and gets the fallback name
// if nothing is left.
TEST(ConfigDefaults, ServerNameFromHostName) {
    struct Case {
        std::optional<std::string> host;
        std::string expected;
    };
    // The order shows in the results: "anna-pc.local " loses its space and then the suffix, while
    // "anna .local" keeps the space that the suffix had hidden. Trimming covers Unicode spaces
    // such as U+00A0 and U+3000 too. The suffix is case-sensitive and must end the name, so
    // "anna-pc.localdomain" stays whole. A byte that is not UTF-8 becomes U+FFFD.
    const std::vector<Case> cases = {
        {"anna-pc", "anna-pc"},
        {" \t anna-pc \n", "anna-pc"},
        {"\xC2\xA0\xE2\x80\x83" "anna-pc\xE3\x80\x80", "anna-pc"},
        {"anna-pc.local", "anna-pc"},
        {"anna-pc.local.local", "anna-pc"},
        {"anna-pc.local ", "anna-pc"},
        {"anna-pc.LOCAL", "anna-pc.LOCAL"},
        {"anna-pc.localdomain", "anna-pc.localdomain"},
        // No second trim after the suffix is gone.
        {"anna .local", "anna "},
        {".local", "Lumidock-PC"},
        {" \t\xC2\xA0 ", "Lumidock-PC"},
        {"", "Lumidock-PC"},
        {std::nullopt, "Lumidock-PC"},
        {"pc\xFF", "pc\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server_name_from_host_name(c.host), c.expected) << c.host.value_or("(none)");
    }
    // The real name depends on the machine, so the check can only ask that there is one.
    EXPECT_FALSE(default_server_name().empty());
}

}  // namespace
