#include "store/devices.h"

#include <gtest/gtest.h>


#include "file_inode.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using namespace lumidock;
using lumidock::testing::inode_of;
using lumidock::testing::read_file;
using lumidock::testing::write_file;
using namespace std::chrono_literals;

namespace {

// 2026-05-17T08:30:05Z
constexpr std::chrono::sys_seconds kPairingTime{std::chrono::seconds{1'779'006'605}};

class DevicesTest : public ::testing::Test {
protected:
    DeviceStore empty_store() const { return DeviceStore{path_, {}}; }

    UpsertResult pair(DeviceStore& store, std::string_view fingerprint, std::string_view name) {
        auto r = upsert_paired_device(store, fingerprint, name, clock_);
        EXPECT_TRUE(r) << r.error().text();
        clock_.advance(1s);
        return r.value_or(UpsertResult{});
    }

    std::vector<std::string> fingerprints_in_file() {
        auto loaded = load_paired_devices(path_);
        EXPECT_TRUE(loaded);
        std::vector<std::string> out;
        if (loaded)
            for (const auto& d : loaded->devices) out.push_back(d.fingerprint);
        return out;
    }

    lumidock::testing::TempFolder temp_;
    fs::path dir_ = temp_.path();
    fs::path path_ = dir_ / "paired_devices.json";
    platform::ManualClock clock_{kPairingTime};
};

TEST_F(DevicesTest, FileIsAPrettyArrayOfFourStringKeys) {
    auto store = empty_store();
    ASSERT_TRUE(save_paired_devices(store));
    EXPECT_EQ(read_file(path_), "[]");

    clock_.advance(123456700ns);
    pair(store, "fp-A", "  Anna's   Phone ");
    EXPECT_EQ(read_file(path_),
              "[\n"
              "  {\n"
              "    \"fingerprint\": \"fp-A\",\n"
              "    \"display_name\": \"Anna's   Phone\",\n"
              "    \"folder_name\": \"Anna's Phone\",\n"
              "    \"paired_at\": \"2026-05-17T08:30:05.1234567Z\"\n"
              "  }\n"
              "]");

    auto loaded = load_paired_devices(path_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->devices, store.devices);
    EXPECT_EQ(loaded->path, path_);
}

TEST_F(DevicesTest, PairedAtIsRfc3339InUtcWithAFractionOnlyWhenThereIsOne) {
    struct Case {
        std::chrono::system_clock::time_point at;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {kPairingTime, "2026-05-17T08:30:05Z"},
        {kPairingTime + 500ms, "2026-05-17T08:30:05.5Z"},
        // The record holds the time to 100 ns.
        {kPairingTime + 123456789ns, "2026-05-17T08:30:05.1234567Z"},
        {kPairingTime + 99ns, "2026-05-17T08:30:05Z"},
        {std::chrono::system_clock::time_point{}, "1970-01-01T00:00:00Z"},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto store = empty_store();
        platform::ManualClock clock(c.at);
        auto r = upsert_paired_device(store, "fp-" + std::to_string(n++), "Phone", clock);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->device.paired_at, c.expected);
    }
}

TEST_F(DevicesTest, PairingTheSameFingerprintAgainChangesNothing) {
    auto store = empty_store();
    const auto first = pair(store, "fp-A", "Pixel 7");
    const auto inode = inode_of(path_);
    const auto again = pair(store, "fp-A", "Another Name");
    EXPECT_EQ(again.device, first.device);
    EXPECT_FALSE(again.replaced);
    EXPECT_EQ(inode_of(path_), inode);
    EXPECT_EQ(store.devices.size(), 1u);
}

TEST_F(DevicesTest, SameFolderNameInOtherAsciiCaseReplacesTheOldDevice) {
    auto store = empty_store();
    pair(store, "fp-Z", "Tablet");
    const auto a = pair(store, "fp-A", "Pixel 7");
    const auto b = pair(store, "fp-B", "pixel  7");
    ASSERT_TRUE(b.replaced);
    EXPECT_EQ(*b.replaced, a.device);
    EXPECT_EQ(b.device.fingerprint, "fp-B");
    EXPECT_EQ(b.device.display_name, "pixel  7");
    EXPECT_EQ(b.device.folder_name, "Pixel 7");
    EXPECT_EQ(fingerprints_in_file(), (std::vector<std::string>{"fp-Z", "fp-B"}));
}

TEST_F(DevicesTest, FolderNameRule) {
    struct Case {
        std::string first_name;
        std::string second_name;
        bool second_replaces_first;
        std::string second_folder;
    };
    const std::vector<Case> cases = {
        // Names that leave nothing share the fallback folder.
        {"", "   ", true, "Ger\xC3\xA4t"},
        {"\t", "Ger\xC3\xA4t", true, "Ger\xC3\xA4t"},
        {"Ger\xC3\xA4t", "GER\xC3\xA4T", true, "Ger\xC3\xA4t"},
        // Only ASCII letters compare case-insensitively.
        {"Ger\xC3\xA4t", "GER\xC3\x84T", false, "GER\xC3\x84T"},
        {"Phone", "Phone 2", false, "Phone 2"},
        {"My:Phone", "my_phone", true, "My_Phone"},
    };
    for (const auto& c : cases) {
        auto store = empty_store();
        const auto first = pair(store, "fp-1", c.first_name);
        const auto second = pair(store, "fp-2", c.second_name);
        EXPECT_EQ(second.replaced.has_value(), c.second_replaces_first) << c.second_name;
        EXPECT_EQ(second.device.folder_name, c.second_folder) << c.second_name;
        EXPECT_EQ(store.devices.size(), c.second_replaces_first ? 1u : 2u) << c.second_name;
    }
}

TEST_F(DevicesTest, LongDisplayNameIsKeptWhileTheFolderNameIsCut) {
    auto store = empty_store();
    const std::string name(100, 'x');
    const auto r = pair(store, "fp-A", name);
    EXPECT_EQ(r.device.display_name, name);
    EXPECT_EQ(r.device.folder_name, std::string(64, 'x'));
}

TEST_F(DevicesTest, DirectionControlsLeaveTheDisplayName) {
    struct Case {
        std::string sent;
        std::string display_name;
        std::string folder_name;
    };
    std::string twelve_overrides;
    for (int i = 0; i < 12; ++i) twelve_overrides += "\xE2\x80\xAE";
    const Case cases[] = {
        // A closed isolate followed by an override: the words around the
        // name would read backwards wherever it is shown.
        {"Anna\xE2\x81\xA9\xE2\x80\xAE phone", "Anna phone", "Anna phone"},
        // Twelve overrides and an isolate never closed.
        {"\xE2\x81\xA7" + twelve_overrides + "Pixel", "Pixel", "Pixel"},
        // A mark in front of a blank: the blank is still trimmed.
        {"\xE2\x80\x8F  Anna's  Phone \xE2\x80\x8E", "Anna's  Phone", "Anna's Phone"},
        {"\xD8\x9C\xE2\x80\xAE", "", "Ger\xC3\xA4t"},
        {"\xD8\xA3\xD8\xAD\xD9\x85\xD8\xAF", "\xD8\xA3\xD8\xAD\xD9\x85\xD8\xAF", "\xD8\xA3\xD8\xAD\xD9\x85\xD8\xAF"},
    };
    for (const auto& c : cases) {
        auto store = empty_store();
        const auto r = pair(store, "fp-A", c.sent);
        EXPECT_EQ(r.device.display_name, c.display_name) << c.sent;
        EXPECT_EQ(r.device.folder_name, c.folder_name) << c.sent;
    }
}

TEST_F(DevicesTest, FindComparesFingerprintsExactly) {
    auto store = empty_store();
    pair(store, "abcDEF", "Phone");
    ASSERT_NE(find_paired_device(store, "abcDEF"), nullptr);
    EXPECT_EQ(find_paired_device(store, "abcDEF")->display_name, "Phone");
    EXPECT_EQ(find_paired_device(store, "abcdef"), nullptr);
    EXPECT_EQ(find_paired_device(store, "abcDE"), nullptr);
}

TEST_F(DevicesTest, RemoveWritesOnlyWhenADeviceWasRemoved) {
    auto store = empty_store();
    pair(store, "fp-A", "A");
    pair(store, "fp-B", "B");
    const auto inode = inode_of(path_);

    auto none = remove_paired_device(store, "fp-X");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(inode_of(path_), inode);

    auto removed = remove_paired_device(store, "fp-A");
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    EXPECT_EQ(fingerprints_in_file(), std::vector<std::string>{"fp-B"});

    // A hand-edited file may list a fingerprint twice: both go.
    write_file(path_, R"([{"fingerprint":"d","display_name":"1","folder_name":"1","paired_at":""},)"
                 R"({"fingerprint":"e","display_name":"2","folder_name":"2","paired_at":""},)"
                 R"({"fingerprint":"d","display_name":"3","folder_name":"3","paired_at":""}])");
    auto edited = load_paired_devices(path_);
    ASSERT_TRUE(edited);
    ASSERT_TRUE(remove_paired_device(*edited, "d").value_or(false));
    EXPECT_EQ(fingerprints_in_file(), std::vector<std::string>{"e"});
}

TEST_F(DevicesTest, FailedSaveKeepsTheChangeInMemoryOnly) {
    auto store = empty_store();
    pair(store, "fp-A", "Pixel 7");
    const std::string before = read_file(path_);
    fs::create_directory(dir_ / "paired_devices.json.tmp");

    auto r = upsert_paired_device(store, "fp-B", "PIXEL 7", clock_);
    ASSERT_FALSE(r);
    ASSERT_EQ(store.devices.size(), 1u);
    EXPECT_EQ(store.devices[0].fingerprint, "fp-B");
    EXPECT_EQ(read_file(path_), before);

    auto removed = remove_paired_device(store, "fp-B");
    ASSERT_FALSE(removed);
    EXPECT_TRUE(store.devices.empty());
    EXPECT_EQ(read_file(path_), before);

    // The next successful save catches up.
    fs::remove(dir_ / "paired_devices.json.tmp");
    pair(store, "fp-C", "C");
    EXPECT_EQ(fingerprints_in_file(), std::vector<std::string>{"fp-C"});
}

TEST_F(DevicesTest, LoadFailures) {
    struct Case {
        std::string content;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"fingerprint":"a"})", "invalid type: map, expected a sequence at line 1 column 0"},
        {R"([{"fingerprint":"a","display_name":"b","folder_name":"c"}])", "missing field `paired_at` at line 1 column 57"},
        {R"([{"fingerprint":"a","display_name":null,"folder_name":"c","paired_at":""}])",
         "invalid type: null, expected a string at line 1 column 39"},
        {R"([["a","b","c"]])", "invalid length 3, expected struct PairedDevice with 4 elements at line 1 column 14"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        write_file(path_, c.content);
        auto r = load_paired_devices(path_);
        ASSERT_FALSE(r) << c.content;
        EXPECT_TRUE(r.error().is_invalid_data());
        EXPECT_EQ(r.error().text(), c.message) << c.content;
    }

    fs::remove(path_);
    auto missing = load_paired_devices(path_);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->devices.empty());

    write_file(path_, " [ ] ");
    auto empty = load_paired_devices(path_);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->devices.empty());

    fs::remove(path_);
    fs::create_directory(path_);
    auto folder = load_paired_devices(path_);
    ASSERT_FALSE(folder);
    EXPECT_FALSE(folder.error().is_invalid_data());
}

TEST_F(DevicesTest, UnknownKeysAreSkippedAndNotWrittenBack) {
    write_file(path_, R"([{"paired_at":"t","extra":[1],"folder_name":"f","display_name":"d","fingerprint":"a"}])");
    auto store = load_paired_devices(path_);
    ASSERT_TRUE(store);
    ASSERT_EQ(store->devices.size(), 1u);
    EXPECT_EQ(store->devices[0], (PairedDevice{"a", "d", "f", "t"}));
    ASSERT_TRUE(save_paired_devices(*store));
    EXPECT_EQ(read_file(path_), "[\n  {\n    \"fingerprint\": \"a\",\n    \"display_name\": \"d\",\n    \"folder_name\": \"f\",\n"
                           "    \"paired_at\": \"t\"\n  }\n]");
}

}  // namespace
