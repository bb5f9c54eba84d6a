#include "service/handlers/common.h"

#include <exception>
#include <string_view>
#include <system_error>

#include "http/runtime.h"
#include "service/core_state.h"
#include "store/target_folder.h"

// GCC 12 inlines Asio's coroutine frame allocator into large coroutines and
// then reports its matching operator delete as mismatched (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace lumidock {

ApiError storage_error_answer(const StorageError& error) {
    if (!error.is_target_unavailable()) return ApiError::from_io(error.io_error());
    // The phone is told the folder's own text, without the log's English
    // lead-in that text() puts before it.
    constexpr std::string_view lead_in = "target folder not available: ";
    std::string text = error.text();
    if (text.starts_with(lead_in)) text.erase(0, lead_in.size());
    return ApiError::storage_unavailable(text);
}

std::optional<std::error_code> system_cause(const IoError& error) {
    if (error.is_invalid_data() || !error.code()) return std::nullopt;
    return error.code();
}

asio::awaitable<TempFileLength> temp_file_length(asio::any_io_executor blocking, std::filesystem::path path) {
    try {
        auto length = co_await run_blocking(blocking, [&path] { return read_temp_file_length(path); });
        if (!length) {
            const IoError& failure = length.error();
            co_return std::unexpected(TempFileFailure{failure.path(), failure.text(), system_cause(failure)});
        }
        co_return *length;
    } catch (const std::exception& failure) {
        co_return std::unexpected(TempFileFailure{path, failure.what(), std::nullopt});
    }
}

ApiError temp_file_unavailable(CoreState& state, const TempFileFailure& failure) {
    state.hub.set_error(failure.path.string() + ": " + failure.text, failure.cause);
    return ApiError::storage_unavailable(failure.text);
}

std::optional<UploadSession> find_own_session(CoreState& state, std::string_view upload_id, std::string_view fingerprint) {
    return state.sessions.with([&](SessionStore& store) -> std::optional<UploadSession> {
        const UploadSession* session = find_session(store, upload_id);
        if (session == nullptr || session->device_fp != fingerprint) return std::nullopt;
        return *session;
    });
}

asio::awaitable<void> forget_session(CoreState& state, asio::any_io_executor blocking, std::string upload_id) {
    const bool in_file = state.sessions.with([&](SessionStore& store) {
        if (find_session(store, upload_id) == nullptr) return false;
        if (!is_unrecorded(store, upload_id)) return true;
        (void)remove_session(store, upload_id);
        return false;
    });
    if (!in_file) co_return;
    try {
        co_await run_blocking(blocking, [&state, &upload_id] {
            state.sessions.with([&](SessionStore& store) { (void)remove_session(store, upload_id); });
        });
    } catch (const std::exception&) {
        // Left in the file like a failed save.
    }
}

asio::awaitable<IoResult<void>> keep_session(CoreState& state, asio::any_io_executor blocking, std::string upload_id,
                                             bool progressed) {
    const std::optional<std::uint64_t> progress_at =
        progressed ? std::optional<std::uint64_t>(unix_seconds(state.options.clock->now())) : std::nullopt;
    // Most requests of an upload find nothing to write (the record is there
    // and already says this second): they answer without a trip to the
    // blocking pool.
    const bool would_write =
        state.sessions.with([&](SessionStore& store) { return keep_would_write(store, upload_id, progress_at); });
    if (!would_write) co_return IoResult<void>{};
    const auto write = [&state, &upload_id, progress_at]() -> IoResult<void> {
        // The session's first record is the first time its temporary file
        // must outlast a power cut too: the file's name goes to the disk
        // before the record that points to it, both before any answer that
        // acknowledges bytes in it. Synced without the sessions lock held.
        const bool first = state.sessions.with([&](SessionStore& store) { return is_unrecorded(store, upload_id); });
        if (first) {
            if (auto synced = sync_temp_folder(state.storage); !synced) return synced;
        }
        return state.sessions.with(
            [&](SessionStore& store) { return keep_session_record(store, upload_id, progress_at); });
    };
    IoResult<void> saved = std::unexpected(IoError::os(std::make_error_code(std::errc::io_error), "sessions.json"));
    try {
        saved = co_await run_blocking(blocking, write);
    } catch (const std::exception&) {
        // Reported as the I/O error it stands for.
    }
    co_return saved;
}

}  // namespace lumidock
