/*
 * Exercises StatusHub, which folds a port, an error and running uploads into one ServerStatus and
 * passes changes and events on to subscribers. The synchronous tests call the hub directly and
 * poll their receivers, with a ManualClock where ages count. The asynchronous ones hand a
 * coroutine to run_coroutine, which drives the test's io_context on the test's own thread. Waits
 * there race a steady_timer, so a lost wake-up ends in a failure and not in a hang. A receiver
 * counts from its subscription, so tests subscribe before the change they want to see.
 */
#include "service/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "store/storage.h"

namespace lumidock {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

ServerStatus starting() { return {ServerStatus::Starting{}}; }
ServerStatus ready(std::uint16_t port) { return {ServerStatus::Ready{port}}; }
ServerStatus receiving(std::string device, std::string file, std::uint16_t port, std::uint8_t percent) {
    return {ServerStatus::Receiving{std::move(device), std::move(file), port, percent}};
}
ServerStatus error(std::string message) { return {ServerStatus::Error{std::move(message)}}; }

// ASSERT_* returns, which a coroutine may not.
#define CO_ASSERT_TRUE(condition)                      \
    if (!(condition)) {                                \
        ADD_FAILURE() << "failed: " << #condition;     \
        co_return;                                     \
    }

// Device, path and the duplicate flag are fixed, so the name alone tells two events apart in the
// comparisons below.
ServerEvent stored(std::string name) { return {ServerEvent::FileStored{"Pixel", std::move(name), "/t/x", false}}; }

// Runs one coroutine on a fresh io_context; the test fails when it has not
// finished within the deadline.
void run_coroutine(asio::io_context& io, std::function<asio::awaitable<void>()> body,
                   std::chrono::seconds deadline = 10s) {
    // The completion handler writes both variables by reference. After a timeout this frame is
    // gone, so io must not be run again once this helper has returned.
    bool finished = false;
    std::exception_ptr failure;
    // The coroutine reaches its captures through the closure held in body, which therefore has to
    // live until the coroutine ends; as a by-value parameter it lasts for the whole run_for call.
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        failure = e;
        finished = true;
    });
    // Returns as soon as io has no work left, so a passing test does not sit out the deadline.
    io.run_for(deadline);
    // ASSERT leaves this helper and not the calling test, whose remaining checks still run.
    ASSERT_TRUE(finished) << "coroutine did not finish in time";
    // co_spawn hands an escaped exception to the handler; throwing it again here lets GoogleTest
    // report it as a failure of the test.
    if (failure) std::rethrow_exception(failure);
}

