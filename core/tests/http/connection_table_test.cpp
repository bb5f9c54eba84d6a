#include "http/connection_table.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumidock {
namespace {

using Clock = ConnectionTable::Clock;
using boost::asio::ip::make_address;

class Connections : public ::testing::Test {
protected:
    // Admits a connection from `peer` admitted at `second`; records its
    // eviction under `label`.
    std::optional<ConnectionTable::Ticket> open(const std::string& label, const char* peer, int second) {
        auto ticket = table.admit(make_address(peer), kTotal, kPerPeer, start + std::chrono::seconds(second));
        if (ticket) {
            EXPECT_TRUE(ticket->on_evict([this, label] { evicted.push_back(label); }));
        }
        return ticket;
    }

    static constexpr std::size_t kTotal = 4;
    static constexpr std::size_t kPerPeer = 2;
    ConnectionTable table;
    Clock::time_point start = Clock::now();
    std::vector<std::string> evicted;
};

TEST_F(Connections, APeerAtItsCapLosesItsOwnConnectionIdleLongest) {
    auto a1 = open("a1", "127.0.0.2", 1);
    auto b1 = open("b1", "127.0.0.3", 0);
    auto a2 = open("a2", "127.0.0.2", 2);
    auto a3 = open("a3", "127.0.0.2", 3);
    ASSERT_TRUE(a3);
    EXPECT_EQ(evicted, std::vector<std::string>{"a1"});  // not b1, although it is older
    EXPECT_EQ(table.open(), 3u);
    // The evicted connection may start nothing any more.
    EXPECT_FALSE(a1->begin_request());
    EXPECT_FALSE(a1->on_evict([] {}));
}

TEST_F(Connections, AFullTableLosesTheConnectionIdleLongestOfAnyPeer) {
    auto a = open("a", "127.0.0.2", 5);
    auto b = open("b", "127.0.0.3", 1);
    auto c = open("c", "127.0.0.4", 2);
    auto d = open("d", "127.0.0.5", 3);
    // b, the oldest, is in a request; c has been idle longest.
    ASSERT_TRUE(b->begin_request());
    auto e = open("e", "127.0.0.6", 6);
    ASSERT_TRUE(e);
    EXPECT_EQ(evicted, std::vector<std::string>{"c"});
    EXPECT_EQ(table.open(), 4u);
}

TEST_F(Connections, IdleTimeCountsFromTheEndOfTheLastRequest) {
    // Admitted in the past; the request's end is now.
    auto a = open("a", "127.0.0.2", -40);
    auto b = open("b", "127.0.0.3", -30);
    auto c = open("c", "127.0.0.4", -20);
    auto d = open("d", "127.0.0.5", -10);
    ASSERT_TRUE(a->begin_request());
    a->end_request();
    auto e = open("e", "127.0.0.6", 0);
    EXPECT_EQ(evicted, std::vector<std::string>{"b"});
}

TEST_F(Connections, NewcomersAreRefusedWhenEveryCandidateIsBusy) {
    auto a1 = open("a1", "127.0.0.2", 0);
    auto a2 = open("a2", "127.0.0.2", 1);
    ASSERT_TRUE(a1->begin_request());
    ASSERT_TRUE(a2->begin_request());
    EXPECT_FALSE(open("a3", "127.0.0.2", 2));  // the peer's cap, all busy
    auto b = open("b", "127.0.0.3", 3);
    auto c = open("c", "127.0.0.4", 4);
    ASSERT_TRUE(b->begin_request());
    ASSERT_TRUE(c->begin_request());
    EXPECT_FALSE(open("d", "127.0.0.5", 5));  // the total cap, all busy
    EXPECT_TRUE(evicted.empty());

    // A request that ends frees its connection for eviction; one that ends
    // for good gives its place back.
    {
        const ConnectionTable::Busy busy(*a1);
    }
    a2.reset();
    EXPECT_EQ(table.open(), 3u);
    auto a3 = open("a3", "127.0.0.2", 6);
    ASSERT_TRUE(a3);
    EXPECT_TRUE(evicted.empty());
    auto d = open("d", "127.0.0.5", 7);
    ASSERT_TRUE(d);
    EXPECT_EQ(evicted, std::vector<std::string>{"a1"});
}

TEST_F(Connections, AConnectionEvictedBeforeItCouldBeClosedEndsOnItsOwn) {
    auto a1 = table.admit(make_address("127.0.0.2"), kTotal, kPerPeer, start);
    auto a2 = table.admit(make_address("127.0.0.2"), kTotal, kPerPeer, start + std::chrono::seconds(1));
    auto a3 = table.admit(make_address("127.0.0.2"), kTotal, kPerPeer, start + std::chrono::seconds(2));
    ASSERT_TRUE(a3);
    EXPECT_FALSE(a1->on_evict([] {}));
    EXPECT_TRUE(a2->on_evict([] {}));
}

}  // namespace
}  // namespace lumidock
