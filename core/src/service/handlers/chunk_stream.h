#pragma once

// The receiving half of PATCH "/uploads/{upload_id}": a request body appended
// to the upload's temporary file as it arrives, with bounded memory.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/io_error.h"
#include "http/http.h"
#include "platform/append_file.h"

namespace lumidock {

// The body is received straight into blocks of this many bytes and goes
// to the file from there, in writes on the blocking pool. While one block
// is written the next is received; the body is not read further while a
// full block waits, so at most two blocks (1 MiB) of an upload are in
// memory and not yet in the file.
inline constexpr std::size_t kChunkWriteBlock = 512 * 1024;
// Bytes fewer than a block wait at most this long for more before they are
// written, so a slow sender's bytes reach the file (and the offset a status
// request reads) at once, while a fast one's go in whole blocks.
inline constexpr std::chrono::milliseconds kChunkWriteDelay{20};
// A long body is synced while it arrives, by one sync after another on the
// blocking pool as soon as this much more was written, so the sync that
// must end every request before its answer finds little left to do. Many
// disks (virtual ones above all) take in writes at once and pay for them
// only at the sync, in proportion to the bytes written since the last one.
inline constexpr std::uint64_t kChunkSyncStep = 512 * 1024;
// The writer waits for the syncs once more than this much of the body has
// been written and not synced, which bounds that last sync on a disk slower
// than the network.
inline constexpr std::uint64_t kChunkUnsyncedLimit = 8 * 1024 * 1024;

struct ChunkStreamResult {
    enum class End {
        Ended,        // the body ended normally
        Stalled,      // no byte arrived within the stall time-out
        Failed,       // the transfer broke; `transport_error` says how
        Overflow,     // a chunk would have passed `room`
        WriteFailed,  // writing or syncing the file failed; `write_error` says how
    };
    End end = End::Ended;
    // Bytes of this body now in the file. Meaningful for Ended, Stalled and
    // Failed; after Overflow and WriteFailed the file holds an unknown part
    // of them and the caller cuts it back.
    std::uint64_t written = 0;
    std::string transport_error;
    std::optional<IoError> write_error;
};

// Reads `body` to its end, appending every byte to `file` in arrival order.
// A piece that would take the total past `room` ends the stream as
// Overflow and is not written; what came before it may be. `on_progress` is
// told the bytes taken so far after every piece received. Every byte taken
// is written and the file synced before this returns; a failed write, or a
// failed sync of bytes that are kept, ends the stream as WriteFailed, and
// the caller cuts the file back.
// Nothing that uses `file` is left running on the blocking pool: at most a
// sync through the file's own DataSync handle, which nobody waits for.
// `block` and `delay` are kChunkWriteBlock and kChunkWriteDelay unless a
// test wants others.
asio::awaitable<ChunkStreamResult> stream_body_to_file(BodyReader& body, platform::AppendFile& file, std::uint64_t room,
                                                       asio::any_io_executor blocking,
                                                       const std::function<void(std::uint64_t taken)>& on_progress,
                                                       std::size_t block = kChunkWriteBlock,
                                                       std::chrono::milliseconds delay = kChunkWriteDelay);

}  // namespace lumidock
