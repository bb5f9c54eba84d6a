#include "service/handlers/upload_session.h"

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <variant>
#include <string>

#include <gtest/gtest.h>

#include "handler_test_support.h"
#include "store/names.h"
#include "store/target_folder.h"

namespace lumidock {
namespace {

using testing::body_of;
using testing::content_hash;
namespace fs = std::filesystem;

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(ValidateUploadRequest, NameAndHashRules) {
    const std::string good_hash = content_hash("x");
    struct Case {
        std::string name;
        std::string hash;
        std::optional<ApiError> expected;
    };
    const std::vector<Case> cases = {
        {"IMG_1.jpg", good_hash, std::nullopt},
        {" IMG_1.jpg ", good_hash, std::nullopt},  // trimmed only for the test
        {"", good_hash, ApiError::name_missing()},
        {"   ", good_hash, ApiError::name_missing()},
        {"\t\n\u3000\u00a0", good_hash, ApiError::name_missing()},
        {"a", good_hash + "=", ApiError::bad_hash()},
        {"a", good_hash.substr(0, 42) + "B", ApiError::bad_hash()},  // a low bit set past the 32 bytes
        {"a", good_hash.substr(0, 42), ApiError::bad_hash()},
        {"a", good_hash.substr(0, 40) + "+/A", ApiError::bad_hash()},  // standard alphabet
        {"a", std::string(43, 'A'), std::nullopt},
        {"a", std::string(42, 'z') + "w", std::nullopt},
        {"a", std::string(42, 'z') + "x", ApiError::bad_hash()},
        {"a", std::string(64, 'A'), ApiError::bad_hash()},  // 48 bytes
        {"a", "", ApiError::bad_hash()},
    };
    for (const Case& c : cases) {
        UploadRequest request;
        request.name = c.name;
        request.hash = c.hash;
        EXPECT_EQ(validate_upload_request(request), c.expected) << "name=" << c.name << " hash=" << c.hash;
    }
}

class UploadSessions : public testing::CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        pair(kPhone, "Anna");
    }

    static std::string announcement(const std::string& name, std::uint64_t size, const std::string& hash) {
        return nlohmann::json{{"name", name}, {"size", size}, {"hash", hash}, {"capture_time", nullptr},
                              {"mime", "image/jpeg"}, {"album", nullptr}}
            .dump();
    }

    Answer announce(const std::string& body, const std::string& fingerprint = kPhone) {
        Request r = request(http::verb::post, {}, fingerprint);
        r.collected_body = body;
        return call(create_upload, r);
    }

    Answer status(const std::string& upload_id, const std::string& fingerprint = kPhone) {
        Request r = request(http::verb::get, upload_id, fingerprint);
        return call(upload_status, r);
    }

    std::vector<UploadSession> sessions() {
        return state->sessions.with([](SessionStore& store) { return store.sessions; });
    }

    fs::path temp_file(const std::string& id) { return temp_file_path(state->storage, id); }

    const std::string content = testing::sample_bytes(10000);
    const std::string hash = content_hash(content);
};

TEST_F(UploadSessions, ANewSessionGetsAnIdAndAnEmptyTemporaryFile) {
    const Answer created = announce(announcement("IMG_1.jpg", content.size(), hash));
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_EQ(created->status, 201u);
    const auto json = body_of(*created);
    const std::string id = json["upload_id"];
    EXPECT_EQ(created->body, R"({"upload_id":")" + id + R"(","offset":0})");
    EXPECT_EQ(fs::file_size(temp_file(id)), 0u);

    // Kept in memory until a chunk request ends without finishing it: a
    // session that nothing has been acknowledged for is not written.
    ASSERT_EQ(sessions().size(), 1u);
    EXPECT_EQ(sessions()[0].device_fp, kPhone);
    EXPECT_EQ(sessions()[0].size, content.size());
    const auto on_disk = load_sessions(data / "sessions.json");
    ASSERT_TRUE(on_disk);
    EXPECT_TRUE(on_disk->sessions.empty());

    const Answer st = status(id);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->body, R"({"offset":0,"size":10000})");
}

TEST_F(UploadSessions, ReAnnouncingResumesFromTheBytesOnDisk) {
    const std::string id = body_of(*announce(announcement("IMG_1.jpg", content.size(), hash)))["upload_id"];

    const Answer again = announce(announcement("IMG_1.jpg", content.size(), hash));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200u);
    EXPECT_EQ(again->body, R"({"upload_id":")" + id + R"(","offset":0})");

    testing::write_file(temp_file(id), content.substr(0, 5000));
    EXPECT_EQ(body_of(*announce(announcement("IMG_1.jpg", content.size(), hash)))["offset"], 5000);
    EXPECT_EQ(body_of(*status(id))["offset"], 5000);

    // A temporary file longer than the announced size shows as complete.
    testing::write_file(temp_file(id), content + "extra");
    EXPECT_EQ(body_of(*announce(announcement("IMG_1.jpg", content.size(), hash)))["offset"], 10000);

    // Gone: the session is replaced by a new one.
    fs::remove(temp_file(id));
    const Answer fresh = announce(announcement("IMG_1.jpg", content.size(), hash));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 201u);
    EXPECT_NE(body_of(*fresh)["upload_id"], id);
    ASSERT_EQ(sessions().size(), 1u);
    EXPECT_NE(sessions()[0].id, id);
}

