#pragma once

// The JSON bodies of the phone-facing API. Answers are written compact (no
// spaces, no line breaks, no trailing newline) with their keys in the order of
// the members below; a key that is "left out" is not written at all, never as
// null.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "service/api_error.h"
#include "store/uploads.h"

namespace lumidock {

// ---- request bodies -------------------------------------------------------

// POST "/pair".
struct PairRequest {
    std::uint32_t v = 0;
    std::string token;
    std::string device_name;
};

// POST "/uploads": `UploadRequest` (uploads.h), kept beside the sessions
// that record it.

// Reads a collected request body by the strict record rules: an object (or an
// array of the fields in order), exact keys, unknown keys skipped, duplicates
// and missing required fields refused, only whitespace after the value. The
// failure is the reader's English description ending in " at line L column C";
// the handler answers it as ApiError::invalid_json.
std::expected<PairRequest, std::string> read_pair_request(std::string_view body);
std::expected<UploadRequest, std::string> read_upload_request(std::string_view body);

// ---- answer bodies --------------------------------------------------------

// POST "/pair", 200.
struct PairResponse {
    std::string device_name;
    std::string server_name;
};

// GET "/info", 200.
struct InfoResponse {
    std::optional<std::string> stored_at;  // left out when the device has none
    std::uint32_t v = 1;
    std::string server_name;
    std::uint64_t free_space_bytes = 0;
};

// One line of GET "/manifest" (the handler adds the line feed).
struct ManifestLine {
    std::string name;
    std::uint64_t size = 0;
    std::string hash;
};

// POST "/uploads": a new session (201, id and offset 0), a resumed one (200,
// id and offset, also when 0) or a stored file (200, duplicate alone).
struct UploadResponse {
    std::optional<std::string> upload_id;
    std::optional<std::uint64_t> offset;
    bool duplicate = false;  // left out when false
};

// GET "/uploads/{upload_id}", 200.
struct UploadStatusResponse {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// PATCH "/uploads/{upload_id}" that completed the file, 201.
struct ChunkResponse {
    bool stored = true;
    bool duplicate = false;  // left out when false
};

// The body of every ApiError.
struct ErrorBody {
    std::string error;
    std::string message;
    std::optional<std::uint64_t> offset;

    static ErrorBody of(const ApiError& error) { return {error.key, error.message, error.offset}; }
};

std::string to_json(const PairResponse& body);
std::string to_json(const InfoResponse& body);
std::string to_json(const ManifestLine& body);
std::string to_json(const UploadResponse& body);
std::string to_json(const UploadStatusResponse& body);
std::string to_json(const ChunkResponse& body);
std::string to_json(const ErrorBody& body);

// The answer with `status` and the compact JSON of `body` ("application/json").
template <typename Body>
Response json_answer(unsigned status, const Body& body) {
    return Response::json(status, to_json(body));
}

// The answer of an ApiError: its status and its ErrorBody.
Response error_answer(const ApiError& error);

}  // namespace lumidock
