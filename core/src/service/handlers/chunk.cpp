#include "service/handlers/chunk.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "http/runtime.h"
#include "platform/append_file.h"
#include "service/core_state.h"
#include "service/handlers/chunk_stream.h"
#include "service/handlers/common.h"
#include "service/handlers/upload_id.h"
#include "service/messages.h"
#include "store/hash.h"
#include "store/placement.h"
#include "store/target_folder.h"

// GCC 12 inlines Asio's coroutine frame allocator into large coroutines and
// then reports its matching operator delete as mismatched (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace lumidock {

std::optional<std::uint64_t> parse_upload_offset(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    std::string_view text = *value;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!((byte >= 0x20 && byte <= 0x7E) || byte == '\t')) return std::nullopt;
    }
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;

    std::uint64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(number, std::uint64_t{10}, &number) ||
            __builtin_add_overflow(number, static_cast<std::uint64_t>(c - '0'), &number))
            return std::nullopt;
    }
    return number;
}

unsigned progress_percent(std::uint64_t offset, std::uint64_t size) {
    if (size == 0) return 100;
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(offset, std::uint64_t{100}, &product)) product = std::numeric_limits<std::uint64_t>::max();
    return static_cast<unsigned>(std::min<std::uint64_t>(product / size, 100));
}

