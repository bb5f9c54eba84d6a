#pragma once

// Pieces that several handlers of the upload road share.
//
// Work handed to run_blocking from a coroutine captures by reference only:
// GCC 12 destroys a closure that is passed by value into a coroutine twice
// when its captures have destructors (a path, a shared_ptr), which frees
// their memory twice. The referenced objects live in the awaiting frame.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/io_error.h"
#include "service/api_error.h"
#include "store/storage.h"
#include "store/uploads.h"

namespace lumidock {

namespace asio = boost::asio;

struct CoreState;

// The answer to a failure of the target folder: 500 "storage_unavailable"
// with the folder's own text for a folder that can not be written, 500
// "internal" with the I/O error's text for any other I/O failure.
ApiError storage_error_answer(const StorageError& error);

// What kept a request from looking at an upload's temporary file: the path
// it concerns (the file, or its folder when that is not there), the error's
// text and, when the system gave one, its code (which the desktop turns
// into a reason in the user's language).
struct TempFileFailure {
    std::filesystem::path path;
    std::string text;
    std::optional<std::error_code> cause;
};

// The system's code of a failure, for the status to explain; none for a
// failure the system did not report (invalid data).
std::optional<std::error_code> system_cause(const IoError& error);

// An upload's temporary file as a request finds it: its length, none when
// it is missing (read_temp_file_length), or the failure to look at it, a
// failed blocking task included.
using TempFileLength = std::expected<std::optional<std::uint64_t>, TempFileFailure>;

// The length of an upload's temporary file, read on the blocking pool.
asio::awaitable<TempFileLength> temp_file_length(asio::any_io_executor blocking, std::filesystem::path path);

// A temporary file that could not be looked at: the status shows the path
// and the error, and the phone is answered 500 "storage_unavailable" with
// the error's text. Its session stays: the drive may come back, and the
// upload with it.
ApiError temp_file_unavailable(CoreState& state, const TempFileFailure& failure);

// A copy of the session `upload_id` when it belongs to the device
// `fingerprint`; a session of another device counts as absent.
std::optional<UploadSession> find_own_session(CoreState& state, std::string_view upload_id, std::string_view fingerprint);

// Drops a session from the store, writing "sessions.json" on the blocking
// pool when the session was in it. A failed save is ignored: the record
// stays in the file until the next save, and no answer depends on it.
asio::awaitable<void> forget_session(CoreState& state, asio::any_io_executor blocking, std::string upload_id);

// Makes sure that a session that outlives the request is in
// "sessions.json" before the request is answered, with `last_progress` set
// to now when `progressed`: written on the blocking pool, and only when the
// file would change (keep_session_record). A session recorded for the first
// time has its temporary file's name synced first. Nothing when the session
// is gone. Any failure is returned: an answer that acknowledges bytes must
// then be an error.
asio::awaitable<IoResult<void>> keep_session(CoreState& state, asio::any_io_executor blocking, std::string upload_id,
                                             bool progressed);

}  // namespace lumidock
