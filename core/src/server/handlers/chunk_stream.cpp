#include "server/handlers/chunk_stream.h"

#include <algorithm>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "server/runtime.h"

// GCC 12 inlines Asio's coroutine frame allocator into large coroutines and
// then reports its matching operator delete as mismatched (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace lumidock {
namespace {

using End = ChunkStreamResult::End;

struct Fill {
    std::optional<End> stop;  // none: the block is full and the body goes on
    std::string transport_error;
};

// Takes chunks of the body into `block` until it holds `block_size` bytes
// (the last chunk may take it a little further) or the body stops.
asio::awaitable<Fill> fill_block(BodyReader& body, std::vector<std::uint8_t>& block, std::size_t block_size,
                                 std::uint64_t room, std::uint64_t& taken,
                                 const std::function<void(std::uint64_t)>& on_progress) {
    if (block.capacity() == 0) {
        // Small uploads reserve only what they can still carry.
        block.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(block_size, room - taken)));
    }
    while (block.size() < block_size) {
        BodyEvent event = co_await body.next();
        switch (event.kind) {
            case BodyEvent::Kind::Data: {
                const std::uint64_t n = event.data.size();
                if (n > room - taken) co_return Fill{End::Overflow, {}};
                block.insert(block.end(), event.data.begin(), event.data.end());
                taken += n;
                if (on_progress) on_progress(taken);
                break;
            }
            case BodyEvent::Kind::End:
                co_return Fill{End::Ended, {}};
            case BodyEvent::Kind::Stalled:
                co_return Fill{End::Stalled, {}};
            case BodyEvent::Kind::Failed:
                co_return Fill{End::Failed, std::move(event.error)};
        }
    }
    co_return Fill{};
}

asio::awaitable<IoResult<void>> write_block(asio::any_io_executor blocking, platform::AppendFile& file,
                                            std::span<const std::uint8_t> bytes) {
    co_return co_await run_blocking(blocking, [&file, bytes] { return file.write_all(bytes); });
}

}  // namespace

asio::awaitable<ChunkStreamResult> stream_body_to_file(BodyReader& body, platform::AppendFile& file, std::uint64_t room,
                                                       asio::any_io_executor blocking,
                                                       const std::function<void(std::uint64_t taken)>& on_progress,
                                                       std::size_t block) {
    using namespace asio::experimental::awaitable_operators;

    ChunkStreamResult result;
    block = std::max<std::size_t>(block, 1);
    std::vector<std::uint8_t> filling;
    std::vector<std::uint8_t> flushing;
    std::uint64_t taken = 0;

    Fill fill = co_await fill_block(body, filling, block, room, taken, on_progress);
    while (!fill.stop) {
        std::swap(filling, flushing);
        filling.clear();
        auto [written, next] = co_await (write_block(blocking, file, flushing) &&
                                         fill_block(body, filling, block, room, taken, on_progress));
        if (!written) {
            result.end = End::WriteFailed;
            result.write_error = std::move(written.error());
            break;
        }
        result.written += flushing.size();
        fill = std::move(next);
    }

    // The rest of the body and the sync go to the pool as one task, so a small
    // upload costs a single trip there. The sync's own failure is not the
    // request's: the bytes were accepted by the file, and the hash is taken
    // from the file afterwards anyway.
    const bool write_rest = result.end != End::WriteFailed && fill.stop != End::Overflow;
    std::span<const std::uint8_t> rest = write_rest ? std::span<const std::uint8_t>(filling) : std::span<const std::uint8_t>();
    IoResult<void> last = co_await run_blocking(blocking, [&file, rest]() -> IoResult<void> {
        IoResult<void> written = file.write_all(rest);
        (void)file.sync();
        return written;
    });

    if (result.end == End::WriteFailed) co_return result;
    if (!last) {
        result.end = End::WriteFailed;
        result.write_error = std::move(last.error());
        co_return result;
    }
    result.written += rest.size();
    result.end = *fill.stop;
    result.transport_error = std::move(fill.transport_error);
    co_return result;
}

}  // namespace lumidock
