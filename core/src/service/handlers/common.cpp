#include "service/handlers/common.h"

#include <exception>
#include <string_view>
#include <system_error>

#include "http/runtime.h"
#include "service/core_state.h"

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

IoResult<std::uint64_t> regular_file_length(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) return std::unexpected(IoError::os(ec, path));
    if (!std::filesystem::is_regular_file(status)) {
        const auto code = std::filesystem::exists(status) ? std::errc::invalid_argument : std::errc::no_such_file_or_directory;
        return std::unexpected(IoError::os(std::make_error_code(code), path));
    }
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(IoError::os(ec, path));
    return static_cast<std::uint64_t>(size);
}

asio::awaitable<std::optional<std::uint64_t>> temp_file_length(asio::any_io_executor blocking,
                                                               std::filesystem::path path) {
    try {
        auto length = co_await run_blocking(blocking, [&path] { return regular_file_length(path); });
        if (length) co_return *length;
    } catch (const std::exception&) {
        // A failed task counts as a file that could not be read.
    }
    co_return std::nullopt;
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
    const std::uint64_t now = unix_seconds(state.options.clock->now());
    // Whether the file would change; decided again under the same lock
    // when the save runs, since another request may have saved meanwhile.
    const auto would_change = [&state, &upload_id, progressed, now] {
        return state.sessions.with([&](SessionStore& store) {
            const UploadSession* stored = find_session(store, upload_id);
            if (stored == nullptr) return false;
            return is_unrecorded(store, upload_id) || (progressed && stored->last_progress != now);
        });
    };
    // Most requests of an upload find nothing to write (the record is there
    // and already says this second): they answer without a trip to the
    // blocking pool.
    if (!would_change()) co_return IoResult<void>{};
    const auto write = [&state, &upload_id, progressed, now]() -> IoResult<void> {
        return state.sessions.with([&](SessionStore& store) -> IoResult<void> {
            UploadSession* stored = find_session(store, upload_id);
            if (stored == nullptr) return {};
            const bool first = is_unrecorded(store, upload_id);
            bool changed = first;
            // The record holds whole seconds: when it already says "now"
            // (requests of one upload that end within a second), rewriting
            // it would write the same bytes again.
            if (progressed && stored->last_progress != now) {
                stored->last_progress = now;
                changed = true;
            }
            if (!changed) return {};
            auto saved = record_session(store, upload_id);
            // A session already in the file resumes from it whatever its
            // age says; only one that never reached it is lost.
            if (!first) return {};
            return saved;
        });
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
