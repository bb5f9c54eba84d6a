#include "service/handlers/info.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "handler_test_support.h"

namespace lumidock {
namespace {

using testing::body_of;

class InfoAndManifest : public testing::CoreFixture {
protected:
    void store(const std::string& name, std::uint64_t size, char hash_letter) {
        const IndexEntry entry{name, size, std::string(43, hash_letter), target / "Anna" / name, std::nullopt, std::nullopt};
        ASSERT_TRUE(state->index.with([&](IndexStore& index) { return add_index_entry(index, kPhone, entry); }));
    }
    std::filesystem::path index_file() { return data / "index" / (kPhone + ".json"); }
};

TEST_F(InfoAndManifest, InfoNamesTheDeviceFolderAndTheFreeSpace) {
    pair(kPhone, "Anna");
    Request r = request(http::verb::get);
    const Answer answer = call(get_info, r);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200u);
    const auto json = body_of(*answer);
    EXPECT_EQ(json["stored_at"], (target / "Anna").string());
    EXPECT_EQ(json["v"], 1);
    EXPECT_EQ(json["server_name"], "Test-PC");
    EXPECT_GT(json["free_space_bytes"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(answer->body.starts_with(R"({"stored_at":)")) << answer->body;
}

TEST_F(InfoAndManifest, InfoLeavesOutTheFolderOfADeviceRemovedMeanwhile) {
    Request r = request(http::verb::get);
    const Answer answer = call(get_info, r);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->body.starts_with(R"({"v":1,"server_name":"Test-PC","free_space_bytes":)")) << answer->body;
}

TEST_F(InfoAndManifest, ManifestOfADeviceWithoutIndexIsEmptyAndCreatesNoFile) {
    pair(kPhone, "Anna");
    Request r = request(http::verb::get);
    const Answer answer = call(get_manifest, r);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, "");
    EXPECT_EQ(answer->headers["content-type"], "application/x-ndjson; charset=utf-8");
    EXPECT_EQ(answer->headers["x-manifest-count"], "0");
    EXPECT_FALSE(std::filesystem::exists(index_file()));
    EXPECT_FALSE(std::filesystem::exists(data / "index"));
}

TEST_F(InfoAndManifest, ManifestListsTheStoredFilesInStoringOrder) {
    store("b.jpg", 10, 'B');
    store("a.jpg", 20, 'A');
    store("\"quoted\".mp4", 30, 'C');
    Request r = request(http::verb::get);
    const Answer answer = call(get_manifest, r);
    ASSERT_TRUE(answer);
    const std::string expected = R"({"name":"b.jpg","size":10,"hash":")" + std::string(43, 'B') + "\"}\n" +
                                 R"({"name":"a.jpg","size":20,"hash":")" + std::string(43, 'A') + "\"}\n" +
                                 R"({"name":"\"quoted\".mp4","size":30,"hash":")" + std::string(43, 'C') + "\"}\n";
    EXPECT_EQ(answer->body, expected);
    EXPECT_EQ(answer->headers["x-manifest-count"], "3");
}

TEST_F(InfoAndManifest, AnUnreadableIndexFailsEveryManifestUntilRepaired) {
    testing::write_file(index_file(), "{ not json");
    for (int attempt = 0; attempt < 2; ++attempt) {
        Request r = request(http::verb::get);
        const Answer answer = call(get_manifest, r);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().status, 500);
        EXPECT_EQ(answer.error().key, "internal");
    }
    testing::write_file(index_file(), R"({"entries":[]})");
    Request r = request(http::verb::get);
    EXPECT_TRUE(call(get_manifest, r));
}

}  // namespace
}  // namespace lumidock
