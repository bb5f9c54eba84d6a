#include "service/handlers/chunk_stream.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/runtime.h"

// GCC 12 inlines Asio's coroutine frame allocator into large coroutines and
// then reports its matching operator delete as mismatched (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace lumidock {
namespace {

using End = ChunkStreamResult::End;
using Clock = std::chrono::steady_clock;

// A receiver, a writer and a syncer, three coroutines on the request's own
// executor, so they share this without locks: they only interleave at their
// waits. Each checks its condition before it waits, and the others wake it
// by cancelling its timer, so no wake-up is lost.
class BodyToFile {
public:
    BodyToFile(const asio::any_io_executor& executor, BodyReader& body, platform::AppendFile& file,
               std::uint64_t room, asio::any_io_executor blocking,
               const std::function<void(std::uint64_t)>& on_progress, std::size_t block,
               std::chrono::milliseconds delay)
        : body_(body), file_(file), room_(room), blocking_(std::move(blocking)), on_progress_(on_progress),
          block_(std::max<std::size_t>(block, 1)), delay_(delay), receiver_wake_(executor), writer_wake_(executor),
          syncer_wake_(executor), home_(executor) {}

    asio::awaitable<ChunkStreamResult> run() {
        using namespace asio::experimental::awaitable_operators;
        co_await (receive() && write() && sync_behind());
        // Bytes kept must be on the disk before the answer says so; a body
        // cut short keeps its bytes too. A refused body is cut back
        // whatever its sync says.
        if (!synced_ && !write_failed()) {
            IoResult<void> synced = co_await run_blocking(blocking_, [this] { return file_.sync(); });
            if (!synced && stop_ != End::Overflow) fail(std::move(synced.error()));
        }
        result_.end = write_failed() ? End::WriteFailed : *stop_;
        co_return std::move(result_);
    }

private:
    // Memory the body is received into, in place, and written from: the
    // receiver appends at `size`, the writer hands [written, size) to the
    // file. Neither moves bytes the other may be using.
    struct Block {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t size = 0;
        std::size_t written = 0;
    };
    // One block being written while the next is received.
    static constexpr std::size_t kBlocksInMemory = 2;

    bool receiver_must_wait() const {
        return blocks_.size() >= kBlocksInMemory && blocks_.back().size == block_;
    }

    Block& block_to_fill() {
        if (blocks_.empty() || blocks_.back().size == block_) {
            Block fresh;
            if (spare_) {
                fresh.bytes = std::move(spare_);
            } else {
                fresh.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(block_);
            }
            blocks_.push_back(std::move(fresh));
        }
        return blocks_.back();
    }

    bool all_written() const {
        return std::ranges::all_of(blocks_, [](const Block& b) { return b.written == b.size; });
    }

    asio::awaitable<void> receive() {
        std::uint64_t taken = 0;
        for (;;) {
            while (receiver_must_wait() && !write_failed()) co_await wait(receiver_wake_, Clock::time_point::max());
            if (write_failed()) break;
            // Stays valid across the wait: the writer lets go only of blocks
            // that are full and written, and the deque keeps references to
            // the others.
            Block& block = block_to_fill();
            const std::span<std::uint8_t> room(block.bytes.get() + block.size, block_ - block.size);
            BodyEvent event = co_await body_.next_into(room);
            if (event.kind == BodyEvent::Kind::Data) {
                const std::uint64_t n = event.data.size();
                if (n > room_ - taken) {
                    // Nothing of this body is kept: the caller cuts the file
                    // back, so what waits here need not be written.
                    stop_ = End::Overflow;
                    break;
                }
                if (all_written()) {
                    first_pending_ = Clock::now();
                    writer_wake_.cancel();  // starts the writer's delay
                }
                block.size += static_cast<std::size_t>(n);
                taken += n;
                if (on_progress_) on_progress_(taken);
                if (block.size == block_) writer_wake_.cancel();
                continue;
            }
            if (event.kind == BodyEvent::Kind::End) stop_ = End::Ended;
            if (event.kind == BodyEvent::Kind::Stalled) stop_ = End::Stalled;
            if (event.kind == BodyEvent::Kind::Failed) {
                stop_ = End::Failed;
                result_.transport_error = std::move(event.error);
            }
            break;
        }
        if (!stop_) stop_ = End::WriteFailed;
        writer_wake_.cancel();
    }

    asio::awaitable<void> write() {
        for (;;) {
            if (write_failed() || stop_ == End::Overflow) {
                finish_writing();
                co_return;
            }
            if (!blocks_.empty() && blocks_.front().size == block_ && blocks_.front().written == block_) {
                spare_ = std::move(blocks_.front().bytes);
                blocks_.pop_front();
                receiver_wake_.cancel();
                continue;
            }
            Block* block = blocks_.empty() ? nullptr : &blocks_.front();
            if (block == nullptr || block->written == block->size) {
                if (stop_) {
                    finish_writing();
                    co_return;
                }
                co_await wait(writer_wake_, Clock::time_point::max());
                continue;
            }
            if (block->size < block_ && !stop_) {
                const auto due = first_pending_ + delay_;
                if (Clock::now() < due) {
                    co_await wait(writer_wake_, due);
                    continue;
                }
            }
            // The last write of the body takes the sync with it: a small
            // upload then costs one trip to the pool. Once the body has
            // stopped, a front block with nothing behind it is the last.
            const bool last = stop_.has_value() && std::all_of(std::next(blocks_.begin()), blocks_.end(),
                                                               [](const Block& b) { return b.size == 0; });
            if (!last && must_wait_for_syncs()) {
                co_await wait(writer_wake_, Clock::time_point::max());
                continue;
            }
            const std::span<const std::uint8_t> bytes(block->bytes.get() + block->written, block->size - block->written);
            IoResult<void> written = co_await run_blocking(blocking_, [this, bytes, last]() -> IoResult<void> {
                IoResult<void> w = file_.write_all(bytes);
                if (w && last) w = file_.sync();
                return w;
            });
            if (!written) {
                fail(std::move(written.error()));
                co_return;
            }
            block->written += bytes.size();
            result_.written += bytes.size();
            if (!last) start_writeback();
            // Bytes that came meanwhile wait their delay from now on.
            first_pending_ = Clock::now();
            syncer_wake_.cancel();
            receiver_wake_.cancel();
            if (last) {
                synced_ = true;
                finish_writing();
                co_return;
            }
        }
    }