namespace {

// The temporary file back at the length it had when the request began.
void cut_back(const std::filesystem::path& temp_file, std::uint64_t length) {
    std::error_code ignored;
    std::filesystem::resize_file(temp_file, length, ignored);
}

// Uploads longer than this have their session written down before their
// first body is read.
constexpr std::uint64_t kRecordBeforeBodyFrom = 4 * 1024 * 1024;
// Uploads at least this long are hashed behind the writer.
constexpr std::uint64_t kHashBehindFrom = 16 * 1024 * 1024;
// Between two read-backs of the file while its body arrives, once the
// hash has caught up with the writer.
constexpr std::chrono::milliseconds kHashBehindPause{10};
// One read-back reads at most this much: the answer to a request that does
// not complete its upload waits for the step under way, and a step of a
// few MiB takes about a millisecond.
constexpr std::uint64_t kHashBehindStep = 2 * 1024 * 1024;

asio::awaitable<ChunkStreamResult> stream_then_stop(BodyReader& body, platform::AppendFile& file, std::uint64_t room,
                                                    asio::any_io_executor blocking,
                                                    const std::function<void(std::uint64_t)>& progress, bool& done,
                                                    asio::steady_timer& pause) {
    const ChunkStreamResult streamed = co_await stream_body_to_file(body, file, room, blocking, progress);
    done = true;
    pause.cancel();
    co_return streamed;
}

// Reads the file back into `hasher` until `done`: whatever the file holds
// is what the writer has put there. A failed read stops it, and the hash is
// then taken from the file's start.
asio::awaitable<void> hash_behind(FileHasher& hasher, const std::filesystem::path& file, asio::any_io_executor blocking,
                                  const bool& done, bool& failed, asio::steady_timer& pause) {
    while (!done) {
        const std::uint64_t before = hasher.hashed();
        try {
            if (!co_await run_blocking(blocking, [&hasher, &file] { return hasher.catch_up(file, kHashBehindStep); })) {
                failed = true;
            }
        } catch (const std::exception&) {
            failed = true;
        }
        if (failed || done) co_return;
        // A full step found more behind it: no pause.
        if (hasher.hashed() - before >= kHashBehindStep) continue;
        pause.expires_after(kHashBehindPause);
        boost::system::error_code cancelled;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    }
}

// Everything of a PATCH but the recording of the session that outlives it.
// `progressed`: the request kept bytes.
asio::awaitable<Answer> receive_chunk(CoreState& state, Request& request, bool& progressed) {
    using namespace asio::experimental::awaitable_operators;
    const auto client_offset = parse_upload_offset(request.header("upload-offset"));
    if (!client_offset) co_return std::unexpected(ApiError::bad_upload_offset());

    const std::string& upload_id = request.path_segment;
    const std::string& fingerprint = request.fingerprint.value;
    // Only an id of the server's own form is ever looked up or joined to a path.
    if (!is_upload_id(upload_id)) co_return std::unexpected(ApiError::unknown_upload());
    const auto session = find_own_session(state, upload_id, fingerprint);
    if (!session) co_return std::unexpected(ApiError::unknown_upload());

    // Held until the answer is made, hashing and placing included, so a
    // second request can never append to or place the same file meanwhile.
    const auto receiving = ReceivingGuard::acquire(state, upload_id);
    if (!receiving) co_return std::unexpected(ApiError::busy());

    const auto device_folder = state.devices.with([&](DeviceStore& store) -> std::optional<std::string> {
        if (const PairedDevice* device = find_paired_device(store, fingerprint)) return device->folder_name;
        return std::nullopt;
    });
    if (!device_folder) co_return std::unexpected(ApiError::not_paired());

    const auto temp_file = temp_file_path(state.storage, upload_id);
    // The file's length and the file opened for the body, in one trip to
    // the blocking pool: the phone waits for this before it sends a byte.
    IoResult<std::optional<std::uint64_t>> length =
        std::unexpected(IoError::os(std::make_error_code(std::errc::io_error), temp_file));
    std::optional<IoResult<platform::AppendFile>> opened;
    bool gone_when_opened = false;
    try {
        co_await run_blocking(request.blocking, [&temp_file, &length, &opened, &gone_when_opened] {
            length = read_temp_file_length(temp_file);
            if (!length || !*length) return;
            opened.emplace(platform::AppendFile::open_existing(temp_file));
            gone_when_opened = !*opened && is_missing_temp_file(opened->error(), temp_file);
        });
    } catch (const std::exception& failure) {
        co_return std::unexpected(temp_file_unavailable(state, {temp_file, failure.what(), std::nullopt}));
    }
    // A drive that fails (or is away) is no reason to give up the upload:
    // the phone is told of the storage failure and resumes at the same
    // offset once the file can be read again.
    if (!length) {
        const IoError& failure = length.error();
        co_return std::unexpected(temp_file_unavailable(state, {failure.path(), failure.text(), system_cause(failure)}));
    }
    // Only a file that is not there while its folder is can never be resumed.
    if (!*length || gone_when_opened) {
        co_await forget_session(state, request.blocking, upload_id);
        co_return std::unexpected(ApiError::unknown_upload());
    }
    const std::uint64_t start = **length;
    if (*client_offset != start) co_return std::unexpected(ApiError::offset_mismatch(start));

    IoResult<platform::AppendFile>& file = *opened;
    if (!file) {
        co_return std::unexpected(
            temp_file_unavailable(state, {temp_file, file.error().text(), system_cause(file.error())}));
    }

    // A long upload is resumable after a crash during its first request
    // too: its session is written down before the body is read. Only a
    // short one, which a restart costs little to send again, waits until a
    // request ends without finishing it. A failed write ends the request
    // here: whatever the body brought could not be acknowledged.
    if (session->size > kRecordBeforeBodyFrom) {
        if (auto kept = co_await keep_session(state, request.blocking, upload_id, false); !kept) {
            co_return std::unexpected(ApiError::from_io(kept.error()));
        }
    }

    // A file already longer than announced leaves no room rather than a
    // wrapped-around one; its next completion fails the hash check.
    const std::uint64_t room = session->size > start ? session->size - start : 0;
    const auto report = [&](std::uint64_t offset) {
        state.hub.report_progress(upload_id, *device_folder, session->name, progress_percent(offset, session->size));
    };
    report(start);

    const std::function<void(std::uint64_t)> progress = [&](std::uint64_t taken) { report(start + taken); };
    // A long upload is hashed while its bodies arrive, read back from the
    // file behind the writer, so that only the last bytes are left to read
    // once the last one is in. The hash goes on where the upload's previous
    // request left it (taken from the file then too); without one, as after
    // a restart, it starts at the file's start.
    std::unique_ptr<FileHasher> behind;
    if (session->size >= kHashBehindFrom) {
        behind = state.hashers.with([&](KeptHashers& kept) { return kept.take(upload_id); });
        if (!behind || behind->hashed() > start) behind = std::make_unique<FileHasher>();
    }
    ChunkStreamResult streamed;
    if (behind) {
        bool body_done = false;
        bool follow_failed = false;
        asio::steady_timer pause(co_await asio::this_coro::executor);
        streamed = co_await (stream_then_stop(*request.body, *file, room, request.blocking, progress, body_done, pause) &&
                             hash_behind(*behind, temp_file, request.blocking, body_done, follow_failed, pause));
        if (follow_failed) behind.reset();
    } else {
        streamed = co_await stream_body_to_file(*request.body, *file, room, request.blocking, progress);
    }
    file->close();

    switch (streamed.end) {
        case ChunkStreamResult::End::Stalled:
            log::info("chunk stream stalled, releasing session", {{"id", upload_id}});
            break;
        case ChunkStreamResult::End::Failed:
            log::debug("chunk stream interrupted", {{"id", upload_id}, {"error", streamed.transport_error}});
            break;
        case ChunkStreamResult::End::Overflow:
        case ChunkStreamResult::End::WriteFailed: {
            std::optional<ApiError> pending;
            if (streamed.end == ChunkStreamResult::End::Overflow) {
                pending = ApiError::chunk_too_large(session->size);
            } else {
                state.hub.set_error(temp_file.string() + ": " + streamed.write_error->text(),
                                    system_cause(*streamed.write_error));
                pending = ApiError::storage_unavailable(streamed.write_error->text());
            }
            cut_back(temp_file, start);
            state.hub.finish_transfer(upload_id);
            co_return std::unexpected(std::move(*pending));
        }
        case ChunkStreamResult::End::Ended:
            break;
    }

    // The clock of the 7-day expiry starts again from the end of every
    // request that kept its bytes (written when the session outlives it).
    progressed = true;
    if (streamed.written == 0) {
        // Another data directory's sweep on the same target folder judges
        // the file by its last change: it stays as young as its session.
        std::error_code ignored;
        std::filesystem::last_write_time(temp_file, std::filesystem::file_time_type::clock::now(), ignored);
    }

    const std::uint64_t offset = start + streamed.written;
    if (offset < session->size) {
        if (behind) {
            // Every byte it read is in the file for good: this request kept
            // all it wrote.
            behind->rest();
            state.hashers.with([&](KeptHashers& kept) { kept.keep(upload_id, std::move(behind)); });
        }
        Response partial = Response::empty(204);
        partial.headers.set("upload-offset", std::to_string(offset));
        co_return partial;
    }

    // The hash is taken from the file, never from the bytes as they
    // arrived: what is verified is what is stored.
    IoResult<std::string> hash = std::unexpected(IoError::os(std::make_error_code(std::errc::io_error), temp_file));
    try {
        if (behind) {
            hash = co_await run_blocking(request.blocking, [&behind, &temp_file] { return behind->finish(temp_file); });
        } else {
            hash = co_await run_blocking(request.blocking, [&temp_file] { return hash_file(temp_file); });
        }
    } catch (const std::exception& failure) {
        co_return std::unexpected(ApiError::internal(failure.what()));
    }
    if (!hash) co_return std::unexpected(ApiError::from_io(hash.error()));

    if (*hash != session->hash) {
        log::warn("hash mismatch, discarding upload", {{"id", upload_id}, {"name", log::quoted(std::string_view(session->name))}});
        try {
            co_await run_blocking(request.blocking, [&temp_file] {
                std::error_code ignored;
                std::filesystem::remove(temp_file, ignored);
            });
        } catch (const std::exception&) {
            // Left for the expiry of the temporary folder's files.
        }
        co_await forget_session(state, request.blocking, upload_id);
        state.hub.finish_transfer(upload_id);
        state.hub.send_event(ServerEvent{ServerEvent::UploadFailed{*device_folder, session->name, "hash_mismatch"}});
        co_return std::unexpected(ApiError::hash_mismatch());
    }

    // Placed, recorded in the index and only then rid of the temporary
    // file, in one task. The placing links the stored file beside the
    // temporary one, so a service stopped before the record still has the
    // session and its file: the phone resumes at the full offset, and the
    // next attempt finds the stored file as a duplicate and records it. A
    // file system without hard links moves the file instead, and there a
    // stop between the two costs the phone a second sending.
    std::optional<StorageResult<StoredFile>> placed;
    IoResult<void> recorded = std::unexpected(IoError::os(std::make_error_code(std::errc::io_error), temp_file));
    try {
        co_await run_blocking(request.blocking, [&state, &session, &device_folder, &temp_file, &fingerprint, &placed,
                                                 &recorded] {
            placed = finalize_upload(state.storage, temp_file, *device_folder, session->name, session->hash,
                                     session->capture_time, session->album, *state.options.clock);
            if (!*placed) return;
            const IndexEntry entry{session->name,         session->size,  session->hash, (*placed)->path,
                                   session->capture_time, session->album};
            recorded = state.index.with([&](IndexStore& index) { return record_index_entry(index, fingerprint, entry); });
            if (recorded) release_temp_file(temp_file);
        });
    } catch (const std::exception& failure) {
        co_return std::unexpected(ApiError::internal(failure.what()));
    }
    if (!*placed) {
        // The session stays: while its file is there, a PATCH with the full
        // offset and an empty body verifies and places it again.
        state.hub.set_storage_error(placed->error());
        state.hub.finish_transfer(upload_id);
        co_return std::unexpected(storage_error_answer(placed->error()));
    }
    const StoredFile& stored = **placed;
    if (!recorded) co_return std::unexpected(ApiError::from_io(recorded.error()));

    co_await forget_session(state, request.blocking, upload_id);
    state.hub.set_error(std::nullopt);
    state.hub.finish_transfer(upload_id);
    log::info("file stored", {{"id", upload_id},
                              {"name", log::quoted(std::string_view(session->name))},
                              {"path", log::quoted(stored.path)},
                              {"duplicate", stored.duplicate ? "true" : "false"},
                              {"date_source", std::string(date_source_name(stored.date_source))}});
    state.hub.send_event(
        ServerEvent{ServerEvent::FileStored{*device_folder, session->name, stored.path.string(), stored.duplicate}});
    co_return json_answer(201, ChunkResponse{true, stored.duplicate});
}

}  // namespace

asio::awaitable<Answer> upload_chunk(CoreState& state, Request& request) {
    bool progressed = false;
    Answer answer = co_await receive_chunk(state, request, progressed);
    // A session announced moments ago lives in memory only; the first
    // request that ends without finishing it writes it down before its
    // answer goes out, so an offset the phone is told always survives a
    // restart. A finished upload's session never reaches the file.
    if (is_upload_id(request.path_segment)) {
        auto kept = co_await keep_session(state, request.blocking, request.path_segment, progressed);
        if (!kept && answer) {
            co_return std::unexpected(ApiError::from_io(kept.error()));
        }
    }
    co_return answer;
}

}  // namespace lumidock
