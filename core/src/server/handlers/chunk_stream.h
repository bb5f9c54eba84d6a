#pragma once

// The receiving half of PATCH "/uploads/{upload_id}": a request body appended
// to the upload's temporary file as it arrives, with bounded memory.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "io_error.h"
#include "platform/append_file.h"
#include "server/http.h"

namespace lumidock {

// The body is gathered into blocks of this size; while one block is written
// on the blocking pool, the next one is received, so the network and the
// disk work at the same time. Two blocks per upload at most.
inline constexpr std::size_t kChunkWriteBlock = 4 * 1024 * 1024;

struct ChunkStreamResult {
    enum class End {
        Ended,        // the body ended normally
        Stalled,      // no byte arrived within the stall time-out
        Failed,       // the transfer broke; `transport_error` says how
        Overflow,     // a chunk would have passed `room`
        WriteFailed,  // writing the file failed; `write_error` says how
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
// A chunk that would take the total past `room` is not written and ends the
// stream as Overflow. `on_progress` is told the bytes taken so far after
// every chunk. Every byte taken is written before this returns, unless a
// write failed; nothing is left running on the blocking pool. `block` is the
// size of the blocks (kChunkWriteBlock unless a test wants small ones).
asio::awaitable<ChunkStreamResult> stream_body_to_file(BodyReader& body, platform::AppendFile& file, std::uint64_t room,
                                                       asio::any_io_executor blocking,
                                                       const std::function<void(std::uint64_t taken)>& on_progress,
                                                       std::size_t block = kChunkWriteBlock);

}  // namespace lumidock
