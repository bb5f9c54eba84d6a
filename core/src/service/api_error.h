#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "http/http.h"

namespace lumidock {

// The error answer of every handler, the guard and the fallback: an HTTP
// status, an English key (sent as "error"), a German message (sent as
// "message") and, for "offset_mismatch" only, the server's offset.
struct ApiError {
    std::uint16_t status = 500;
    std::string key;
    std::string message;
    std::optional<std::uint64_t> offset;

    friend bool operator==(const ApiError&, const ApiError&) = default;

    // 400 "bad_request" with a message of the raiser's choice (the fixed ones below).
    static ApiError bad_request(std::string message);
    // 400 "bad_request" "Ungültiges JSON: {fault}".
    static ApiError invalid_json(std::string_view fault);
    // 400 "bad_request" "name fehlt".
    static ApiError name_missing();
    // 400 "bad_request" "hash muss ein base64url-kodierter BLAKE3-Hash sein".
    static ApiError bad_hash();
    // 400 "bad_request" "Header Upload-Offset fehlt oder ist ungültig".
    static ApiError bad_upload_offset();
    // 400 "bad_request" "Chunk überschreitet die angekündigte Größe von {size} Bytes".
    static ApiError chunk_too_large(std::uint64_t announced_size);
    // 400 "unsupported_version" "Protokollversion {v} wird nicht unterstützt."
    static ApiError unsupported_version(std::uint64_t version);
    // 403 "not_paired".
    static ApiError not_paired();
    // 403 "bad_token".
    static ApiError bad_token();
    // 404 "unknown_upload".
    static ApiError unknown_upload();
    // 404 "not_found" "Unbekannter Endpunkt."
    static ApiError not_found();
    // 409 "offset_mismatch" "Server ist bei Offset {offset}." with "offset".
    static ApiError offset_mismatch(std::uint64_t server_offset);
    // 409 "busy".
    static ApiError busy();
    // 422 "hash_mismatch".
    static ApiError hash_mismatch();
    // 500 "storage_unavailable" "Zielordner nicht beschreibbar: {text}".
    static ApiError storage_unavailable(std::string_view text);
    // 500 "internal" with the message as given (an OS error text alone, or a
    // prefixed one such as "Geräteliste nicht speicherbar: {}").
    static ApiError internal(std::string message);
    // 500 "internal" "Geräteliste nicht speicherbar: {io error}".
    static ApiError device_list_not_saved(const IoError& error);
    // 500 "internal" "Index nicht übernehmbar: {io error}".
    static ApiError index_not_adopted(const IoError& error);
    // 507 "no_space".
    static ApiError no_space();

    // An I/O failure: 500 "internal" with the error's own text.
    static ApiError from_io(const IoError& error);
};

// What every handler answers: its success answer or an `ApiError`, which the
// router turns into the error status with the `ErrorBody`.
using Answer = std::expected<Response, ApiError>;

}  // namespace lumidock
