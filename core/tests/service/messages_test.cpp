#include "service/messages.h"

#include <gtest/gtest.h>

namespace lumidock {
namespace {

TEST(ApiErrorTable, StatusKeyMessageAndBody) {
    const IoError io = IoError::os(std::make_error_code(std::errc::permission_denied));
    const std::string os_text = io.text();
    struct Case {
        ApiError error;
        std::uint16_t status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {ApiError::invalid_json("missing field `v` at line 1 column 2"), 400,
         R"({"error":"bad_request","message":"Ungültiges JSON: missing field `v` at line 1 column 2"})"},
        {ApiError::name_missing(), 400, R"({"error":"bad_request","message":"name fehlt"})"},
        {ApiError::bad_hash(), 400,
         R"({"error":"bad_request","message":"hash muss ein base64url-kodierter BLAKE3-Hash sein"})"},
        {ApiError::bad_upload_offset(), 400,
         R"({"error":"bad_request","message":"Header Upload-Offset fehlt oder ist ungültig"})"},
        {ApiError::chunk_too_large(10000), 400,
         R"({"error":"bad_request","message":"Chunk überschreitet die angekündigte Größe von 10000 Bytes"})"},
        {ApiError::unsupported_version(2), 400,
         R"({"error":"unsupported_version","message":"Protokollversion 2 wird nicht unterstützt."})"},
        {ApiError::not_paired(), 403,
         R"({"error":"not_paired","message":"Dieses Gerät ist mit diesem PC nicht verbunden."})"},
        {ApiError::bad_token(), 403,
         R"({"error":"bad_token","message":"Pairing-Code unbekannt, abgelaufen oder bereits verwendet."})"},
        {ApiError::unknown_upload(), 404, R"({"error":"unknown_upload","message":"Unbekannte Upload-Session."})"},
        {ApiError::not_found(), 404, R"({"error":"not_found","message":"Unbekannter Endpunkt."})"},
        {ApiError::offset_mismatch(1048576), 409,
         R"({"error":"offset_mismatch","message":"Server ist bei Offset 1048576.","offset":1048576})"},
        {ApiError::offset_mismatch(0), 409,
         R"({"error":"offset_mismatch","message":"Server ist bei Offset 0.","offset":0})"},
        {ApiError::busy(), 409,
         R"({"error":"busy","message":"Für diese Upload-Session läuft bereits eine Übertragung."})"},
        {ApiError::hash_mismatch(), 422,
         R"({"error":"hash_mismatch","message":"Die empfangenen Daten stimmen nicht mit dem angekündigten Hash überein."})"},
        {ApiError::storage_unavailable("target folder not available: D:\\x: denied"), 500,
         R"({"error":"storage_unavailable","message":"Zielordner nicht beschreibbar: target folder not available: D:\\x: denied"})"},
        {ApiError::from_io(io), 500, R"({"error":"internal","message":")" + os_text + R"("})"},
        {ApiError::device_list_not_saved(io), 500,
         R"({"error":"internal","message":"Geräteliste nicht speicherbar: )" + os_text + R"("})"},
        {ApiError::index_not_adopted(io), 500,
         R"({"error":"internal","message":"Index nicht übernehmbar: )" + os_text + R"("})"},
        {ApiError::no_space(), 507,
         R"({"error":"no_space","message":"Auf dem PC ist nicht genug freier Speicherplatz."})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.key + ": " + c.error.message);
        EXPECT_EQ(c.error.status, c.status);
        const Response r = error_answer(c.error);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.headers["content-type"], "application/json");
        EXPECT_EQ(r.body, c.body);
        // Only the offset mismatch carries an offset.
        EXPECT_EQ(c.error.offset.has_value(), c.error.key == "offset_mismatch");
    }
}

TEST(AnswerBodies, CompactInKeyOrderWithLeftOutKeys) {
    struct Case {
        std::string name;
        std::string json;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"pair", to_json(PairResponse{"Pixel 8", "Büro-PC"}), R"({"device_name":"Pixel 8","server_name":"Büro-PC"})"},
        {"info with folder", to_json(InfoResponse{"D:\\Backup\\Pixel 8", 1, "PC", 123}),
         R"({"stored_at":"D:\\Backup\\Pixel 8","v":1,"server_name":"PC","free_space_bytes":123})"},
        {"info without folder", to_json(InfoResponse{std::nullopt, 1, "PC", 18446744073709551615ull}),
         R"({"v":1,"server_name":"PC","free_space_bytes":18446744073709551615})"},
        {"manifest line", to_json(ManifestLine{"a \"b\".jpg", 42, "h"}), R"({"name":"a \"b\".jpg","size":42,"hash":"h"})"},
        {"new upload", to_json(UploadResponse{"0123", 0, false}), R"({"upload_id":"0123","offset":0})"},
        {"resumed at 0", to_json(UploadResponse{"0123", 0, false}), R"({"upload_id":"0123","offset":0})"},
        {"resumed", to_json(UploadResponse{"0123", 5000, false}), R"({"upload_id":"0123","offset":5000})"},
        {"duplicate", to_json(UploadResponse{std::nullopt, std::nullopt, true}), R"({"duplicate":true})"},
        {"upload status", to_json(UploadStatusResponse{5000, 10000}), R"({"offset":5000,"size":10000})"},
        {"stored", to_json(ChunkResponse{true, false}), R"({"stored":true})"},
        {"stored duplicate", to_json(ChunkResponse{true, true}), R"({"stored":true,"duplicate":true})"},
        {"error without offset", to_json(ErrorBody{"busy", "x", std::nullopt}), R"({"error":"busy","message":"x"})"},
        {"control characters", to_json(PairResponse{"a\nb\x01", "c"}), R"({"device_name":"a\nb\u0001","server_name":"c"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.json, c.expected);
    }
}

TEST(AnswerBodies, JsonAnswerHasStatusAndContentType) {
    const Response r = json_answer(201, UploadResponse{"abc", 0, false});
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.body, R"({"upload_id":"abc","offset":0})");
}

