/*
 * Runs place_file and finalize_upload against real folders on disk and checks both the returned
 * result and what is left behind. An upload is written below the target's temporary folder and
 * hashed, then placed under the first usable name in a destination folder. The tests compare the
 * returned path and duplicate flag with the folder's contents, and several also check whether the
 * source survived. The finalize_upload tests add the step before, in which device, album and date
 * choose the folder, and the step after, in which the caller releases the temporary file.
 */
#include "store/placement.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <latch>
#include <map>
#include <thread>

#include "store/folders.h"
#include "store/hash.h"
#include "store/target_folder.h"
#include "temp_folder.h"

namespace lumidock {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// Hashes through a real file in a scratch folder of its own, so the extra file never shows up in
// the trees and file counts the tests compare.
std::string hash_of(std::string_view content) {
    TempFolder folder;
    write_file(folder / "f", content);
    return hash_file(folder / "f").value();
}

// Every file below `root` with its content, relative paths as keys.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    // The iterator throws when `root` does not exist, so a caller has to create the folder before
    // taking a snapshot of it.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string key = fs::relative(entry.path(), root).string();
        // The link check has to come first: is_directory() follows links, so a link to a folder
        // would be recorded as a folder, and a dangling one would fall through to read_file.
        if (entry.is_symlink()) out[key] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory()) out[key + "/"] = "";
        else out[key] = read_file(entry.path());
    }
    return out;
}

// An upload waiting in the temporary folder of `target`.
fs::path upload(const fs::path& target, std::string_view id, std::string_view content) {
    // Nothing creates the temporary folder beforehand; the helper relies on write_file to make
    // missing parent folders. Two uploads in one target need different ids, or the second
    // overwrites the first.
    const fs::path file = target / ".lumidock-tmp" / id;
    write_file(file, content);
    return file;
}

