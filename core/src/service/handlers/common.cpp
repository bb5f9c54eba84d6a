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

void forget_session(CoreState& state, std::string_view upload_id) {
    state.sessions.with([&](SessionStore& store) { (void)remove_session(store, upload_id); });
}

}  // namespace lumidock
