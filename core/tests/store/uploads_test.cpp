#include "store/uploads.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "file_inode.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using namespace lumidock;
using lumidock::testing::inode_of;
using lumidock::testing::read_file;
using lumidock::testing::write_file;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kNow = 1'779'006'605;
const std::string kHash(43, 'h');

UploadRequest request(std::string name, std::uint64_t size = 10, std::string hash = kHash) {
    UploadRequest r;
    r.name = std::move(name);
    r.size = size;
    r.hash = std::move(hash);
    return r;
}

UploadSession session(std::string id, std::uint64_t last_progress) {
    UploadSession s;
    s.id = std::move(id);
    s.device_fp = "fp";
    s.name = "n";
    s.size = 1;
    s.hash = "h";
    s.created_at = last_progress;
    s.last_progress = last_progress;
    return s;
}

std::vector<std::string> ids(const std::vector<UploadSession>& sessions) {
    std::vector<std::string> out;
    for (const auto& s : sessions) out.push_back(s.id);
    return out;
}

class UploadsTest : public ::testing::Test {
protected:
    SessionStore empty_store() const { return SessionStore{path_, {}}; }

    std::vector<std::string> ids_in_file() {
        auto loaded = load_sessions(path_);
        EXPECT_TRUE(loaded) << loaded.error().text();
        return loaded ? ids(loaded->sessions) : std::vector<std::string>{};
    }

    lumidock::testing::TempFolder temp_;
    fs::path dir_ = temp_.path();
    fs::path path_ = dir_ / "sessions.json";
    platform::ManualClock clock_{std::chrono::system_clock::time_point{std::chrono::seconds{kNow}} + 999ms};
    platform::SequenceRandom random_{0xF0};
};