// A name counts as taken when anything stands there, even a folder. Numbering starts at 2 and
// stops at the first name that is free or already holds the same content.
TEST(PlaceFile, CollisionsAndDuplicates) {
    const std::string ours = "our photo";
    struct Existing {
        std::string path;  // relative to the destination folder; a trailing "/" makes a folder
        std::string content;
    };
    struct Case {
        std::string title;
        std::vector<Existing> existing;
        std::string expected_name;
        bool duplicate;
    };
    // In the "first two taken" row IMG_1.jpg and IMG_1 (2).jpg both hold other bytes, so the file
    // lands at (3). In the gap row (2) is free, so it is used although (3) exists. A match may
    // also sit under a numbered name, and then that path is returned as the duplicate.
    const Case cases[] = {
        {"free name", {}, "IMG_1.jpg", false},
        {"name taken by other content", {{"IMG_1.jpg", "other"}}, "IMG_1 (2).jpg", false},
        {"first two taken", {{"IMG_1.jpg", "other"}, {"IMG_1 (2).jpg", "other 2"}}, "IMG_1 (3).jpg", false},
        {"same content under the name", {{"IMG_1.jpg", ours}}, "IMG_1.jpg", true},
        {"same content under a collision name", {{"IMG_1.jpg", "other"}, {"IMG_1 (2).jpg", ours}}, "IMG_1 (2).jpg", true},
        {"a folder where the file would be", {{"IMG_1.jpg/", ""}}, "IMG_1 (2).jpg", false},
        {"gap in the numbers is filled", {{"IMG_1.jpg", "other"}, {"IMG_1 (3).jpg", "other 3"}}, "IMG_1 (2).jpg", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        TempFolder target;
        const fs::path folder = target / "Anna" / "2024" / "2024-07";
        for (const auto& e : c.existing) {
            if (e.path.ends_with('/')) fs::create_directories(folder / e.path);
            else write_file(folder / e.path, e.content);
        }
        // Rows without existing files have no folder yet, and tree() needs one.
        fs::create_directories(folder);
        const auto before = tree(folder);
        const fs::path source = upload(target.path(), "0123abcd", ours);

        const auto placed = place_file(source, folder, "IMG_1.jpg", hash_of(ours));
        // The fatal form is needed because the lines below dereference `placed`, which holds an
        // error on failure.
        ASSERT_TRUE(placed) << placed.error().text();
        EXPECT_EQ(placed->path, folder / c.expected_name);
        EXPECT_EQ(placed->duplicate, c.duplicate);
        EXPECT_EQ(read_file(placed->path), ours);
        // With the default handling the temporary source is gone in both outcomes: moved into
        // place, or dropped because its content is already stored.
        EXPECT_FALSE(fs::exists(source));

        // Nothing that was there before changed.
        auto after = tree(folder);
        for (const auto& [path, content] : before) EXPECT_EQ(after[path], content) << path;
        // Exactly one new entry for a real placement and none for a duplicate. With two files
        // there before, a third is expected; a fourth would be a leftover of the placement itself.
        EXPECT_EQ(after.size(), before.size() + (c.duplicate ? 0 : 1));
    }
}

TEST(PlaceFile, NeverReplacesWhatStandsAtAFreeLookingName) {
    // A dangling link looks free to a metadata check; a plain rename would
    // replace it. The move refuses and the next name is taken.
    TempFolder target;
    const fs::path folder = target / "Anna";
    fs::create_directories(folder);
    // The link's target is never created, so fs::exists, which follows links, reports this name as
    // free.
    fs::create_symlink("nowhere", folder / "IMG.jpg");
    const fs::path source = upload(target.path(), "id1", "content");

    const auto placed = place_file(source, folder, "IMG.jpg", hash_of("content"));
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_EQ(placed->path, folder / "IMG (2).jpg");
    // symlink_status looks at the link itself; following it would report a missing file even
    // though the link is intact.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder / "IMG.jpg")));
    EXPECT_EQ(fs::read_symlink(folder / "IMG.jpg"), "nowhere");
}

// The source here is a file already stored in another folder, not an upload. A duplicate below the
// temporary folder is removed by the same call, but this one must stay, or a stored file would
// vanish from its own place.
TEST(PlaceFile, SourceOutsideTheTemporaryFolderStaysOnDuplicate) {
    TempFolder target;
    const fs::path folder = target / "Anna" / "2024" / "2024-07-07";
    write_file(folder / "IMG.jpg", "same");
    const fs::path source = target / "Anna" / "2024" / "2024-07" / "IMG.jpg";
    write_file(source, "same");

    const auto placed = place_file(source, folder, "IMG.jpg", hash_of("same"));
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_EQ(placed->path, folder / "IMG.jpg");
    EXPECT_TRUE(placed->duplicate);
    EXPECT_EQ(read_file(source), "same");
}

TEST(PlaceFile, SourceAlreadyInPlace) {
    TempFolder target;
    const fs::path folder = target / "Anna";
    write_file(folder / "IMG.jpg", "x");
    // The hash deliberately does not match the file. If the source were treated as just another
    // occupant of the name, the result would be "IMG (2).jpg"; instead the file is recognised as
    // being in place already and is neither renamed nor reported as a duplicate.
    const auto placed = place_file(folder / "IMG.jpg", folder, "IMG.jpg", hash_of("different"));
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_EQ(placed->path, folder / "IMG.jpg");
    EXPECT_FALSE(placed->duplicate);
    EXPECT_EQ(read_file(folder / "IMG.jpg"), "x");
}

TEST(PlaceFile, GivesUpAfterTenThousandNames) {
    TempFolder target;
    const fs::path folder = target / "Anna";
    write_file(folder / "IMG.jpg", "taken");
    // The plain name is the first attempt and the numbers 2 to 10000 are the other 9999, which
    // makes ten thousand names in all.
    for (unsigned n = 2; n <= 10000; ++n) write_file(folder / ("IMG (" + std::to_string(n) + ").jpg"), "taken");
    const fs::path source = upload(target.path(), "id1", "new content");

    const auto placed = place_file(source, folder, "IMG.jpg", hash_of("new content"));
    ASSERT_FALSE(placed);
    EXPECT_EQ(format_storage_error(placed.error()), "io error: too many name collisions");
    // Giving up must not cost the upload: the source is still there, and no name past the limit
    // was tried.
    EXPECT_EQ(read_file(source), "new content");
    EXPECT_FALSE(fs::exists(folder / "IMG (10001).jpg"));
}

TEST(PlaceFile, FolderThatCanNotBeCreated) {
    TempFolder target;
    // A regular file stands where a parent folder is needed, so creating "Anna/2024" fails.
    write_file(target / "Anna", "a file where the device folder belongs");
    const fs::path source = upload(target.path(), "id1", "x");
    const fs::path folder = target / "Anna" / "2024";

    const auto placed = place_file(source, folder, "IMG.jpg", hash_of("x"));
    ASSERT_FALSE(placed);
    EXPECT_TRUE(placed.error().is_target_unavailable());
    // Only the prefix is compared, because the text after the path is the reason for the failure
    // and is not pinned here.
    EXPECT_TRUE(format_storage_error(placed.error()).starts_with("target folder not available: " + folder.string() + ": "))
        << format_storage_error(placed.error());
    EXPECT_TRUE(fs::exists(source));
}

// The destination folder can be created, so the failure must be reported as an error of the file
// and not as an unavailable target.
TEST(PlaceFile, MissingSourceIsAnIoError) {
    TempFolder target;
    const auto placed = place_file(target / ".lumidock-tmp" / "gone", target / "Anna", "IMG.jpg", hash_of("x"));
    ASSERT_FALSE(placed);
    EXPECT_FALSE(placed.error().is_target_unavailable());
    EXPECT_EQ(placed.error().io_error().code(), std::errc::no_such_file_or_directory);
}

// Both threads want IMG.jpg in a folder that does not exist yet, so they compete for creating the
// folder as well as for the name. The loser must move on to another name instead of replacing the
// winner's file.
TEST(PlaceFile, TwoPlacementsUnderOneNameBothSurvive) {
    for (int round = 0; round < 50; ++round) {
        TempFolder target;
        const fs::path folder = target / "Anna" / "2024" / "2024-07";
        // The two contents differ in every round, so neither placement may be reported as a
        // duplicate.
        const std::string contents[2] = {"first " + std::to_string(round), "second " + std::to_string(round)};
        const fs::path sources[2] = {upload(target.path(), "a", contents[0]), upload(target.path(), "b", contents[1])};
        const std::string hashes[2] = {hash_of(contents[0]), hash_of(contents[1])};
        // Each thread fills only its own slot, and the slots are read after both joins, so no lock
        // is needed.
        std::optional<StorageResult<PlacedFile>> results[2];

        // Holds both threads until each has started, so the two calls overlap as closely as
        // possible; the fifty rounds give different interleavings a chance.
        std::latch start(2);
        std::thread threads[2];
        for (int i = 0; i < 2; ++i) {
            // `i` is captured by value because the loop variable changes while the thread runs.
            threads[i] = std::thread([&, i] {
                start.arrive_and_wait();
                results[i] = place_file(sources[i], folder, "IMG.jpg", hashes[i]);
            });
        }
        for (auto& t : threads) t.join();

        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(*results[i]) << results[i]->error().text();
            EXPECT_FALSE((*results[i])->duplicate);
            EXPECT_EQ(read_file((*results[i])->path), contents[i]) << "round " << round;
        }
        EXPECT_NE((*results[0])->path, (*results[1])->path);
        EXPECT_EQ(tree(folder).size(), 2u);
    }
}

