/*
 * Checks how stored files move to the folder that the current layout gives them, with real files
 * in temporary folders. A test writes files below a target folder, builds index entries that
 * describe them and hands both to resort_device_files, which updates the entries in place and
 * returns a report of counts. The tests then compare that report, the entries' stored paths and
 * what is on disk, since an entry and its file must agree afterwards. A table covers the moves and
 * name conflicts, and separate tests cover looping links, a trailing separator, files outside the
 * target and dating by last change.
 */
#include "store/resort.h"

#include <gtest/gtest.h>

#include <set>

#include "store/hash.h"
#include "temp_folder.h"

namespace lumidock {

// GoogleTest finds PrintTo by argument-dependent lookup, which does not see into an unnamed
// namespace, so this stands before the one below. A failed comparison then shows the counts as
// text.
void PrintTo(const ResortReport& report, std::ostream* os) { *os << to_string(report); }

namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// Read from disk once, on the first call. The reference stays valid for the rest of the run, so
// the tables can use it freely.
const std::string& exif_jpeg() {  // EXIF date 15 June 2021
    static const std::string bytes = read_file(fs::path(LUMIDOCK_TEST_FIXTURES) / "exif-date.jpg");
    return bytes;
}

// hash_file takes a path, so the content goes through a scratch file to get the same hash that a
// stored file with these bytes has.
std::string hash_of(std::string_view content) {
    TempFolder folder;
    write_file(folder / "f", content);
    return hash_file(folder / "f").value();
}

// Files and folders below `root`, relative, folders with a trailing "/".
std::set<std::string> tree(const fs::path& root) {
    // A set makes the comparison independent of the order in which the iterator returns entries. A
    // target with nothing in it gives an empty set.
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        out.insert(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
    return out;
}

// Size and hash come from `content`, not from the file at `stored`, so an entry can also describe
// a file that was never written.
IndexEntry entry_for(const fs::path& stored, std::string_view content, std::optional<std::string> capture_time = {},
                     std::optional<std::string> album = {}) {
    return IndexEntry{stored.filename().string(), content.size(), hash_of(content), stored, std::move(capture_time),
                      std::move(album)};
}

struct StoredSpec {
    std::string path;  // relative to the target folder
    std::string content;
    std::optional<std::string> capture_time = std::nullopt;
    std::optional<std::string> album = std::nullopt;
    // When false only the index entry is made. This serves for a deleted file, and for a second
    // entry whose file the first one has already written.
    bool on_disk = true;
};

TEST(ResortDeviceFiles, Table) {
    const std::string plain = "no exif";
    struct Case {
        std::string title;
        FolderLayout layout;
        std::vector<StoredSpec> stored;
        // A plain path gets the content "other"; a path ending in "=exif" gets the JPEG's bytes,
        // making it identical to a stored photo.
        std::vector<std::string> other_files;  // not in the index
        ResortReport expected;
        // In the order of `stored`; an entry that was not moved keeps its old path here.
        std::vector<std::string> expected_paths;  // the entries' stored paths afterwards
        std::set<std::string> expected_tree;
    };
    // The photo of 15 June 2021 belongs in 2021/2021-06 by month and in 2021/2021-06-15 by day,
    // below its device folder "Anna". The clip's capture time, 00:30 on 1 March at +09:00, is
    // still 29 February in UTC, yet 2024-03-01 is expected: the date as written in the capture
    // time counts, not the UTC day.
    const Case cases[] = {
        {"month to day, emptied month folder removed",
         FolderLayout::Day,
         {{.path = "Anna/2021/2021-06/IMG.jpg", .content = exif_jpeg()}},
         {},
         {.moved = 1},
         {"Anna/2021/2021-06-15/IMG.jpg"},
         {"Anna/", "Anna/2021/", "Anna/2021/2021-06-15/", "Anna/2021/2021-06-15/IMG.jpg"}},
        {"already in place",
         FolderLayout::Month,
         {{.path = "Anna/2021/2021-06/IMG.jpg", .content = exif_jpeg()}},
         {},
         {.unchanged = 1},
         {"Anna/2021/2021-06/IMG.jpg"},
         {"Anna/", "Anna/2021/", "Anna/2021/2021-06/", "Anna/2021/2021-06/IMG.jpg"}},
        {"a hidden file keeps its folder and the folders above",
         FolderLayout::Month,
         {{.path = "Anna/old/deeper/IMG.jpg", .content = exif_jpeg()}},
         {"Anna/old/deeper/.nomedia"},
         {.moved = 1},
         {"Anna/2021/2021-06/IMG.jpg"},
         {"Anna/", "Anna/old/", "Anna/old/deeper/", "Anna/old/deeper/.nomedia", "Anna/2021/", "Anna/2021/2021-06/",
          "Anna/2021/2021-06/IMG.jpg"}},
        {"a chain of emptied folders goes, the device folder stays",
         FolderLayout::Month,
         {{.path = "Anna/old/deeper/IMG.jpg", .content = exif_jpeg()}},
         {},
         {.moved = 1},
         {"Anna/2021/2021-06/IMG.jpg"},
         {"Anna/", "Anna/2021/", "Anna/2021/2021-06/", "Anna/2021/2021-06/IMG.jpg"}},
        {"identical file at the destination: the entry points to it, the file stays",
         FolderLayout::Day,
         {{.path = "Anna/2021/2021-06/IMG.jpg", .content = exif_jpeg()}},
         {"Anna/2021/2021-06-15/IMG.jpg=exif"},
         {.moved = 1},
         {"Anna/2021/2021-06-15/IMG.jpg"},
         {"Anna/", "Anna/2021/", "Anna/2021/2021-06/", "Anna/2021/2021-06/IMG.jpg", "Anna/2021/2021-06-15/",
          "Anna/2021/2021-06-15/IMG.jpg"}},
        {"other content at the destination name: next collision name",
         FolderLayout::Day,
         {{.path = "Anna/2021/2021-06/IMG (2).jpg", .content = exif_jpeg()}},
         {"Anna/2021/2021-06-15/IMG (2).jpg"},
         {.moved = 1},
         {"Anna/2021/2021-06-15/IMG (2) (2).jpg"},
         {"Anna/", "Anna/2021/", "Anna/2021/2021-06-15/", "Anna/2021/2021-06-15/IMG (2).jpg",
          "Anna/2021/2021-06-15/IMG (2) (2).jpg"}},
        {"deleted file is missing",
         FolderLayout::Day,
         {{.path = "Anna/2021/2021-06/IMG.jpg", .content = exif_jpeg(), .on_disk = false}},
         {},
         {.missing = 1},
         {"Anna/2021/2021-06/IMG.jpg"},
         {}},
        {"two entries for one file: the second finds it gone",
         FolderLayout::Day,
         {{.path = "Anna/2021/2021-06/IMG.jpg", .content = exif_jpeg()},
          {.path = "Anna/2021/2021-06/IMG.jpg", .content = exif_jpeg(), .on_disk = false}},
         {},
         {.moved = 1, .missing = 1},
         {"Anna/2021/2021-06-15/IMG.jpg", "Anna/2021/2021-06/IMG.jpg"},
         {"Anna/", "Anna/2021/", "Anna/2021/2021-06-15/", "Anna/2021/2021-06-15/IMG.jpg"}},
        {"capture time and album, sanitised as on arrival",
         FolderLayout::Day,
         {{.path = "Anna/Summer 2024/2024/2024-03/clip.mp4",
           .content = plain,
           .capture_time = "2024-03-01T00:30:00+09:00",
           .album = "  Summer   2024 "}},
         {},
         {.moved = 1},
         {"Anna/Summer 2024/2024/2024-03-01/clip.mp4"},
         {"Anna/", "Anna/Summer 2024/", "Anna/Summer 2024/2024/", "Anna/Summer 2024/2024/2024-03-01/",
          "Anna/Summer 2024/2024/2024-03-01/clip.mp4"}},
        {"a file where the date folder belongs: an error, the entry stays",
         FolderLayout::Day,
         {{.path = "Anna/2021/2021-06/IMG.jpg", .content = exif_jpeg()}},
         {"Anna/2021/2021-06-15"},
         {.errors = 1},
         {"Anna/2021/2021-06/IMG.jpg"},
         {"Anna/", "Anna/2021/", "Anna/2021/2021-06/", "Anna/2021/2021-06/IMG.jpg", "Anna/2021/2021-06-15"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        TempFolder target;
        std::vector<IndexEntry> entries;
        for (const auto& s : c.stored) {
            if (s.on_disk) write_file(target / s.path, s.content);
            entries.push_back(entry_for(target / s.path, s.content, s.capture_time, s.album));
        }
        for (const auto& other_file : c.other_files) {
            // Without a "=", find gives npos and substr(0, npos) is the whole string, so the path
            // needs no separate handling.
            const auto eq = other_file.find('=');
            write_file(target / other_file.substr(0, eq), eq == std::string::npos ? "other" : exif_jpeg());
        }

        const ResortReport report = resort_device_files(Storage{target.path(), c.layout}, entries);
        EXPECT_EQ(report, c.expected);
        // Must stop the test on a mismatch, because the loop below indexes expected_paths by the
        // entries' positions.
        ASSERT_EQ(entries.size(), c.expected_paths.size());
        for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].stored_path, target / c.expected_paths[i]);
        EXPECT_EQ(tree(target.path()), c.expected_tree);
    }
}

// A stored file that can not be looked at (a failing drive; here a link
// that loops) is an error, not a missing file, and its entry stays.
TEST(ResortDeviceFiles, AFileThatCanNotBeLookedAtIsAnErrorNotMissing) {
    TempFolder target;
    const fs::path stored = target / "Anna/2021/2021-06/IMG.jpg";
    std::vector<IndexEntry> entries{entry_for(stored, exif_jpeg())};
    fs::create_directories(stored.parent_path());
    // The link's target is its own file name, resolved relative to its own folder, so following it
    // leads back to itself and the lookup fails with an error other than "not found".
    fs::create_symlink(stored.filename(), stored);
    EXPECT_EQ(resort_device_files(Storage{target.path(), FolderLayout::Day}, entries), (ResortReport{.errors = 1}));
    EXPECT_EQ(entries[0].stored_path, stored);
}

TEST(ResortDeviceFiles, TrailingSeparatorOnTheTarget) {
    TempFolder target;
    const fs::path stored = target / "Anna" / "2021" / "2021-06" / "IMG.jpg";
    write_file(stored, exif_jpeg());
    std::vector<IndexEntry> entries{entry_for(stored, exif_jpeg())};
    // The trailing "/" gives the path an empty last component, which must neither make the stored
    // file seem to lie outside the target nor lead the clean-up to remove the target folder.
    const Storage storage{target.path().string() + "/", FolderLayout::Day};

    EXPECT_EQ(resort_device_files(storage, entries), (ResortReport{.moved = 1}));
    EXPECT_EQ(read_file(target / "Anna/2021/2021-06-15/IMG.jpg"), exif_jpeg());
    EXPECT_FALSE(fs::exists(target / "Anna/2021/2021-06"));
    EXPECT_TRUE(fs::exists(target.path()));

    // Running again at once changes nothing.
    EXPECT_EQ(resort_device_files(storage, entries), (ResortReport{.unchanged = 1}));
}

TEST(ResortDeviceFiles, OnlyFilesBelowTheTargetByWholeComponents) {
    TempFolder root;
    // Target "<root>/b" and a file under "<root>/bc": a text prefix, not a folder below.
    const fs::path stored = root / "bc" / "Anna" / "2021" / "2021-06" / "IMG.jpg";
    // The target folder itself, created empty so that the last check can show nothing was moved
    // into it.
    const fs::path directly_in_target = root / "b";
    write_file(stored, exif_jpeg());
    fs::create_directories(directly_in_target);
    std::vector<IndexEntry> entries{entry_for(stored, exif_jpeg()), entry_for(root / "elsewhere.jpg", "x")};
    write_file(root / "elsewhere.jpg", "x");

    const ResortReport report = resort_device_files(Storage{root / "b", FolderLayout::Day}, entries);
    // Both files exist on disk, so here "missing" counts entries whose path is not below the
    // target.
    EXPECT_EQ(report, (ResortReport{.missing = 2}));
    EXPECT_EQ(read_file(stored), exif_jpeg());
    EXPECT_EQ(entries[0].stored_path, stored);
    EXPECT_TRUE(fs::is_empty(root / "b"));
}

TEST(ResortDeviceFiles, WithoutDatesTheUtcDayOfTheLastChangeDecides) {
    TempFolder target;
    const fs::path stored = target / "Anna" / "2025" / "2025-01" / "note.txt";
    write_file(stored, "plain");
    // 2024-12-31T23:30:00Z: the previous day in UTC of a local time east of UTC.
    const std::chrono::sys_seconds when = std::chrono::sys_days{std::chrono::year{2024} / 12 / 31} + std::chrono::hours{23} +
                      std::chrono::minutes{30};
    // File times use file_clock, whose epoch may differ from the system clock's, hence the
    // conversion. At +01:00 this instant is already 00:30 on 1 January 2025, so a local date would
    // pick another year's folder.
    fs::last_write_time(stored, std::chrono::file_clock::from_sys(when));
    std::vector<IndexEntry> entries{entry_for(stored, "plain")};

    EXPECT_EQ(resort_device_files(Storage{target.path(), FolderLayout::Day}, entries), (ResortReport{.moved = 1}));
    EXPECT_EQ(entries[0].stored_path, target / "Anna/2024/2024-12-31/note.txt");
    // Both levels go: 2025-01 is emptied by the move, and 2025 is then empty too.
    EXPECT_FALSE(fs::exists(target / "Anna/2025"));
}

TEST(ResortReport, TextFormAndSum) {
    ResortReport sum{.moved = 1, .unchanged = 2};
    // Fields are added one by one: moved is 1 + 1 = 2, while unchanged, not named here, stays 2.
    sum += ResortReport{.moved = 1, .missing = 3, .errors = 4};
    EXPECT_EQ(to_string(sum), "ResortReport { moved: 2, unchanged: 2, missing: 3, errors: 4 }");
}

}  // namespace
}  // namespace lumidock