TEST_F(UploadsTest, CreatedSessionHasAVersion4IdAndIsWrittenWithoutAbsentKeys) {
    auto store = empty_store();
    auto created = create_session(store, "device-fp", request("IMG_1.jpg", 2048), clock_, random_);
    ASSERT_TRUE(created) << created.error().text();
    // Random bytes F0..F7 with the version bits set, then the store's mark.
    EXPECT_TRUE(created->id.starts_with("f0f1f2f3f4f546f7")) << created->id;
    EXPECT_TRUE(is_own_upload_id(created->id, store.owner));
    EXPECT_EQ(created->created_at, kNow);
    EXPECT_EQ(created->last_progress, kNow);
    EXPECT_EQ(read_file(path_), R"([{"id":")" + created->id + R"(","device_fp":"device-fp","name":"IMG_1.jpg",)"
                           R"("size":2048,"hash":")" + kHash + R"(","created_at":1779006605,"last_progress":1779006605}])");

    const std::regex uuid4("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const auto id = new_upload_id(platform::system_random());
        EXPECT_TRUE(std::regex_match(id, uuid4)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

// A data directory knows the ids it made, and no other data directory's.
TEST_F(UploadsTest, AnIdIsKnownOnlyToTheOwnerThatMadeIt) {
    const std::string a = "owner-a-fingerprint";
    const std::string b = "owner-b-fingerprint";
    for (int i = 0; i < 64; ++i) {
        const auto id = new_upload_id(platform::system_random(), a);
        EXPECT_TRUE(is_own_upload_id(id, a)) << id;
        EXPECT_FALSE(is_own_upload_id(id, b)) << id;
        // Any digit changed in either half breaks the mark.
        for (const std::size_t at : {std::size_t{0}, std::size_t{20}, std::size_t{31}}) {
            std::string changed = id;
            changed[at] = changed[at] == '0' ? '1' : '0';
            EXPECT_FALSE(is_own_upload_id(changed, a)) << changed;
        }
    }
    // Made before ids were marked: random in both halves.
    EXPECT_FALSE(is_own_upload_id("f0f1f2f3f4f546f7b8f9fafbfcfdfeff", a));
    EXPECT_FALSE(is_own_upload_id("f0f1f2f3f4f546f7b8f9fafbfcfdfeff", ""));
    EXPECT_FALSE(is_own_upload_id("F0F1F2F3F4F546F7B8F9FAFBFCFDFEFF", a));
    EXPECT_FALSE(is_own_upload_id("", a));

    auto store = empty_store();
    store.owner = a;
    const auto session = create_unrecorded_session(store, "device-fp", request("IMG_1.jpg", 1), clock_, random_);
    EXPECT_TRUE(is_own_upload_id(session.id, a));
    EXPECT_FALSE(is_own_upload_id(session.id, b));
}

TEST_F(UploadsTest, OptionalFieldsAreWrittenInFieldOrderWhenPresent) {
    auto store = empty_store();
    auto r = request("a\"b.mov", 18446744073709551615ull);
    r.capture_time = "2024-05-17T10:11:12+02:00";
    r.mime = "video/quicktime";
    r.album = "Ferien";
    auto created = create_session(store, "fp", r, clock_, random_);
    ASSERT_TRUE(created);
    EXPECT_EQ(read_file(path_), R"([{"id":")" + created->id + R"(","device_fp":"fp","name":"a\"b.mov","size":18446744073709551615,)"
                           R"("hash":")" + kHash + R"(","capture_time":"2024-05-17T10:11:12+02:00","mime":"video/quicktime",)"
                           R"("album":"Ferien","created_at":1779006605,"last_progress":1779006605}])");
    auto loaded = load_sessions(path_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->sessions, store.sessions);

    store.sessions.clear();
    ASSERT_TRUE(save_sessions(store));
    EXPECT_EQ(read_file(path_), "[]");
}

TEST_F(UploadsTest, UnixSecondsDropFractionsAndClampBeforeTheEpoch) {
    using tp = std::chrono::system_clock::time_point;
    EXPECT_EQ(unix_seconds(tp{std::chrono::seconds{kNow}} + 999999999ns), kNow);
    EXPECT_EQ(unix_seconds(tp{}), 0u);
    EXPECT_EQ(unix_seconds(tp{} - 1ns), 0u);
    EXPECT_EQ(unix_seconds(tp{} - 3600s), 0u);
}

TEST_F(UploadsTest, ExpiryKeepsSessionsExactlyTheMaximumAgeOld) {
    auto store = empty_store();
    store.sessions = {
        session("exact", kNow - kSessionMaxAgeSeconds),
        session("older", kNow - kSessionMaxAgeSeconds - 1),
        session("future", kNow + 3600),
        session("fresh", kNow),
        session("ancient", 0),
    };
    ASSERT_TRUE(save_sessions(store));

    auto expired = take_expired_sessions(store, kSessionMaxAgeSeconds, kNow);
    ASSERT_TRUE(expired);
    EXPECT_EQ(ids(*expired), (std::vector<std::string>{"older", "ancient"}));
    EXPECT_EQ(ids(store.sessions), (std::vector<std::string>{"exact", "future", "fresh"}));
    EXPECT_EQ(ids_in_file(), (std::vector<std::string>{"exact", "future", "fresh"}));

    // Nothing expired: the file is not rewritten.
    const auto inode = inode_of(path_);
    auto none = take_expired_sessions(store, kSessionMaxAgeSeconds, kNow);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(inode_of(path_), inode);
}

TEST_F(UploadsTest, FailedSaveDuringExpiryReturnsTheErrorAndForgetsTheSessions) {
    auto store = empty_store();
    store.sessions = {session("old", 0), session("new", kNow)};
    ASSERT_TRUE(save_sessions(store));
    fs::create_directory(dir_ / "sessions.json.tmp");
    auto expired = take_expired_sessions(store, kSessionMaxAgeSeconds, kNow);
    ASSERT_FALSE(expired);
    EXPECT_EQ(ids(store.sessions), std::vector<std::string>{"new"});
    EXPECT_EQ(ids_in_file(), (std::vector<std::string>{"old", "new"}));
}

TEST_F(UploadsTest, ResumableSessionMatchesDeviceNameSizeAndHashExactly) {
    auto store = empty_store();
    auto first_request = request("IMG_1.jpg", 10);
    first_request.capture_time = "2024-01-01T00:00:00Z";
    const auto first = *create_session(store, "fp-A", first_request, clock_, random_);
    const auto second = *create_session(store, "fp-A", request("IMG_1.jpg", 10), clock_, random_);
    ASSERT_NE(first.id, second.id);

    struct Case {
        std::string device;
        UploadRequest request;
        std::optional<std::string> expected_id;
    };
    auto with_capture_time = request("IMG_1.jpg", 10);
    with_capture_time.capture_time = "2030-01-01T00:00:00Z";
    with_capture_time.mime = "image/jpeg";
    const std::vector<Case> cases = {
        {"fp-A", request("IMG_1.jpg", 10), first.id},
        {"fp-A", with_capture_time, first.id},
        {"fp-B", request("IMG_1.jpg", 10), std::nullopt},
        {"fp-a", request("IMG_1.jpg", 10), std::nullopt},
        {"fp-A", request("img_1.jpg", 10), std::nullopt},
        {"fp-A", request("IMG_1.jpg", 11), std::nullopt},
        {"fp-A", request("IMG_1.jpg", 10, std::string(43, 'H')), std::nullopt},
    };
    for (const auto& c : cases) {
        const UploadSession* found = find_resumable_session(store, c.device, c.request);
        EXPECT_EQ(found ? std::optional<std::string>(found->id) : std::nullopt, c.expected_id)
            << c.device << " " << c.request.name << " " << c.request.size;
    }
}

TEST_F(UploadsTest, FindAndRemoveById) {
    auto store = empty_store();
    const auto a = *create_session(store, "fp", request("a"), clock_, random_);
    const auto b = *create_session(store, "fp", request("b"), clock_, random_);
    const auto c = *create_session(store, "fp", request("c"), clock_, random_);

    ASSERT_NE(find_session(store, b.id), nullptr);
    EXPECT_EQ(find_session(store, b.id)->name, "b");
    std::string upper = b.id;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(find_session(store, upper), nullptr);

    // Progress is recorded in place and saved by the caller.
    find_session(store, c.id)->last_progress = kNow + 60;
    ASSERT_TRUE(save_sessions(store));

    const auto inode = inode_of(path_);
    auto missing = remove_session(store, "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    EXPECT_EQ(inode_of(path_), inode);

    auto removed = remove_session(store, b.id);
    ASSERT_TRUE(removed && removed->has_value());
    EXPECT_EQ(**removed, b);
    EXPECT_EQ(ids_in_file(), (std::vector<std::string>{a.id, c.id}));
    EXPECT_EQ(load_sessions(path_)->sessions[1].last_progress, kNow + 60);

    const UploadSession copy = copy_upload_session(*find_session(store, a.id));
    EXPECT_EQ(copy, a);
}

TEST_F(UploadsTest, AnUnrecordedSessionStaysOutOfTheFileUntilRecorded) {
    auto store = empty_store();
    const auto a = *create_session(store, "fp", request("a"), clock_, random_);
    const auto b = create_unrecorded_session(store, "fp", request("b"), clock_, random_);
    const auto c = create_unrecorded_session(store, "fp", request("c"), clock_, random_);
    EXPECT_TRUE(is_unrecorded(store, b.id));
    EXPECT_FALSE(is_unrecorded(store, a.id));
    ASSERT_NE(find_resumable_session(store, "fp", request("b")), nullptr);

    // Saves for other reasons leave the unrecorded ones out.
    ASSERT_TRUE(save_sessions(store));
    EXPECT_EQ(ids_in_file(), (std::vector<std::string>{a.id}));

    ASSERT_TRUE(record_session(store, c.id));
    EXPECT_FALSE(is_unrecorded(store, c.id));
    EXPECT_EQ(ids_in_file(), (std::vector<std::string>{a.id, c.id}));

    // Taking out one that never reached the file writes nothing.
    const auto inode = inode_of(path_);
    auto removed = remove_session(store, b.id);
    ASSERT_TRUE(removed && removed->has_value());
    EXPECT_EQ(**removed, b);
    EXPECT_EQ(inode_of(path_), inode);
    EXPECT_TRUE(store.unrecorded.empty());
}

TEST_F(UploadsTest, FailedSaveKeepsTheChangeInMemory) {
    auto store = empty_store();
    const auto a = *create_session(store, "fp", request("a"), clock_, random_);
    fs::create_directory(dir_ / "sessions.json.tmp");
    auto created = create_session(store, "fp", request("b"), clock_, random_);
    ASSERT_FALSE(created);
    EXPECT_EQ(store.sessions.size(), 2u);
    auto removed = remove_session(store, a.id);
    ASSERT_FALSE(removed);
    ASSERT_EQ(store.sessions.size(), 1u);
    EXPECT_EQ(store.sessions[0].name, "b");
    EXPECT_EQ(ids_in_file(), std::vector<std::string>{a.id});
}

TEST_F(UploadsTest, ASessionCountsAsRecordedOnlyOnceASaveSucceeded) {
    auto store = empty_store();
    const auto a = create_unrecorded_session(store, "fp", request("a"), clock_, random_);
    const auto block_saves = [&] { fs::create_directory(dir_ / "sessions.json.tmp"); };
    const auto allow_saves = [&] { fs::remove(dir_ / "sessions.json.tmp"); };
    const auto in_file = [&]() -> std::optional<std::uint64_t> {
        auto loaded = load_sessions(path_);
        if (!loaded || loaded->sessions.empty()) return std::nullopt;
        return loaded->sessions.at(0).last_progress;
    };

    // Each step: saves failing or not, the progress to keep, and what must
    // follow: the result, whether the session is still in memory only, and
    // the last progress in the file.
    struct Step {
        std::string title;
        bool failing;
        std::optional<std::uint64_t> progress_at;
        bool ok;
        bool unrecorded;
        std::optional<std::uint64_t> in_file;
    };
    const std::vector<Step> steps = {
        {"first record fails", true, std::nullopt, false, true, std::nullopt},
        {"tried again, fails again", true, std::nullopt, false, true, std::nullopt},
        {"recorded", false, std::nullopt, true, false, kNow},
        {"newer progress fails", true, kNow + 5, false, false, kNow},
        // Memory holds the newer progress already; the file is behind and
        // is written although nothing changed since.
        {"the file catches up", false, kNow + 5, true, false, kNow + 5},
        {"nothing to write", true, kNow + 5, true, false, kNow + 5},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.title);
        if (step.failing) block_saves();
        const auto kept = keep_session_record(store, a.id, step.progress_at);
        if (step.failing) allow_saves();
        EXPECT_EQ(kept.has_value(), step.ok);
        EXPECT_EQ(is_unrecorded(store, a.id), step.unrecorded);
        EXPECT_EQ(in_file(), step.in_file);
        EXPECT_FALSE(keep_would_write(store, a.id, step.progress_at) && step.ok);
    }
    // A session that is gone has nothing to keep.
    ASSERT_TRUE(remove_session(store, a.id));
    EXPECT_FALSE(keep_would_write(store, a.id, kNow + 9));
    EXPECT_TRUE(keep_session_record(store, a.id, kNow + 9));
}

TEST_F(UploadsTest, LoadingFollowsTheReadingRules) {
    const std::string fields = R"("id":"i","device_fp":"d","name":"n","size":1,"hash":"h")";
    write_file(path_, "[{" + fields + R"(,"mime":null,"album":"A","created_at":5,"last_progress":6,"extra":{}}])");
    auto store = load_sessions(path_);
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_EQ(store->sessions.size(), 1u);
    EXPECT_FALSE(store->sessions[0].mime);
    EXPECT_FALSE(store->sessions[0].capture_time);
    EXPECT_EQ(store->sessions[0].album, "A");
    ASSERT_TRUE(save_sessions(*store));
    EXPECT_EQ(read_file(path_), "[{" + fields + R"(,"album":"A","created_at":5,"last_progress":6}])");

    struct Case {
        std::string content;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"([{"id":"i","device_fp":"d","name":"n","size":-1,"hash":"h","created_at":5,"last_progress":6}])",
         "invalid value: integer `-1`, expected u64 at line 1 column 47"},
        {"[{" + fields + R"(,"last_progress":6}])", "missing field `created_at` at line 1 column 76"},
        {"[{" + fields + R"(,"created_at":5}])", "missing field `last_progress` at line 1 column 73"},
        {"[{" + fields + R"(,"created_at":5,"last_progress":6,"id":"j"}])", "duplicate field `id` at line 1 column 95"},
        {R"([["i","d","n",1,"h"]])", "invalid length 5, expected struct UploadSession with 10 elements at line 1 column 20"},
        {R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
    };
    for (const auto& c : cases) {
        write_file(path_, c.content);
        auto r = load_sessions(path_);
        ASSERT_FALSE(r) << c.content;
        EXPECT_TRUE(r.error().is_invalid_data());
        EXPECT_EQ(r.error().text(), c.message) << c.content;
    }

    fs::remove(path_);
    auto missing = load_sessions(path_);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->sessions.empty());
}

}  // namespace
