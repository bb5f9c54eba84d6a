#include "service/handlers/upload_session.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "http/runtime.h"
#include "platform/append_file.h"
#include "service/core_state.h"
#include "service/handlers/common.h"
#include "service/handlers/upload_id.h"
#include "store/names.h"
#include "store/placement.h"
#include "store/target_folder.h"

// GCC 12 inlines Asio's coroutine frame allocator into large coroutines and
// then reports its matching operator delete as mismatched (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace lumidock {

namespace {

constexpr std::size_t kHashBytes = 32;

// A service stopped between recording a stored file in the index and
// closing its session leaves that session behind, with its temporary file
// (a second name of the stored file) or, where it was moved into place,
// without. The next announcement of the file is answered from the index and
// never reaches the session search that would drop it, so it is dropped
// here rather than lingering until the expiry. A temporary file that is
// still short of the size may belong to a transfer under way, and stays.
asio::awaitable<void> drop_sessions_of_stored_file(CoreState& state, asio::any_io_executor blocking,
                                                   std::string_view fingerprint, const UploadRequest& announced) {
    const auto ids = state.sessions.with([&](SessionStore& store) {
        std::vector<std::string> found;
        for (const UploadSession& session : store.sessions) {
            if (session.device_fp == fingerprint && session.name == announced.name && session.size == announced.size &&
                session.hash == announced.hash && is_upload_id(session.id))
                found.push_back(session.id);
        }
        return found;
    });
    for (const std::string& id : ids) {
        const auto temp_file = temp_file_path(state.storage, id);
        bool done = false;
        try {
            done = co_await run_blocking(blocking, [&temp_file, size = announced.size] {
                // Gone means placed (or discarded): nothing can resume it.
                // A file that can not be looked at proves nothing.
                const auto length = read_temp_file_length(temp_file);
                if (!length) return false;
                if (!*length) return true;
                if (**length != size) return false;
                release_temp_file(temp_file);
                return true;
            });
        } catch (const std::exception&) {
            // Left for the expiry.
        }
        if (done) co_await forget_session(state, blocking, id);
    }
}

}  // namespace

std::optional<ApiError> validate_upload_request(const UploadRequest& request) {
    if (trim_white_space(to_valid_utf8(request.name)).empty()) return ApiError::name_missing();
    const auto hash = base64url_decode(request.hash);
    if (!hash || hash->size() != kHashBytes) return ApiError::bad_hash();
    return std::nullopt;
}

asio::awaitable<Answer> create_upload(CoreState& state, Request& request) {
    const std::string& fingerprint = request.fingerprint.value;

    auto announced = read_upload_request(request.collected_body);
    if (!announced) co_return std::unexpected(ApiError::invalid_json(announced.error()));
    if (auto refused = validate_upload_request(*announced)) co_return std::unexpected(std::move(*refused));
    announced->name = sanitize_file_name(announced->name, kFileNameLimit);

    auto known = state.index.with([&](IndexStore& index) {
        return find_index_entry(index, fingerprint, announced->name, announced->size, announced->hash);
    });
    if (!known) co_return std::unexpected(ApiError::from_io(known.error()));
    if (*known) {
        co_await drop_sessions_of_stored_file(state, request.blocking, fingerprint, *announced);
        co_return json_answer(200, UploadResponse{std::nullopt, std::nullopt, true});
    }

    StorageResult<void> probed = std::unexpected(StorageError::io(
        IoError::os(std::make_error_code(std::errc::io_error), temp_folder_path(state.storage))));
    try {
        probed = co_await run_blocking(request.blocking, [&state] { return probe_target_folder(state, ProbeDepth::BeforeUpload); });
    } catch (const std::exception&) {
        // Reported below as the I/O error it stands for.
    }
    if (!probed) {
        state.hub.set_storage_error(probed.error());
        co_return std::unexpected(storage_error_answer(probed.error()));
    }
    state.hub.set_error(std::nullopt);

    const auto resumable = state.sessions.with([&](SessionStore& store) -> std::optional<UploadSession> {
        if (const UploadSession* session = find_resumable_session(store, fingerprint, *announced)) return *session;
        return std::nullopt;
    });
    if (resumable) {
        // An id that this server can not have made (an edited
        // "sessions.json") never becomes a path; its session is dropped like
        // one whose file is gone.
        TempFileLength length = std::optional<std::uint64_t>{};
        if (is_upload_id(resumable->id)) {
            length = co_await temp_file_length(request.blocking, temp_file_path(state.storage, resumable->id));
        }
        // Its bytes may be there once the drive is back: the session stays,
        // and no second one is begun beside it.
        if (!length) co_return std::unexpected(temp_file_unavailable(state, length.error()));
        if (*length) {
            co_return json_answer(200, UploadResponse{resumable->id, std::min(**length, resumable->size)});
        }
        co_await forget_session(state, request.blocking, resumable->id);
    }

    auto free_space = target_free_space(state.storage);
    if (!free_space) co_return std::unexpected(ApiError::from_io(free_space.error()));
    const std::uint64_t available = *free_space > kFreeSpaceReserve ? *free_space - kFreeSpaceReserve : 0;
    if (announced->size > available) co_return std::unexpected(ApiError::no_space());

    // Kept in memory until a request ends without finishing the upload
    // (chunk.cpp): nothing the phone is told here depends on the record,
    // since a restart before the first chunk's answer only costs the phone a
    // new announcement. The sweep at the start removes the temporary file
    // such a session leaves behind.
    const auto created = state.sessions.with([&](SessionStore& store) {
        return create_unrecorded_session(store, fingerprint, *announced, *state.options.clock, *state.options.random);
    });

    const auto temp_file = temp_file_path(state.storage, created.id);
    IoResult<void> made = std::unexpected(IoError::os(std::make_error_code(std::errc::io_error), temp_file));
    try {
        made = co_await run_blocking(request.blocking, [&temp_file] { return platform::create_empty_file(temp_file); });
    } catch (const std::exception&) {
        // Reported below as the I/O error it stands for.
    }
    if (!made) {
        co_await forget_session(state, request.blocking, created.id);
        state.hub.set_error(temp_file.string() + ": " + made.error().text());
        co_return std::unexpected(ApiError::storage_unavailable(made.error().text()));
    }

    log::info("upload session created", {{"id", created.id},
                                          {"name", log::quoted(std::string_view(announced->name))},
                                          {"size", std::to_string(announced->size)}});
    co_return json_answer(201, UploadResponse{created.id, 0});
}

asio::awaitable<Answer> upload_status(CoreState& state, Request& request) {
    const std::string& upload_id = request.path_segment;
    // Checked before anything else: only an id of the server's own form is
    // ever looked up, let alone joined to a path.
    if (!is_upload_id(upload_id)) co_return std::unexpected(ApiError::unknown_upload());
    const auto session = find_own_session(state, upload_id, request.fingerprint.value);
    if (!session) co_return std::unexpected(ApiError::unknown_upload());

    const auto length = co_await temp_file_length(request.blocking, temp_file_path(state.storage, upload_id));
    if (!length) co_return std::unexpected(temp_file_unavailable(state, length.error()));
    if (!*length) co_return std::unexpected(ApiError::unknown_upload());
    co_return json_answer(200, UploadStatusResponse{std::min(**length, session->size), session->size});
}

}  // namespace lumidock
