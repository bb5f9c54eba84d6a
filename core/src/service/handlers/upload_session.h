#pragma once

// POST "/uploads" (announcing a file) and GET "/uploads/{upload_id}" (how
// much of it is on disk).

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "http/http.h"
#include "service/api_error.h"
#include "service/messages.h"

namespace lumidock {

struct CoreState;

// Free space that a new upload must leave on the target volume (500 MiB).
inline constexpr std::uint64_t kFreeSpaceReserve = 524'288'000;

// The name must hold more than white space, and the hash must be the
// base64url form of exactly 32 bytes.
std::optional<ApiError> validate_upload_request(const UploadRequest& request);

// Answers a duplicate for a file in the device's index, resumes an open
// session of the same file from the bytes on disk, or records a new session
// with an empty temporary file.
asio::awaitable<Answer> create_upload(CoreState& state, Request& request);

// The bytes of an open session of the requesting device on disk, and its size.
asio::awaitable<Answer> upload_status(CoreState& state, Request& request);

}  // namespace lumidock