// The status and a re-announcement that can not look at the temporary file
// say that the storage fails; the session and its bytes stay, and no second
// session is begun beside them.
TEST_F(UploadSessions, ATemporaryFileThatCanNotBeReadIsAStorageFailure) {
    const std::string id = body_of(*announce(announcement("IMG_1.jpg", content.size(), hash)))["upload_id"];
    testing::write_file(temp_file(id), content.substr(0, 5000));
    const fs::path kept = temp_file(id).string() + ".kept";
    fs::rename(temp_file(id), kept);
    // A name that can not be looked up (ELOOP), as a failing drive's EIO.
    fs::create_symlink(temp_file(id).filename(), temp_file(id));
    const ApiError failing = ApiError::storage_unavailable("Too many levels of symbolic links (os error 40)");

    EXPECT_EQ(status(id).error(), failing);
    {
        const ServerStatus shown = state->hub.status_snapshot();
        const auto* error = std::get_if<ServerStatus::Error>(&shown.value);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->message, temp_file(id).string() + ": Too many levels of symbolic links (os error 40)");
        // The desktop says why from the system's code.
        ASSERT_TRUE(error->target_cause);
        EXPECT_EQ(error->target_cause->value(), ELOOP);
    }
    EXPECT_EQ(announce(announcement("IMG_1.jpg", content.size(), hash)).error(), failing);
    ASSERT_EQ(sessions().size(), 1u);
    EXPECT_EQ(sessions()[0].id, id);

    fs::remove(temp_file(id));
    fs::rename(kept, temp_file(id));
    EXPECT_EQ(body_of(*status(id))["offset"], 5000);
    const Answer resumed = announce(announcement("IMG_1.jpg", content.size(), hash));
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->body, R"({"upload_id":")" + id + R"(","offset":5000})");
}

TEST_F(UploadSessions, AFileInTheIndexIsADuplicateEvenWithoutAWritableTarget) {
    const std::string announced_name = "DCIM/IMG:1.jpg ";
    const IndexEntry entry{sanitize_file_name(announced_name, kFileNameLimit), content.size(), hash,
                           target / "Anna" / "IMG_1.jpg", std::nullopt, std::nullopt};
    ASSERT_TRUE(state->index.with([&](IndexStore& index) { return add_index_entry(index, kPhone, entry); }));
    fs::remove_all(target);
    testing::write_file(target, "a file where the target folder should be");

    const Answer answer = announce(announcement(announced_name, content.size(), hash));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, R"({"duplicate":true})");
    EXPECT_TRUE(sessions().empty());

    // Another device's index does not count.
    pair(kOtherPhone, "Ben");
    const Answer other = announce(announcement(announced_name, content.size(), hash), kOtherPhone);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().key, "storage_unavailable");
}

TEST_F(UploadSessions, ADuplicateDropsSessionsOfTheFileThatAreDone) {
    // As left by a service stopped after recording the file and before
    // closing its session: the file is in the index, its session is still
    // there, and its temporary file is either gone (moved into place) or
    // still a second name of the stored file, whole.
    UploadRequest request;
    request.name = "IMG_1.jpg";
    request.size = content.size();
    request.hash = hash;
    const auto moved = state->sessions.with([&](SessionStore& store) { return create_session(store, kPhone, request); });
    const auto linked = state->sessions.with([&](SessionStore& store) { return create_session(store, kPhone, request); });
    const auto receiving = state->sessions.with([&](SessionStore& store) { return create_session(store, kPhone, request); });
    ASSERT_TRUE(moved && linked && receiving);
    const fs::path stored = target / "Anna" / "IMG_1.jpg";
    testing::write_file(stored, content);
    fs::create_directories(temp_file(linked->id).parent_path());
    fs::create_hard_link(stored, temp_file(linked->id));
    testing::write_file(temp_file(receiving->id), content.substr(0, 100));
    const IndexEntry entry{"IMG_1.jpg", content.size(), hash, stored, std::nullopt, std::nullopt};
    ASSERT_TRUE(state->index.with([&](IndexStore& index) { return add_index_entry(index, kPhone, entry); }));

    const Answer answer = announce(announcement("IMG_1.jpg", content.size(), hash));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, R"({"duplicate":true})");
    // A session that still has its file may be in use and stays.
    ASSERT_EQ(sessions().size(), 1u);
    EXPECT_EQ(sessions()[0].id, receiving->id);
    const auto on_disk = load_sessions(data / "sessions.json");
    ASSERT_TRUE(on_disk);
    ASSERT_EQ(on_disk->sessions.size(), 1u);
    EXPECT_FALSE(fs::exists(temp_file(linked->id)));
    EXPECT_EQ(testing::read_file(stored), content);

    // With the whole temporary folder away, nothing is concluded.
    fs::remove_all(temp_file(receiving->id).parent_path());
    EXPECT_EQ(announce(announcement("IMG_1.jpg", content.size(), hash))->body, R"({"duplicate":true})");
    EXPECT_EQ(sessions().size(), 1u);
}