// Runs each case on its own hub: setup steps, subscribe, one more step. The snapshot and the
// published flag are checked separately, because a step can alter the hub's inputs without
// altering the status derived from them.
TEST(StatusHub, DerivesAndPublishesOnlyRealChanges) {
    using Step = std::function<void(StatusHub&, platform::ManualClock&)>;
    struct Case {
        const char* name;
        std::vector<Step> setup;  // before subscribing
        Step step;
        ServerStatus expected;
        bool published;
    };
    // These factories capture by copy, so a Step still owns its strings and port after the factory
    // call has ended.
    const auto listen = [](std::uint16_t port) { return Step([=](StatusHub& h, auto&) { h.set_listening(port); }); };
    const auto fail = [](std::optional<std::string> m) { return Step([=](StatusHub& h, auto&) { h.set_error(m); }); };
    const auto progress = [](std::string id, std::string file, unsigned percent) {
        return Step([=](StatusHub& h, auto&) { h.report_progress(id, "Pixel", file, percent); });
    };
    const auto finish = [](std::string id) { return Step([=](StatusHub& h, auto&) { h.finish_transfer(id); }); };

    // The cases pin down an order of precedence. An error wins over everything, even a port that
    // is not set yet; without a port the status is Starting, whatever the uploads report; then
    // comes the upload with the smallest id; then Ready. Ids compare byte by byte, so "ab" comes
    // before "b" although it is longer. With "a" at 5 percent on show, progress for "b" changes
    // nothing visible and publishes nothing, while finishing "a" brings up the next id, "c".
    const Case cases[] = {
        {"listening makes ready", {}, listen(8737), ready(8737), true},
        {"error while ready", {listen(8737)}, fail("disk gone"), error("disk gone"), true},
        {"clearing the error falls back to ready", {listen(8737), fail("disk gone")}, fail(std::nullopt), ready(8737), true},
        {"clearing no error publishes nothing", {listen(8737)}, fail(std::nullopt), ready(8737), false},
        {"same error again publishes nothing", {listen(8737), fail("x")}, fail("x"), error("x"), false},
        {"error before the port stays an error", {fail("x")}, listen(8737), error("x"), false},
        {"error wins over transfers", {listen(8737), progress("a", "f.jpg", 5)}, fail("x"), error("x"), true},
        {"progress before the port stays starting", {}, progress("a", "f.jpg", 10), starting(), false},
        {"progress is capped at 100", {listen(1)}, progress("a", "f.jpg", 250), receiving("Pixel", "f.jpg", 1, 100), true},
        {"smallest upload id is shown", {listen(1), progress("a", "a.jpg", 5)}, progress("b", "b.jpg", 50),
         receiving("Pixel", "a.jpg", 1, 5), false},
        {"smallest upload id wins whichever came first", {listen(1), progress("b", "b.jpg", 50)},
         progress("a", "a.jpg", 5), receiving("Pixel", "a.jpg", 1, 5), true},
        {"same percent publishes nothing", {listen(1), progress("a", "a.jpg", 5)}, progress("a", "a.jpg", 5),
         receiving("Pixel", "a.jpg", 1, 5), false},
        {"byte order, not length", {listen(1), progress("b", "b.jpg", 1)}, progress("ab", "ab.jpg", 2),
         receiving("Pixel", "ab.jpg", 1, 2), true},
        {"finishing an unknown id publishes nothing", {listen(1), progress("a", "a.jpg", 5)}, finish("zz"),
         receiving("Pixel", "a.jpg", 1, 5), false},
        {"finishing the last transfer makes ready", {listen(1), progress("a", "a.jpg", 5)}, finish("a"), ready(1), true},
        {"finishing the shown transfer shows the next", {listen(1), progress("a", "a.jpg", 5), progress("c", "c.jpg", 9)},
         finish("a"), receiving("Pixel", "c.jpg", 1, 9), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ManualClock clock;
        StatusHub hub(clock);
        for (const auto& s : c.setup) s(hub, clock);
        // Subscribing after the setup marks the status reached so far as seen, so has_changed
        // below speaks for the one step alone.
        auto receiver = hub.subscribe_status();
        EXPECT_EQ(receiver.has_changed(), false);
        c.step(hub, clock);
        EXPECT_EQ(hub.status_snapshot(), c.expected);
        EXPECT_EQ(receiver.has_changed(), c.published);
    }
}

// The cause of a target folder that takes no files goes with the error, so
// that the desktop can say why; any other error and a cleared one carry none.
TEST(StatusHub, ATargetFolderErrorCarriesItsCause) {
    StatusHub hub;
    const std::error_code denied(EACCES, std::system_category());
    // The hub puts "target folder not available: " in front of the message and stores the error
    // code beside it as target_cause.
    hub.set_storage_error(StorageError::target_unavailable("/t: Permission denied (os error 13)", denied));
    const ServerStatus shown{ServerStatus::Error{"target folder not available: /t: Permission denied (os error 13)", denied}};
    EXPECT_EQ(hub.status_snapshot(), shown);
    // An I/O error replaces the one before it, and the earlier EACCES must not stay attached to
    // the new message.
    hub.set_storage_error(StorageError::io(IoError::os(std::error_code(EIO, std::system_category()), "/t/a")));
    // Kept in a named copy because get_if returns a pointer into it.
    const ServerStatus failed = hub.status_snapshot();
    const auto* io = std::get_if<ServerStatus::Error>(&failed.value);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->target_cause, std::nullopt);
    hub.set_error("disk gone", denied);
    // A cause passed along with no message is ignored: the error is cleared, and as no port was
    // set the status falls back to Starting.
    hub.set_error(std::nullopt, denied);
    EXPECT_EQ(hub.status_snapshot(), ServerStatus{ServerStatus::Starting{}});
}

TEST(StatusHub, NewHubIsStarting) {
    StatusHub hub;
    EXPECT_EQ(hub.status_snapshot(), starting());
}