// The device service and the temporary folder live on one volume, but the
// copy fallback must work when a rename can not.
TEST(PlaceFile, CopiesAcrossVolumesWithoutLeavingPartialFiles) {
    // On Linux this is normally a memory file system of its own, so a rename from there to the
    // target fails and the copy path is taken.
    const fs::path other_volume = "/dev/shm";
    TempFolder target;
    std::error_code ec;
    if (!fs::is_directory(other_volume, ec)) GTEST_SKIP() << "no /dev/shm";
    // The process id keeps test runs that happen at the same time out of each other's folders.
    const std::string id = "lumidock-test-" + std::to_string(::getpid());
    const fs::path foreign_target = other_volume / id;
    fs::create_directories(foreign_target);
    const fs::path source = upload(foreign_target, "id1", "moved by copy");
    const fs::path folder = target / "Anna";
    // The plain name is occupied, so the copy has to respect collisions just as a rename does.
    write_file(folder / "IMG.jpg", "other content");

    const auto placed = place_file(source, folder, "IMG.jpg", hash_of("moved by copy"));
    // Cleaned up before the assertions, since a failed ASSERT returns at once and would leave the
    // folder behind.
    fs::remove_all(foreign_target, ec);
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_EQ(placed->path, folder / "IMG (2).jpg");
    EXPECT_EQ(read_file(placed->path), "moved by copy");
    EXPECT_FALSE(fs::exists(source));
    const auto files = tree(folder);
    EXPECT_EQ(files.size(), 2u);  // no hidden copy left behind
}