TEST_F(UploadSessions, AFailedWriteProbeShowsInTheStatusUntilAProbeSucceeds) {
    fs::remove_all(target);
    testing::write_file(target, "");
    const Answer failed = announce(announcement("IMG_1.jpg", content.size(), hash));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status, 500);
    EXPECT_EQ(failed.error().key, "storage_unavailable");
    EXPECT_EQ(failed.error().message, "Zielordner nicht beschreibbar: " + (target / ".lumidock-tmp").string() +
                                          ": Not a directory (os error 20)");
    const ServerStatus shown = state->hub.status_snapshot();
    const auto* error = std::get_if<ServerStatus::Error>(&shown.value);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message,
              "target folder not available: " + (target / ".lumidock-tmp").string() + ": Not a directory (os error 20)");
    EXPECT_TRUE(sessions().empty());

    fs::remove(target);
    ASSERT_TRUE(announce(announcement("IMG_1.jpg", content.size(), hash)));
    EXPECT_FALSE(std::holds_alternative<ServerStatus::Error>(state->hub.status_snapshot().value));
}

TEST_F(UploadSessions, SizesBeyondTheFreeSpaceLessTheReserveAreRefused) {
    const auto free_space = target_free_space(state->storage);
    ASSERT_TRUE(free_space);
    const Answer huge = announce(announcement("big.mov", std::numeric_limits<std::uint64_t>::max(), hash));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), ApiError::no_space());

    // Just past what the volume holds once the reserve is kept free.
    if (*free_space > kFreeSpaceReserve) {
        const std::uint64_t too_big = *free_space - kFreeSpaceReserve + 4096 * 1024;
        EXPECT_EQ(announce(announcement("big2.mov", too_big, hash)).error(), ApiError::no_space());
    }
    EXPECT_TRUE(sessions().empty());

    const Answer empty = announce(announcement("empty.txt", 0, content_hash("")));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 201u);
}

TEST_F(UploadSessions, StatusAnswersOnlyOwnWellFormedSessionsWithAFile) {
    const std::string id = body_of(*announce(announcement("IMG_1.jpg", content.size(), hash)))["upload_id"];
    pair(kOtherPhone, "Ben");

    EXPECT_EQ(status(id, kOtherPhone).error(), ApiError::unknown_upload());
    for (const std::string& bad : {std::string(".."), std::string("."), id.substr(1), id + "0", upper(id),
                                  std::string("%2e%2e"), id.substr(0, 31) + "g", std::string(32, '0')}) {
        EXPECT_EQ(status(bad).error(), ApiError::unknown_upload()) << bad;
    }

    fs::remove(temp_file(id));
    EXPECT_EQ(status(id).error(), ApiError::unknown_upload());
    EXPECT_EQ(sessions().size(), 1u);
}

TEST_F(UploadSessions, ASessionIdThatTheServerCanNotHaveMadeNeverBecomesAPath) {
    // "sessions.json" edited by hand: the id points out of the temporary folder.
    const fs::path victim = target / "victim.jpg";
    testing::write_file(victim, "precious");
    UploadSession crafted;
    crafted.id = "../victim.jpg";
    crafted.device_fp = kPhone;
    crafted.name = "IMG_1.jpg";
    crafted.size = content.size();
    crafted.hash = hash;
    ASSERT_TRUE(save_sessions(SessionStore{data / "sessions.json", {crafted}}));
    reopen();

    const Answer answer = announce(announcement("IMG_1.jpg", content.size(), hash));
    ASSERT_TRUE(answer) << answer.error().message;
    // Not resumed at the victim's length: a new session from 0.
    EXPECT_EQ(answer->status, 201u);
    EXPECT_EQ(body_of(*answer)["offset"], 0);
    ASSERT_EQ(sessions().size(), 1u);
    EXPECT_NE(sessions()[0].id, crafted.id);
    EXPECT_EQ(testing::read_file(victim), "precious");
    EXPECT_EQ(status("../victim.jpg").error(), ApiError::unknown_upload());
}

TEST_F(UploadSessions, BodyFaultsAreBadRequests) {
    for (const std::string& body : {std::string(""), std::string("[]"), std::string(R"({"name":"a","size":-1,"hash":"x"})"),
                                   announcement("a", 1, hash) + " {}"}) {
        const Answer answer = announce(body);
        ASSERT_FALSE(answer) << body;
        EXPECT_EQ(answer.error().key, "bad_request") << body;
        EXPECT_TRUE(answer.error().message.starts_with("Ungültiges JSON: ")) << answer.error().message;
    }
    EXPECT_EQ(announce(announcement(" ", 1, hash)).error(), ApiError::name_missing());
    EXPECT_TRUE(sessions().empty());
}

}  // namespace
}  // namespace lumidock