TEST(RequestBodies, PairRequestFaults) {
    struct Case {
        std::string body;
        std::string fault;  // empty: read
    };
    const std::vector<Case> cases = {
        {R"({"v":1,"token":"t","device_name":"Pixel"})", ""},
        {" \t\r\n{\"device_name\":\"Pixel\",\"token\":\"t\",\"v\":1} \n", ""},
        {R"([1,"t","Pixel"])", ""},
        {R"({"v":1,"token":"t","device_name":"Pixel","extra":{"deep":[1,2]}})", ""},
        {"{}", "missing field `v` at line 1 column 2"},
        {R"({"v":1,"device_name":"x"})", "missing field `token` at line 1 column 25"},
        {R"({"v":1,"v":1,"token":"t","device_name":"x"})", "duplicate field `v` at line 1 column 10"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"v":1,"token":"t")", "EOF while parsing an object at line 1 column 18"},
        {"hello", "expected value at line 1 column 1"},
        {R"({"v":1,"token":"t","device_name":"x"} {})", "trailing characters at line 1 column 39"},
        {R"({"v":-1,"token":"t","device_name":"x"})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
        {R"({"v":"1","token":"t","device_name":"x"})", "invalid type: string \"1\", expected u32 at line 1 column 8"},
        {R"({"v":4294967296,"token":"t","device_name":"x"})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
        {"42", "invalid type: integer `42`, expected struct PairRequest at line 1 column 2"},
        {R"({"v":1,"token":null,"device_name":"x"})", "invalid type: null, expected a string at line 1 column 19"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto read = read_pair_request(c.body);
        if (c.fault.empty()) {
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(read->v, 1u);
            EXPECT_EQ(read->token, "t");
            EXPECT_EQ(read->device_name, "Pixel");
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), c.fault);
        }
    }
}

TEST(RequestBodies, UploadRequestOptionalFields) {
    const auto read = read_upload_request(
        R"({"name":"IMG_1.jpg","size":18446744073709551615,"hash":"h","album":null,"mime":"image/jpeg","unknown":true})");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->name, "IMG_1.jpg");
    EXPECT_EQ(read->size, 18446744073709551615ull);
    EXPECT_EQ(read->hash, "h");
    EXPECT_EQ(read->mime, "image/jpeg");
    EXPECT_FALSE(read->album.has_value());
    EXPECT_FALSE(read->capture_time.has_value());

    const auto missing = read_upload_request(R"({"name":"a","hash":"h"})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "missing field `size` at line 1 column 23");

    const auto not_object = read_upload_request("[]");
    ASSERT_FALSE(not_object.has_value());
    EXPECT_NE(not_object.error().find("UploadRequest"), std::string::npos) << not_object.error();
}

}  // namespace
}  // namespace lumidock