    // One sync of the file's data under way on the blocking pool, shared
    // with the task that runs it. Once the writer's last sync has covered
    // its bytes nobody waits for it, and it may outlive the request: the
    // task holds the file open on its own and touches nothing else of it.
    struct Flight {
        std::uint64_t upto = 0;                // of `result_.written`, covered when it ends
        std::optional<IoResult<void>> result;  // set on the request's executor
        bool abandoned = false;
    };

    // Syncs what was written, one sync after another while the body
    // arrives, until the writer is done. A failed sync fails the body: the
    // failure is told to one sync only, and the bytes it covered are not
    // known to be on the disk.
    asio::awaitable<void> sync_behind() {
        std::shared_ptr<Flight> flight;
        struct Leave {
            std::shared_ptr<Flight>& flight;
            ~Leave() {
                if (flight) flight->abandoned = true;
            }
        } leave{flight};
        for (;;) {
            if (flight && flight->result) {
                IoResult<void> synced = std::move(*flight->result);
                const std::uint64_t upto = flight->upto;
                flight.reset();
                if (!synced) {
                    fail(std::move(synced.error()));
                    co_return;
                }
                synced_upto_ = upto;
                writer_wake_.cancel();
            }
            if (writer_done_) co_return;
            if (!flight && result_.written - synced_upto_ >= kChunkSyncStep) {
                flight = std::make_shared<Flight>();
                flight->upto = result_.written;
                start_sync(flight);
            }
            co_await wait(syncer_wake_, Clock::time_point::max());
        }
    }

    void start_sync(std::shared_ptr<Flight> flight) {
        asio::post(blocking_, [handle = file_.data_sync(), flight = std::move(flight), home = home_,
                               wake = &syncer_wake_]() mutable {
            IoResult<void> synced = handle->sync_data();
            asio::post(home, [flight = std::move(flight), synced = std::move(synced), wake]() mutable {
                if (flight->abandoned) return;
                flight->result = std::move(synced);
                wake->cancel();
            });
        });
    }

    // A written block's bytes start towards the disk at once instead of
    // waiting for the next sync to begin, so the sync that ends the body
    // finds most of them written or under way, and the answer waits less
    // for it. One request at a time; a block written meanwhile goes with
    // the next.
    void start_writeback() {
        if (writeback_running_->exchange(true)) return;
        asio::post(blocking_, [handle = file_.data_sync(), running = writeback_running_] {
            handle->start_writeback();
            running->store(false);
        });
    }

    // Before a write: too much of the body is written but not yet synced.
    // Never waits for a sync that is not under way: the syncer starts one
    // whenever a step's worth is unsynced.
    bool must_wait_for_syncs() const {
        return result_.written - synced_upto_ > kChunkUnsyncedLimit && !write_failed();
    }

    void finish_writing() {
        writer_done_ = true;
        syncer_wake_.cancel();
    }

    bool write_failed() const { return result_.write_error.has_value(); }

    void fail(IoError error) {
        result_.write_error = std::move(error);
        receiver_wake_.cancel();
        writer_wake_.cancel();
        finish_writing();
    }

    static asio::awaitable<void> wait(asio::steady_timer& timer, Clock::time_point until) {
        timer.expires_at(until);
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }

    BodyReader& body_;
    platform::AppendFile& file_;
    const std::uint64_t room_;
    asio::any_io_executor blocking_;
    const std::function<void(std::uint64_t)>& on_progress_;
    const std::size_t block_;
    const std::chrono::milliseconds delay_;
    asio::steady_timer receiver_wake_;
    asio::steady_timer writer_wake_;
    asio::steady_timer syncer_wake_;
    asio::any_io_executor home_;

    std::deque<Block> blocks_;  // the oldest first; the receiver fills the last
    std::unique_ptr<std::uint8_t[]> spare_;  // a written block's memory, for the next
    Clock::time_point first_pending_{};  // when the oldest byte not yet written came
    std::optional<End> stop_;            // set once the receiver is done
    bool synced_ = false;        // the last write took the final sync with it
    std::uint64_t synced_upto_ = 0;  // of `result_.written`, covered by a finished sync
    bool writer_done_ = false;
    // Shared with the write-back request on the blocking pool, which may
    // outlive the request.
    std::shared_ptr<std::atomic<bool>> writeback_running_ = std::make_shared<std::atomic<bool>>(false);
    ChunkStreamResult result_;
};

}  // namespace

asio::awaitable<ChunkStreamResult> stream_body_to_file(BodyReader& body, platform::AppendFile& file, std::uint64_t room,
                                                       asio::any_io_executor blocking,
                                                       const std::function<void(std::uint64_t taken)>& on_progress,
                                                       std::size_t block, std::chrono::milliseconds delay) {
    BodyToFile transfer(co_await asio::this_coro::executor, body, file, room, std::move(blocking), on_progress, block,
                        delay);
    co_return co_await transfer.run();
}

}  // namespace lumidock
