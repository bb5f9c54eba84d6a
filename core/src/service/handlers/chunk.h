#pragma once

// PATCH "/uploads/{upload_id}": the bytes of an announced file, appended to
// its temporary file; the last request verifies, places and records it.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/http.h"
#include "service/api_error.h"

namespace lumidock {

struct CoreState;

// The value of "upload-offset": visible ASCII (and tabs) only, blanks around
// it ignored, then decimal digits with at most one leading "+", within 64
// bits. None for a missing header or any other value.
std::optional<std::uint64_t> parse_upload_offset(std::optional<std::string_view> value);

// The percent of `size` that `offset` bytes make: 100 for an empty file, the
// product with 100 taken as 2^64 - 1 when it overflows, at most 100.
unsigned progress_percent(std::uint64_t offset, std::uint64_t size);

asio::awaitable<Answer> upload_chunk(CoreState& state, Request& request);

}  // namespace lumidock
