#include "store/index.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "file_inode.h"
#include "store/record_file.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using namespace lumidock;
using lumidock::testing::inode_of;
using lumidock::testing::read_file;
using lumidock::testing::write_file;

namespace {

IndexEntry entry(std::string name, std::uint64_t size = 1, std::string hash = "h", fs::path stored = "/t/x") {
    return IndexEntry{std::move(name), size, std::move(hash), std::move(stored), std::nullopt, std::nullopt};
}

std::vector<std::string> names(const std::vector<IndexEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

class IndexTest : public ::testing::Test {
protected:

    fs::path folder() const { return dir_ / "index"; }

    std::vector<std::string> names_on_disk(std::string_view fingerprint) {
        IndexStore fresh(folder());
        auto entries = load_device_index(fresh, fingerprint);
        EXPECT_TRUE(entries) << entries.error().text();
        return entries ? names(entries->get()) : std::vector<std::string>{};
    }

    lumidock::testing::TempFolder temp_;
    fs::path dir_ = temp_.path();
};

TEST_F(IndexTest, FirstStoredFileCreatesTheCompactIndexFile) {
    IndexStore store(folder());
    auto none = find_index_entry(store, "fpA", "IMG_1.jpg", 5, "h");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_TRUE(list_index_files(store)->empty());

    auto e = entry("IMG_1.jpg", 5, "hash", "C:\\Bilder\\Pixel 7\\2024\\2024-05\\IMG_1.jpg");
    ASSERT_TRUE(add_index_entry(store, "fpA", e));
    EXPECT_EQ(read_file(folder() / "fpA.json"),
              R"({"entries":[{"name":"IMG_1.jpg","size":5,"hash":"hash","stored_path":"C:\\Bilder\\Pixel 7\\2024\\2024-05\\IMG_1.jpg"}]})");

    e.name = "IMG_2.jpg";
    e.capture_time = "2024-05-17T10:11:12Z";
    e.album = "Ferien";
    ASSERT_TRUE(add_index_entry(store, "fpA", e));
    EXPECT_EQ(read_file(folder() / "fpA.json"),
              R"({"entries":[{"name":"IMG_1.jpg","size":5,"hash":"hash","stored_path":"C:\\Bilder\\Pixel 7\\2024\\2024-05\\IMG_1.jpg"},)"
              R"({"name":"IMG_2.jpg","size":5,"hash":"hash","stored_path":"C:\\Bilder\\Pixel 7\\2024\\2024-05\\IMG_1.jpg",)"
              R"("capture_time":"2024-05-17T10:11:12Z","album":"Ferien"}]})");

    auto found = find_index_entry(store, "fpA", "IMG_2.jpg", 5, "hash");
    ASSERT_TRUE(found && found->has_value());
    EXPECT_EQ(**found, e);
    EXPECT_EQ(list_index_files(store).value(), std::vector<std::string>{"fpA"});
}

TEST_F(IndexTest, SameNameSizeAndHashIsTheSameFileWhateverElseDiffers) {
    IndexStore store(folder());
    ASSERT_TRUE(add_index_entry(store, "fp", entry("a.jpg", 1, "h", "/t/a.jpg")));

    struct Case {
        IndexEntry added;
        bool is_new;
    };
    auto with_album = entry("a.jpg", 1, "h", "/t/other/a.jpg");
    with_album.album = "Album";
    const std::vector<Case> cases = {
        {entry("a.jpg", 1, "h", "/t/elsewhere.jpg"), false},
        {with_album, false},
        {entry("b.jpg", 1, "h"), true},
        {entry("A.jpg", 1, "h"), true},
        {entry("a.jpg", 2, "h"), true},
        {entry("a.jpg", 1, "H"), true},
    };
    std::vector<std::string> expected{"a.jpg"};
    for (const auto& c : cases) {
        const auto before = inode_of(folder() / "fp.json");
        ASSERT_TRUE(add_index_entry(store, "fp", c.added));
        if (c.is_new) {
            expected.push_back(c.added.name);
            EXPECT_NE(inode_of(folder() / "fp.json"), before) << c.added.name;
        } else {
            EXPECT_EQ(inode_of(folder() / "fp.json"), before) << c.added.stored_path;
        }
    }
    EXPECT_EQ(names(load_device_index(store, "fp")->get()), expected);
    EXPECT_EQ(names_on_disk("fp"), expected);
    EXPECT_EQ(load_device_index(store, "fp")->get()[0].stored_path, fs::path("/t/a.jpg"));
}

TEST_F(IndexTest, ReadingFollowsTheRecordRules) {
    write_file(folder() / "fp.json", R"({"entries":[{"name":"a","size":1,"hash":"h","stored_path":"/p","album":null,"x":[]}],"v":2})");
    IndexStore store(folder());
    auto entries = load_device_index(store, "fp");
    ASSERT_TRUE(entries) << entries.error().text();
    ASSERT_EQ(entries->get().size(), 1u);
    EXPECT_FALSE(entries->get()[0].album);
    ASSERT_TRUE(save_device_index(store, "fp"));
    EXPECT_EQ(read_file(folder() / "fp.json"), R"({"entries":[{"name":"a","size":1,"hash":"h","stored_path":"/p"}]})");

    struct Case {
        std::string content;
        std::string message;  // empty: an empty index
    };
    const std::vector<Case> cases = {
        {R"({"entries":[]})", ""},
        {" \n\t ", "EOF while parsing a value at line 2 column 2"},
        {"{}", "missing field `entries` at line 1 column 2"},
        {"[]", "invalid length 0, expected struct DeviceIndex with 1 element at line 1 column 2"},
        {R"({"entries":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
        {R"({"entries":[{"name":"a","size":1,"hash":"h"}]})", "missing field `stored_path` at line 1 column 44"},
        {R"({"entries":[{"name":"a","size":1.0,"hash":"h","stored_path":"/p"}]})",
         "invalid type: floating point `1.0`, expected u64 at line 1 column 34"},
        {R"({"entries":[{"name":"a","size":1,"hash":"h","stored_path":7}]})",
         "invalid type: integer `7`, expected path string at line 1 column 59"},
        {R"({"entries":[["a",1,"h","/p"]]})", "invalid length 4, expected struct IndexEntry with 6 elements at line 1 column 28"},
    };
    for (const auto& c : cases) {
        write_file(folder() / "case.json", c.content);
        IndexStore fresh(folder());
        auto r = load_device_index(fresh, "case");
        if (c.message.empty()) {
            ASSERT_TRUE(r) << c.content;
            EXPECT_TRUE(r->get().empty());
        } else {
            ASSERT_FALSE(r) << c.content;
            EXPECT_TRUE(r.error().is_invalid_data());
            EXPECT_EQ(r.error().text(), c.message) << c.content;
        }
    }
}

TEST_F(IndexTest, FailedReadsAreNotRememberedButAMissingFileIs) {
    IndexStore store(folder());
    write_file(folder() / "bad.json", "{");
    auto damaged = load_device_index(store, "bad");
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().is_invalid_data());
    EXPECT_FALSE(add_index_entry(store, "bad", entry("a")));
    EXPECT_FALSE(store.devices.contains("bad"));
    EXPECT_EQ(read_file(folder() / "bad.json"), "{");

    fs::create_directory(folder() / "folder.json");
    auto unreadable = load_device_index(store, "folder");
    ASSERT_FALSE(unreadable);
    EXPECT_FALSE(unreadable.error().is_invalid_data());
    EXPECT_FALSE(store.devices.contains("folder"));

    // Once repaired, the file is read.
    write_file(folder() / "bad.json", R"({"entries":[{"name":"a","size":1,"hash":"h","stored_path":"/p"}]})");
    auto repaired = load_device_index(store, "bad");
    ASSERT_TRUE(repaired);
    EXPECT_EQ(repaired->get().size(), 1u);

    // A missing file is remembered as empty, and reading creates nothing;
    // a file appearing later is not read while the store lives.
    auto missing = load_device_index(store, "new");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->get().empty());
    EXPECT_FALSE(fs::exists(folder() / "new.json"));
    write_file(folder() / "new.json", R"({"entries":[{"name":"a","size":1,"hash":"h","stored_path":"/p"}]})");
    EXPECT_TRUE(load_device_index(store, "new")->get().empty());
}

TEST_F(IndexTest, FailedSaveKeepsTheEntryInMemoryUntilTheNextSave) {
    IndexStore store(folder());
    ASSERT_TRUE(load_device_index(store, "fp"));
    write_file(folder(), "a file where the index folder belongs");
    EXPECT_FALSE(add_index_entry(store, "fp", entry("a")));
    EXPECT_EQ(names(load_device_index(store, "fp")->get()), std::vector<std::string>{"a"});

    fs::remove(folder());
    ASSERT_TRUE(add_index_entry(store, "fp", entry("b")));
    EXPECT_EQ(names_on_disk("fp"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(IndexTest, AnEntryRecordedAgainAfterAFailedWriteReachesTheFile) {
    // The caller answers "stored" only once recording succeeds; a retry of
    // the same file must find the file written, not only memory.
    IndexStore store(folder());
    ASSERT_TRUE(load_device_index(store, "fp"));
    write_file(folder(), "a file where the index folder belongs");
    EXPECT_FALSE(record_index_entry(store, "fp", entry("a")));
    fs::remove(folder());
    ASSERT_TRUE(record_index_entry(store, "fp", entry("a")));
    EXPECT_EQ(names_on_disk("fp"), std::vector<std::string>{"a"});
    // Once caught up, recording it again writes nothing.
    const auto before = fs::last_write_time(folder() / "fp.json");
    ASSERT_TRUE(record_index_entry(store, "fp", entry("a")));
    EXPECT_EQ(fs::last_write_time(folder() / "fp.json"), before);
    EXPECT_FALSE(fs::exists(folder() / "fp.json.journal"));
}

TEST_F(IndexTest, ReplacePutsExactlyTheGivenList) {
    IndexStore store(folder());
    ASSERT_TRUE(add_index_entry(store, "fp", entry("a")));
    ASSERT_TRUE(replace_device_index(store, "fp", {entry("x"), entry("y")}));
    EXPECT_EQ(names(load_device_index(store, "fp")->get()), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(names_on_disk("fp"), (std::vector<std::string>{"x", "y"}));

    ASSERT_TRUE(replace_device_index(store, "other", {}));
    EXPECT_EQ(read_file(folder() / "other.json"), R"({"entries":[]})");
}

TEST_F(IndexTest, AdoptionMergesOldThenNewEntriesOnce) {
    IndexStore store(folder());
    for (const auto* n : {"o1", "shared", "o3"}) ASSERT_TRUE(add_index_entry(store, "old", entry(n)));
    // The new device's list, with an entry known to the old one and one
    // listed twice in a hand-edited file.
    write_file(folder() / "new.json", R"({"entries":[)"
                                 R"({"name":"n1","size":1,"hash":"h","stored_path":"/n1"},)"
                                 R"({"name":"shared","size":1,"hash":"h","stored_path":"/new/shared"},)"
                                 R"({"name":"n1","size":1,"hash":"h","stored_path":"/n1-again"}]})");

    auto count = adopt_device_index(store, "old", "new");
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(*count, 4u);
    const std::vector<std::string> merged{"o1", "shared", "o3", "n1"};
    EXPECT_EQ(names(load_device_index(store, "new")->get()), merged);
    EXPECT_EQ(names_on_disk("new"), merged);
    EXPECT_EQ(load_device_index(store, "new")->get()[1].stored_path, fs::path("/t/x"));
    EXPECT_FALSE(store.devices.contains("old"));
    EXPECT_FALSE(fs::exists(folder() / "old.json"));
    EXPECT_TRUE(fs::exists(folder() / "old.json.replaced"));
    EXPECT_EQ(list_index_files(store).value(), std::vector<std::string>{"new"});
}

TEST_F(IndexTest, AdoptionWithoutAnOldIndexKeepsTheNewList) {
    IndexStore store(folder());
    ASSERT_TRUE(add_index_entry(store, "new", entry("a")));
    ASSERT_TRUE(add_index_entry(store, "new", entry("b")));
    auto count = adopt_device_index(store, "old", "new");
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 2u);
    EXPECT_EQ(names_on_disk("new"), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(fs::exists(folder() / "old.json.replaced"));

    // A damaged new index stops the adoption before anything changes.
    ASSERT_TRUE(add_index_entry(store, "old2", entry("z")));
    write_file(folder() / "broken.json", "[");
    EXPECT_FALSE(adopt_device_index(store, "old2", "broken"));
    EXPECT_TRUE(fs::exists(folder() / "old2.json"));
    EXPECT_TRUE(store.devices.contains("old2"));
}

TEST_F(IndexTest, AnOldIndexFileThatCanNotBeLookedAtFailsTheAdoption) {
    IndexStore store(folder());
    ASSERT_TRUE(add_index_entry(store, "old", entry("o1")));
    ASSERT_TRUE(add_index_entry(store, "new", entry("n1")));
    // Read already; now it can not be looked at (a link that loops).
    fs::remove(folder() / "old.json");
    fs::create_symlink("old.json", folder() / "old.json");
    const auto count = adopt_device_index(store, "old", "new");
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().path(), folder() / "old.json");
    EXPECT_EQ(count.error().code(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(names_on_disk("new"), (std::vector<std::string>{"o1", "n1"}));
}

TEST_F(IndexTest, ListingShowsOnlyIndexFiles) {
    IndexStore store(folder());
    write_file(folder() / "A.json", "{}");
    write_file(folder() / "B.json.replaced", "{}");
    write_file(folder() / "C.json.tmp", "{}");
    write_file(folder() / "notes.txt", "");
    write_file(folder() / "D.JSON", "");
    write_file(folder() / ".json", "");
    fs::create_directory(folder() / "E.json");
    write_file(folder() / "bad\xFF.json", "");
    auto listed = list_index_files(store).value();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"", "A", "E"}));

    EXPECT_TRUE(list_index_files(IndexStore(dir_ / "missing"))->empty());
    // A folder that can not be read (a link that loops) is no empty one.
    fs::create_directory_symlink("looping", dir_ / "looping");
    const auto unreadable = list_index_files(IndexStore(dir_ / "looping"));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().code(), std::errc::too_many_symbolic_link_levels);
}

}  // namespace

namespace {

class IndexJournalTest : public IndexTest {};

TEST_F(IndexJournalTest, RecordedEntriesGoToTheJournalAndAreFoundAfterARestart) {
    IndexStore store(folder());
    ASSERT_TRUE(add_index_entry(store, "fp", entry("a")));
    const auto inode = inode_of(folder() / "fp.json");
    ASSERT_TRUE(record_index_entry(store, "fp", entry("b", 2, "hb", "/t/b")));
    ASSERT_TRUE(record_index_entry(store, "fp", entry("c")));
    // The same file again: nothing written.
    ASSERT_TRUE(record_index_entry(store, "fp", entry("b", 2, "hb", "/t/other")));

    // The file is untouched; the journal holds one complete line per entry.
    EXPECT_EQ(inode_of(folder() / "fp.json"), inode);
    EXPECT_EQ(read_file(folder() / "fp.json.journal"),
              "{\"name\":\"b\",\"size\":2,\"hash\":\"hb\",\"stored_path\":\"/t/b\"}\n"
              "{\"name\":\"c\",\"size\":1,\"hash\":\"h\",\"stored_path\":\"/t/x\"}\n");
    EXPECT_TRUE(find_index_entry(store, "fp", "b", 2, "hb")->has_value());
    EXPECT_EQ(list_index_files(store).value(), std::vector<std::string>{"fp"});

    // A new process finds them, and folds the journal into the file.
    EXPECT_EQ(names_on_disk("fp"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(fs::exists(folder() / "fp.json.journal"));
    auto read = read_record_file(folder() / "fp.json", device_index_codec());
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(names((*read)->entries), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(IndexJournalTest, ADeviceWithOnlyAJournalIsListed) {
    // The first files of a new device go to its journal alone; a re-sort
    // that lists devices by their index files must still find it.
    IndexStore store(folder());
    ASSERT_TRUE(record_index_entry(store, "fresh", entry("a")));
    ASSERT_TRUE(fs::exists(folder() / "fresh.json.journal"));
    ASSERT_FALSE(fs::exists(folder() / "fresh.json"));
    ASSERT_TRUE(add_index_entry(store, "old", entry("b")));
    ASSERT_TRUE(record_index_entry(store, "old", entry("c")));
    auto listed = list_index_files(store).value();
    std::ranges::sort(listed);
    EXPECT_EQ(listed, (std::vector<std::string>{"fresh", "old"}));
}

TEST_F(IndexJournalTest, ALineCutShortByACrashIsIgnoredAndEntriesInBothAreListedOnce) {
    // As left by a crash after the file was written whole and before the
    // journal was dropped, and during a further append.
    write_file(folder() / "fp.json", R"({"entries":[{"name":"a","size":1,"hash":"h","stored_path":"/t/x"}]})");
    write_file(folder() / "fp.json.journal",
               "{\"name\":\"a\",\"size\":1,\"hash\":\"h\",\"stored_path\":\"/t/x\"}\n"
               "{\"name\":\"b\",\"size\":1,\"hash\":\"h\",\"stored_path\":\"/t/x\"}\n"
               "{\"name\":\"c\",\"si");
    EXPECT_EQ(names_on_disk("fp"), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(fs::exists(folder() / "fp.json.journal"));

    // Without a file, the journal alone is the index.
    write_file(folder() / "new.json.journal", "{\"name\":\"z\",\"size\":1,\"hash\":\"h\",\"stored_path\":\"/t/x\"}\n");
    EXPECT_EQ(names_on_disk("new"), (std::vector<std::string>{"z"}));
    EXPECT_TRUE(fs::exists(folder() / "new.json"));

    // A damaged complete line is damage, like a damaged file.
    write_file(folder() / "bad.json.journal", "{\"name\":1}\n");
    IndexStore fresh(folder());
    EXPECT_FALSE(load_device_index(fresh, "bad"));
}

TEST_F(IndexJournalTest, TheFileIsWrittenWholeEveryFewHundredEntries) {
    IndexStore store(folder());
    for (std::size_t n = 0; n + 1 < kIndexJournalFold; ++n) ASSERT_TRUE(record_index_entry(store, "fp", entry(std::to_string(n))));
    EXPECT_FALSE(fs::exists(folder() / "fp.json"));
    ASSERT_TRUE(record_index_entry(store, "fp", entry("last")));
    EXPECT_FALSE(fs::exists(folder() / "fp.json.journal"));
    auto read = read_record_file(folder() / "fp.json", device_index_codec());
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->entries.size(), kIndexJournalFold);
}

TEST_F(IndexJournalTest, AnAdoptedDeviceLeavesNoJournalBehind) {
    IndexStore store(folder());
    ASSERT_TRUE(record_index_entry(store, "old", entry("o")));
    ASSERT_TRUE(record_index_entry(store, "new", entry("n")));
    ASSERT_TRUE(adopt_device_index(store, "old", "new"));
    EXPECT_FALSE(fs::exists(folder() / "old.json.journal"));
    EXPECT_FALSE(fs::exists(folder() / "new.json.journal"));
    EXPECT_EQ(names_on_disk("new"), (std::vector<std::string>{"o", "n"}));
    EXPECT_TRUE(names_on_disk("old").empty());
}

}  // namespace