// The limit is inclusive. "a" is reported at 0 ms and "b" at 100 ms, so at 30,000 ms "a" has
// reached the 30 s limit and goes, while "b" at 29,900 ms stays.
TEST(StatusHub, PrunesTransfersStalledForTheFullDuration) {
    platform::ManualClock clock;
    StatusHub hub(clock);
    hub.set_listening(8737);
    hub.report_progress("a", "Pixel", "old.jpg", 10);
    clock.advance(100ms);
    hub.report_progress("b", "Pixel", "new.jpg", 20);
    clock.advance(29'900ms);  // "a" is exactly 30 s old, "b" 29.9 s

    auto receiver = hub.subscribe_status();
    EXPECT_TRUE(hub.prune_stalled_transfers(30s));
    EXPECT_EQ(hub.status_snapshot(), receiving("Pixel", "new.jpg", 8737, 20));
    EXPECT_EQ(receiver.has_changed(), true);
    // Marks the first prune's change as seen, so that the next check can show that a prune which
    // removes nothing also publishes nothing.
    receiver.current_and_mark_seen();

    EXPECT_FALSE(hub.prune_stalled_transfers(30s));
    EXPECT_EQ(receiver.has_changed(), false);

    // Brings "b" from 29.9 s to exactly 30 s. With the last upload gone the status returns to
    // Ready on the same port.
    clock.advance(100ms);
    EXPECT_TRUE(hub.prune_stalled_transfers(30s));
    EXPECT_EQ(hub.status_snapshot(), ready(8737));
}

TEST(StatusHub, ProgressRefreshesTheStallClock) {
    platform::ManualClock clock;
    StatusHub hub(clock);
    hub.set_listening(1);
    hub.report_progress("a", "Pixel", "f.jpg", 10);
    clock.advance(20s);
    // The same percentage publishes nothing but still restarts the upload's age. At the prune 40 s
    // have passed since the first report and 20 s since this one, so the upload stays.
    hub.report_progress("a", "Pixel", "f.jpg", 10);
    clock.advance(20s);
    EXPECT_FALSE(hub.prune_stalled_transfers(30s));
}

TEST(StatusEvents, ReceiverGetsOnlyEventsSentAfterSubscribing) {
    StatusHub hub;
    hub.send_event(stored("before.jpg"));  // nobody listens: dropped
    auto receiver = hub.subscribe_events();
    // Empty means that nothing is waiting while the hub still exists; Closed is the answer once it
    // is gone.
    EXPECT_EQ(receiver.try_receive(), std::unexpected(RecvError{RecvError::Kind::Empty, 0}));
    hub.send_event(stored("one.jpg"));
    hub.send_event(stored("two.jpg"));
    auto late = hub.subscribe_events();
    hub.send_event(stored("three.jpg"));

    // Receivers have their own positions: reading here takes nothing away from late, which joined
    // after the second event and starts at the third.
    EXPECT_EQ(receiver.try_receive(), stored("one.jpg"));
    EXPECT_EQ(receiver.try_receive(), stored("two.jpg"));
    EXPECT_EQ(receiver.try_receive(), stored("three.jpg"));
    EXPECT_EQ(late.try_receive(), stored("three.jpg"));
    EXPECT_EQ(late.try_receive(), std::unexpected(RecvError{RecvError::Kind::Empty, 0}));
}

TEST(StatusEvents, SlowReceiverIsToldItLaggedAndKeepsTheNewest) {
    StatusHub hub;
    auto slow = hub.subscribe_events();
    auto fast = hub.subscribe_events();
    // Has to be larger than kEventCapacity, or slow would not fall behind at all.
    constexpr int sent = 70;
    for (int i = 0; i < sent; ++i) {
        hub.send_event(stored(std::to_string(i)));
        // Reading after each send keeps fast up to date, which shows that lag is counted per
        // receiver and one slow reader costs the others nothing.
        EXPECT_EQ(fast.try_receive(), stored(std::to_string(i)));
    }
    // The loss is reported once, with the number of events dropped. That call also moves the
    // receiver to the oldest event still held, so the reads after it go on without a gap.
    EXPECT_EQ(slow.try_receive(), std::unexpected(RecvError{RecvError::Kind::Lagged, sent - StatusHub::kEventCapacity}));
    // With n events sent and room for c, the numbers 0 to n - c - 1 are lost and the first one
    // left is n - c.
    for (int i = sent - static_cast<int>(StatusHub::kEventCapacity); i < sent; ++i) {
        EXPECT_EQ(slow.try_receive(), stored(std::to_string(i)));
    }
    EXPECT_EQ(slow.try_receive(), std::unexpected(RecvError{RecvError::Kind::Empty, 0}));

    // Exactly the capacity behind loses nothing.
    for (std::size_t i = 0; i < StatusHub::kEventCapacity; ++i) hub.send_event(stored("again"));
    for (std::size_t i = 0; i < StatusHub::kEventCapacity; ++i) EXPECT_EQ(slow.try_receive(), stored("again"));
}

TEST(StatusEvents, ClosedAfterTheHubIsGoneOnceEverythingWasReceived) {
    // Held by pointer so that the hub can be destroyed while its receivers live on.
    auto hub = std::make_unique<StatusHub>();
    auto events = hub->subscribe_events();
    auto status = hub->subscribe_status();
    hub->send_event(stored("last.jpg"));
    hub->set_listening(5);
    hub.reset();
    // Events already queued outlive the hub; Closed appears only after the last of them has been
    // read.
    EXPECT_EQ(events.try_receive(), stored("last.jpg"));
    EXPECT_EQ(events.try_receive(), std::unexpected(RecvError{RecvError::Kind::Closed, 0}));
    // The status receiver follows the same rule: an unseen change is still reported and readable,
    // and Closed shows once it has been marked as seen.
    EXPECT_EQ(status.has_changed(), true);
    EXPECT_EQ(status.current_and_mark_seen(), ready(5));
    EXPECT_EQ(status.has_changed(), std::unexpected(RecvError{RecvError::Kind::Closed, 0}));
}

TEST(StatusEvents, JsonIsTaggedByEventWithKeysInOrder) {
    const struct {
        ServerEvent event;
        const char* json;
    } cases[] = {
        {{ServerEvent::DevicePaired{"fp", "Anna's Pixel", "Annas Pixel"}},
         R"({"event":"device_paired","fingerprint":"fp","display_name":"Anna's Pixel","folder_name":"Annas Pixel"})"},
        {{ServerEvent::FileStored{"Pixel", "a.jpg", "/t/Pixel/2024/05/a.jpg", true}},
         R"({"event":"file_stored","device":"Pixel","name":"a.jpg","path":"/t/Pixel/2024/05/a.jpg","duplicate":true})"},
        {{ServerEvent::FileStored{"Pixel", "b.jpg", "/b.jpg", false}},
         R"({"event":"file_stored","device":"Pixel","name":"b.jpg","path":"/b.jpg","duplicate":false})"},
        {{ServerEvent::UploadFailed{"Pixel", "c.jpg", "hash_mismatch"}},
         R"({"event":"upload_failed","device":"Pixel","name":"c.jpg","reason":"hash_mismatch"})"},
    };
    // Compared as text because the order of the keys is part of the check, and comparing parsed
    // objects would not notice a different order.
    for (const auto& c : cases) EXPECT_EQ(to_json_text(c.event), c.json);
}

TEST(StatusAsync, WaitEndsAtTheNextChangeNotAtTheCurrentValue) {
    asio::io_context io;
    StatusHub hub;
    hub.set_listening(8737);
    run_coroutine(io, [&]() -> asio::awaitable<void> {
        auto receiver = hub.subscribe_status();
        asio::steady_timer deadline(io, 50ms);
        // The || operator finishes with the first side to succeed and cancels the other; the index
        // tells which it was. Index 1 is the timer, the wanted result here, as Ready was already
        // current when the receiver subscribed.
        auto first = co_await (receiver.async_changed(asio::use_awaitable) || deadline.async_wait(asio::use_awaitable));
        EXPECT_EQ(first.index(), 1U) << "woke for the value current at subscription";

        // The change may land before or after the wait below begins. Both must wake it, since a
        // wait compares with what the receiver last saw and not with the moment it started.
        std::jthread changer([&] { hub.set_error("disk gone"); });
        asio::steady_timer limit(io, 10s);
        auto second = co_await (receiver.async_changed(asio::use_awaitable) || limit.async_wait(asio::use_awaitable));
        CO_ASSERT_TRUE(second.index() == 0);
        EXPECT_EQ(std::get<0>(second), error("disk gone"));
    });
}

TEST(StatusAsync, CancelledWaitLeavesTheReceiverUsable) {
    asio::io_context io;
    StatusHub hub;
    run_coroutine(io, [&]() -> asio::awaitable<void> {
        auto receiver = hub.subscribe_status();
        asio::steady_timer short_timer(io, 10ms);
        asio::cancellation_signal signal;
        // Runs on the io_context's one thread, so it cannot fire until the coroutine has suspended
        // in the wait and the slot is connected.
        short_timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
        // as_tuple returns the error code as a value; without it the cancelled wait would throw.
        auto [ec, value] = co_await receiver.async_changed(
            asio::bind_cancellation_slot(signal.slot(), asio::as_tuple(asio::use_awaitable)));
        EXPECT_EQ(ec, asio::error::operation_aborted);

        // Set before the next wait starts, so that wait has to find a change already made. It also
        // shows that the aborted one did not use up the receiver.
        hub.set_listening(7);
        asio::steady_timer limit(io, 10s);
        auto next = co_await (receiver.async_changed(asio::use_awaitable) || limit.async_wait(asio::use_awaitable));
        CO_ASSERT_TRUE(next.index() == 0);
        EXPECT_EQ(std::get<0>(next), ready(7));
    });
}

TEST(StatusAsync, EventsArriveInOrderAcrossThreadsAndCloseEndsTheWait) {
    asio::io_context io;
    auto hub = std::make_unique<StatusHub>();
    // Subscribed before the sender thread exists, so event 0 cannot be missed.
    auto receiver = hub->subscribe_events();
    run_coroutine(io, [&]() -> asio::awaitable<void> {
        std::jthread sender([&] {
            for (int i = 0; i < 20; ++i) hub->send_event(stored(std::to_string(i)));
        });
        for (int i = 0; i < 20; ++i) {
            // A new timer for each event gives it a limit of its own.
            asio::steady_timer limit(io, 10s);
            auto got = co_await (receiver.async_receive(asio::use_awaitable) || limit.async_wait(asio::use_awaitable));
            CO_ASSERT_TRUE(got.index() == 0);
            // The sender is far faster than this loop may be; a gap would show as Lagged.
            EXPECT_EQ(std::get<0>(got), stored(std::to_string(i)));
        }
        // The sender reads the hub pointer, so it must have ended before another thread resets
        // that pointer.
        sender.join();
        // Destroying the hub has to end the wait below, whether the wait has already begun or
        // starts afterwards. The result is a Closed value and not an exception.
        std::jthread dropper([&] { hub.reset(); });
        asio::steady_timer limit(io, 10s);
        auto end = co_await (receiver.async_receive(asio::use_awaitable) || limit.async_wait(asio::use_awaitable));
        CO_ASSERT_TRUE(end.index() == 0);
        EXPECT_EQ(std::get<0>(end), std::unexpected(RecvError{RecvError::Kind::Closed, 0}));
    });
}

TEST(StatusAsync, WaiterSeesTheLastChangeUnderConcurrentReports) {
    // Many tasks report progress at once while a subscriber follows along;
    // the subscriber must end on the final status, never on a stale one.
    asio::io_context io;
    StatusHub hub;
    hub.set_listening(1);
    auto receiver = hub.subscribe_status();
    std::atomic<bool> done{false};
    std::vector<std::jthread> reporters;
    for (int t = 0; t < 4; ++t) {
        // The loop counter is captured by copy, because it moves on while the thread runs.
        reporters.emplace_back([&hub, t] {
            const std::string id = "upload-" + std::to_string(t);
            for (unsigned p = 0; p <= 100; ++p) hub.report_progress(id, "Pixel", id, p);
            // Each thread removes its own upload, so by the time all have been joined only the
            // port is left in the status.
            hub.finish_transfer(id);
        });
    }
    // Declared after everything it uses, so its destructor joins it first. It sets done before the
    // error, so whoever sees the final status can rely on done being true.
    std::jthread joiner([&] {
        for (auto& r : reporters) r.join();
        done = true;
        hub.set_error("all done");
    });
    run_coroutine(io, [&]() -> asio::awaitable<void> {
        // The threads may have finished before the coroutine starts; then the final status is
        // already current and the loop is skipped.
        ServerStatus last = receiver.current();
        // Statuses in between may be skipped under load; what counts is that the last one arrives.
        while (last != error("all done")) {
            asio::steady_timer limit(io, 10s);
            auto got = co_await (receiver.async_changed(asio::use_awaitable) || limit.async_wait(asio::use_awaitable));
            if (got.index() != 0) {
                ADD_FAILURE() << "no wake-up for the final status";
                co_return;
            }
            CO_ASSERT_TRUE(std::get<0>(got).has_value());
            last = *std::get<0>(got);
        }
    });
    EXPECT_TRUE(done);
    EXPECT_EQ(hub.status_snapshot(), error("all done"));
}

TEST(StatusAsync, CompletionRunsOnTheWaitersExecutorNotInsideTheSender) {
    // A sender on another thread must never run the receiver's code itself.
    asio::io_context io;
    StatusHub hub;
    std::thread::id receiver_thread;
    std::thread::id resumed_on;
    run_coroutine(io, [&]() -> asio::awaitable<void> {
        receiver_thread = std::this_thread::get_id();
        auto receiver = hub.subscribe_events();
        // If the send completed the wait directly, the coroutine would go on in this thread and
        // resumed_on would hold its id.
        std::jthread sender([&] { hub.send_event(stored("x")); });
        asio::steady_timer limit(io, 10s);
        auto got = co_await (receiver.async_receive(asio::use_awaitable) || limit.async_wait(asio::use_awaitable));
        resumed_on = std::this_thread::get_id();
        EXPECT_EQ(got.index(), 0U);
    });
    EXPECT_EQ(resumed_on, receiver_thread);
}

}  // namespace
}  // namespace lumidock