// An upload's source stays until the caller has recorded the placed file,
// however the file got there; and it never changes what is already there.
TEST(PlaceFile, AKeptSourceStaysBesideThePlacedFile) {
    const fs::path other_volume = "/dev/shm";
    std::error_code ec;
    struct Case {
        std::string title;
        std::string existing;  // content under the name, if any
        bool across_volumes;
        std::string expected_name;
        bool duplicate;
    };
    const Case cases[] = {
        {"free name: linked", "", false, "IMG.jpg", false},
        {"taken by other content", "other", false, "IMG (2).jpg", false},
        {"same content already there", "ours", false, "IMG.jpg", true},
        {"another volume: copied", "", true, "IMG.jpg", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Skips this row alone; the others need no second volume.
        if (c.across_volumes && !fs::is_directory(other_volume, ec)) continue;
        TempFolder target;
        const fs::path folder = target / "Anna";
        if (!c.existing.empty()) write_file(folder / "IMG.jpg", c.existing);
        const fs::path sources = c.across_volumes ? other_volume / ("lumidock-test-" + std::to_string(::getpid()))
                                                  : target.path();
        const fs::path source = upload(sources, "id1", "ours");

        const auto placed = place_file(source, folder, "IMG.jpg", hash_of("ours"), SourceAfter::Kept);
        // Has to be read before the clean-up below, which deletes the source along with its
        // folder.
        const bool source_kept = fs::exists(source);
        if (c.across_volumes) fs::remove_all(sources, ec);
        ASSERT_TRUE(placed) << placed.error().text();
        EXPECT_EQ(placed->path, folder / c.expected_name);
        EXPECT_EQ(placed->duplicate, c.duplicate);
        EXPECT_EQ(read_file(placed->path), "ours");
        EXPECT_TRUE(source_kept);
        if (!c.existing.empty()) {
            EXPECT_EQ(read_file(folder / "IMG.jpg"), c.existing);
        }
        // Free name: one file. Taken by "other": that file plus IMG (2).jpg, so two. Duplicate:
        // the one file that was there already.
        EXPECT_EQ(tree(folder).size(), c.existing.empty() || c.duplicate ? 1u : 2u);  // nothing staged left behind
    }
}

TEST(FinalizeUpload, FilesByDeviceAlbumAndDate) {
    const std::string jpeg = read_file(fs::path(LUMIDOCK_TEST_FIXTURES) / "exif-date.jpg");
    const std::string plain = "no exif here";
    // Midday UTC: the same calendar day in every zone from -11 to +11 hours.
    platform::ManualClock clock(std::chrono::sys_days{std::chrono::year{2025} / 3 / 9} + std::chrono::hours{12});

    struct Case {
        std::string title;
        std::string content;
        FolderLayout layout;
        std::string name;
        std::optional<std::string> capture_time;
        std::optional<std::string> album;
        std::string expected_relative;
        DateSource source;
    };
    // EXIF beats the capture time, which beats the day of receipt: the first row has all three and
    // lands in 2021-06. In the second, 00:30 at +09:00 is still 29 February in UTC, yet the folder
    // is 2024-03-01, so the day is taken as written with its offset. An unreadable capture time
    // falls back to the clock's March 2025. A blank album and one called "unnamed" add no folder
    // level.
    const Case cases[] = {
        {"exif date wins", jpeg, FolderLayout::Month, "IMG_1.jpg", "2024-01-01T10:00:00Z", "Summer",
         "Anna's Phone/Summer/2021/2021-06/IMG_1.jpg", DateSource::Exif},
        {"capture time, day layout", plain, FolderLayout::Day, "clip.mp4", "2024-03-01T00:30:00+09:00", std::nullopt,
         "Anna's Phone/2024/2024-03-01/clip.mp4", DateSource::CaptureTime},
        {"received day", plain, FolderLayout::Month, "note.txt", std::nullopt, "   ",
         "Anna's Phone/2025/2025-03/note.txt", DateSource::Received},
        {"name sanitised", plain, FolderLayout::Month, "../../evil?.jpg", "garbage", "unnamed",
         "Anna's Phone/2025/2025-03/evil_.jpg", DateSource::Received},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        TempFolder target;
        const Storage storage{target.path(), c.layout};
        const fs::path temp = temp_file_path(storage, "0123456789abcdef0123456789abcdef");
        write_file(temp, c.content);

        const auto stored = finalize_upload(storage, temp, "Anna's Phone", c.name, hash_of(c.content), c.capture_time,
                                            c.album, clock);
        ASSERT_TRUE(stored) << stored.error().text();
        EXPECT_EQ(stored->path, target / c.expected_relative);
        EXPECT_FALSE(stored->duplicate);
        EXPECT_EQ(stored->date_source, c.source);
        EXPECT_EQ(read_file(stored->path), c.content);
        // The temporary file is a second name of the stored one until the
        // caller has recorded it.
        EXPECT_TRUE(fs::equivalent(temp, stored->path));
        // Removes just the temporary name. The stored name still refers to the same data, so the
        // content can be read afterwards.
        release_temp_file(temp);
        EXPECT_FALSE(fs::exists(temp));
        EXPECT_EQ(read_file(stored->path), c.content);
    }
}

TEST(FinalizeUpload, SecondUploadOfTheSameContentIsADuplicate) {
    TempFolder target;
    const Storage storage{target.path(), FolderLayout::Month};
    // The clock's value does not matter here, because the capture time passed below decides the
    // folder.
    platform::ManualClock clock;
    const std::string hash = hash_of("bytes");
    // The first pass stores the file, the second finds it. Both use the same temporary path, which
    // works because each pass releases it at the end.
    for (const bool expect_duplicate : {false, true}) {
        const fs::path temp = temp_file_path(storage, "upload");
        write_file(temp, "bytes");
        const auto stored = finalize_upload(storage, temp, "Anna", "a.jpg", hash, "2024-07-07T10:00:00Z", std::nullopt, clock);
        ASSERT_TRUE(stored) << stored.error().text();
        EXPECT_EQ(stored->path, target / "Anna" / "2024" / "2024-07" / "a.jpg");
        EXPECT_EQ(stored->duplicate, expect_duplicate);
        // A duplicate keeps its temporary file too, so the caller releases it in the same way for
        // either outcome.
        EXPECT_TRUE(fs::exists(temp));
        release_temp_file(temp);
    }
    EXPECT_EQ(tree(target / "Anna").size(), 3u);  // two folders and the one file
}

}  // namespace
}  // namespace lumidock
