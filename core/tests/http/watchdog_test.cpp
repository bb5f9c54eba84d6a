#include "http/watchdog.h"

#include <array>
#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

namespace lumidock {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
    // ends); records when and how it ended.
    void start_read() {
        started_ = Clock::now();
        server_.async_read_some(asio::buffer(byte_), [this](const boost::system::error_code& ec, std::size_t) {
            read_error_ = ec;
            read_ended_ = Clock::now();
        });
    }

    // Runs `fn` on the strand every `period` for `times` times.
    void repeat_on_strand(std::chrono::milliseconds period, int times, std::function<void()> fn) {
        ticker_.expires_after(period);
        ticker_.async_wait([this, period, times, fn = std::move(fn)](const boost::system::error_code& ec) mutable {
            if (ec) return;
            fn();
            if (times > 1) repeat_on_strand(period, times - 1, std::move(fn));
        });
    }

    // Runs the loop until the read ended or `limit` passed.
    void run_until_read_ends(std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (!read_error_ && Clock::now() < until) io_.run_for(10ms);
    }

    asio::io_context io_;
    asio::strand<asio::io_context::executor_type> strand_;
    tcp::socket server_;
    tcp::socket client_;
    std::optional<Watchdog> dog_;
    asio::steady_timer ticker_{strand_};
    std::array<char, 1> byte_{};
    Clock::time_point started_;
    std::optional<boost::system::error_code> read_error_;
    Clock::time_point read_ended_;
};

TEST_F(WatchdogTest, ArmedDeadlineCancelsThePendingRead) {
    start_read();
    dog_->arm(50ms);
    run_until_read_ends(5s);
    ASSERT_TRUE(read_error_.has_value());
    EXPECT_EQ(*read_error_, asio::error::operation_aborted);
    EXPECT_TRUE(dog_->fired());
    EXPECT_GE(read_ended_ - started_, 50ms);
}

TEST_F(WatchdogTest, ShorterRearmFiresBeforeTheEarlierLongerDeadline) {
    start_read();
    dog_->arm(1h);
    dog_->arm(50ms);
    run_until_read_ends(5s);
    ASSERT_TRUE(read_error_.has_value());
    EXPECT_TRUE(dog_->fired());
}

TEST_F(WatchdogTest, RearmingBeforeTheDeadlineKeepsPushingItBack) {
    start_read();
    dog_->arm(100ms);
    // Thirty re-arms 20 ms apart carry the read well past the first deadline.
    repeat_on_strand(20ms, 30, [this] { dog_->arm(100ms); });
    io_.run_for(300ms);
    EXPECT_FALSE(read_error_.has_value());
    EXPECT_FALSE(dog_->fired());

    // Once the re-arms stop, the last deadline still holds.
    run_until_read_ends(5s);
    ASSERT_TRUE(read_error_.has_value());
    EXPECT_TRUE(dog_->fired());
    EXPECT_GE(read_ended_ - started_, 700ms);
}

TEST_F(WatchdogTest, DisarmedWatchdogNeverFiresAndCanBeArmedAgain) {
    start_read();
    dog_->arm(30ms);
    dog_->disarm();
    io_.run_for(200ms);
    EXPECT_FALSE(read_error_.has_value());
    EXPECT_FALSE(dog_->fired());

    dog_->arm(30ms);
    run_until_read_ends(5s);
    ASSERT_TRUE(read_error_.has_value());
    EXPECT_TRUE(dog_->fired());
}

TEST_F(WatchdogTest, ArmingAgainClearsAnEarlierFiring) {
    start_read();
    dog_->arm(10ms);
    run_until_read_ends(5s);
    ASSERT_TRUE(dog_->fired());
    dog_->arm(1h);
    EXPECT_FALSE(dog_->fired());
}

TEST_F(WatchdogTest, DestroyedWatchdogLeavesTheSocketAlone) {
    start_read();
    dog_->arm(20ms);
    dog_.reset();
    io_.run_for(150ms);
    EXPECT_FALSE(read_error_.has_value());
}

}  // namespace
}  // namespace lumidock
