#include "http/watchdog.h"

#include <array>
#include <chrono>
#include <optional>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

namespace lumidock {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A clock that moves only when a test moves it, so that what the watchdog
// does depends on the deadlines alone and not on how busy the machine is.
struct ManualClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ManualClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept { return current; }
    static inline time_point current{};
};

// The reactor sleeps for real time; as it cannot know when the manual clock
// moves, it looks at the manual timers again every millisecond.
struct ManualWaitTraits {
    static ManualClock::duration to_wait_duration(const ManualClock::duration& d) {
        return d <= ManualClock::duration::zero() ? ManualClock::duration::zero() : ManualClock::duration(1ms);
    }
    static ManualClock::duration to_wait_duration(const ManualClock::time_point& t) {
        return to_wait_duration(t - ManualClock::now());
    }
};

using ManualTimer = asio::basic_waitable_timer<ManualClock, ManualWaitTraits>;
using ManualWatchdog = BasicWatchdog<ManualTimer>;

// A connected loopback pair whose server side waits for bytes that never
// come, with a watchdog over it, all on one strand as a connection has it.
class WatchdogTest : public ::testing::Test {
protected:
    WatchdogTest() : strand_(asio::make_strand(io_)), server_(strand_), client_(io_) {
        tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client_.connect(acceptor.local_endpoint());
        acceptor.accept(server_);
        dog_.emplace(server_);
    }

    // Starts a read that ends only when the watchdog cancels it (or the test
    // ends); records how it ended.
    void start_read() {
        server_.async_read_some(asio::buffer(byte_), [this](const boost::system::error_code& ec, std::size_t) {
            read_error_ = ec;
        });
    }

    // Moves the clock on, then runs the loop until every timer due by the new
    // time has completed and everything that followed from it has run: a
    // probe timer due now completes in the same sweep of the timer queue as
    // every other due timer, and poll() then runs what they set off.
    void advance(ManualClock::duration by) {
        ManualClock::current += by;
        ManualTimer probe(io_);
        probe.expires_at(ManualClock::now());
        bool probed = false;
        probe.async_wait([&probed](const boost::system::error_code&) { probed = true; });
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!probed && std::chrono::steady_clock::now() < until) io_.run_one_for(10ms);
        ASSERT_TRUE(probed) << "the event loop did not look at the timers within 5 s";
        io_.restart();
        io_.poll();
        io_.restart();
    }

    asio::io_context io_;
    asio::strand<asio::io_context::executor_type> strand_;
    tcp::socket server_;
    tcp::socket client_;
    std::optional<ManualWatchdog> dog_;
    std::array<char, 1> byte_{};
    std::optional<boost::system::error_code> read_error_;
};

TEST_F(WatchdogTest, ArmedDeadlineCancelsThePendingReadWhenItPasses) {
    start_read();
    dog_->arm(50ms);
    advance(50ms - 1ns);
    EXPECT_FALSE(read_error_.has_value());
    EXPECT_FALSE(dog_->fired());

    advance(1ns);
    ASSERT_TRUE(read_error_.has_value());
    EXPECT_EQ(*read_error_, asio::error::operation_aborted);
    EXPECT_TRUE(dog_->fired());
}

TEST_F(WatchdogTest, ShorterRearmFiresBeforeTheEarlierLongerDeadline) {
    start_read();
    dog_->arm(1h);
    dog_->arm(50ms);
    advance(50ms);
    ASSERT_TRUE(read_error_.has_value());
    EXPECT_TRUE(dog_->fired());
}

TEST_F(WatchdogTest, RearmingBeforeTheDeadlineKeepsPushingItBack) {
    start_read();
    dog_->arm(100ms);
    // Thirty re-arms 20 ms apart carry the read well past the first deadline.
    for (int i = 0; i < 30; ++i) {
        advance(20ms);
        ASSERT_FALSE(read_error_.has_value()) << "after re-arm " << i;
        ASSERT_FALSE(dog_->fired());
        dog_->arm(100ms);
    }

    // Once the re-arms stop, the last deadline still holds, to the tick.
    advance(100ms - 1ns);
    EXPECT_FALSE(read_error_.has_value());
    EXPECT_FALSE(dog_->fired());
    advance(1ns);
    ASSERT_TRUE(read_error_.has_value());
    EXPECT_TRUE(dog_->fired());
}

TEST_F(WatchdogTest, DisarmedWatchdogNeverFiresAndCanBeArmedAgain) {
    start_read();
    dog_->arm(30ms);
    dog_->disarm();
    advance(1h);
    EXPECT_FALSE(read_error_.has_value());
    EXPECT_FALSE(dog_->fired());

    dog_->arm(30ms);
    advance(30ms);
    ASSERT_TRUE(read_error_.has_value());
    EXPECT_TRUE(dog_->fired());
}

TEST_F(WatchdogTest, ArmingAgainClearsAnEarlierFiring) {
    start_read();
    dog_->arm(10ms);
    advance(10ms);
    ASSERT_TRUE(dog_->fired());
    dog_->arm(1h);
    EXPECT_FALSE(dog_->fired());
}

TEST_F(WatchdogTest, DestroyedWatchdogLeavesTheSocketAlone) {
    start_read();
    dog_->arm(20ms);
    dog_.reset();
    advance(1h);
    EXPECT_FALSE(read_error_.has_value());
}

// The watchdog connections use, on the real clock: its deadline is never
// early, however late a loaded machine lets it fire.
TEST_F(WatchdogTest, SteadyClockWatchdogCancelsThePendingReadNoEarlierThanItsDeadline) {
    dog_.reset();
    Watchdog dog(server_);
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> ended;
    server_.async_read_some(asio::buffer(byte_), [&](const boost::system::error_code& ec, std::size_t) {
        read_error_ = ec;
        ended = std::chrono::steady_clock::now();
    });
    dog.arm(50ms);
    const auto until = started + 30s;
    while (!read_error_ && std::chrono::steady_clock::now() < until) io_.run_one_for(100ms);
    ASSERT_TRUE(read_error_.has_value());
    EXPECT_EQ(*read_error_, asio::error::operation_aborted);
    EXPECT_TRUE(dog.fired());
    EXPECT_GE(*ended - started, 50ms);
}

}  // namespace
}  // namespace lumidock
