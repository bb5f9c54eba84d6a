#include "service/handlers/pair.h"

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "handler_test_support.h"
#include "service/pairing.h"

namespace lumidock {
namespace {

using testing::body_of;
using namespace std::chrono_literals;

class PairDevice : public testing::CoreFixture {
protected:
    std::string offer() {
        return state->pairing.with([](PairingState& pairing) { return new_pairing_token(pairing); });
    }

    Answer post(const std::string& body, const std::string& fingerprint = kPhone) {
        Request r = request(http::verb::post, {}, fingerprint);
        r.collected_body = body;
        return call(pair_device, r);
    }

    static std::string pair_body(const std::string& token, const std::string& name = "Anna's Pixel", int v = 1) {
        return nlohmann::json{{"v", v}, {"token", token}, {"device_name", name}}.dump();
    }

    std::size_t paired_count() {
        return state->devices.with([](DeviceStore& store) { return store.devices.size(); });
    }
};

TEST_F(PairDevice, PairsWithTheOfferedTokenOnce) {
    auto events = state->hub.subscribe_events();
    const std::string token = offer();

    const Answer first = post(pair_body(token, "  Anna's   Pixel "));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->status, 200u);
    EXPECT_EQ(first->body, R"({"device_name":"Anna's Pixel","server_name":"Test-PC"})");

    const auto event = events.try_receive();
    ASSERT_TRUE(event);
    const auto* paired = std::get_if<ServerEvent::DevicePaired>(&event->value);
    ASSERT_NE(paired, nullptr);
    EXPECT_EQ(paired->fingerprint, kPhone);
    EXPECT_EQ(paired->folder_name, "Anna's Pixel");

    // The record is on disk, not only in memory.
    reopen();
    EXPECT_EQ(paired_count(), 1u);

    // The same token from another certificate: used up.
    const Answer second = post(pair_body(token, "Thief"), kOtherPhone);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), ApiError::bad_token());
    EXPECT_EQ(paired_count(), 1u);
}

// A name that would reverse the pairing window's line ("Anna" closing an
// isolate, then an override) arrives everywhere without its controls: the
// answer, the event the windows show, and the stored record.
TEST_F(PairDevice, DirectionControlsLeaveTheNameAtPairing) {
    auto events = state->hub.subscribe_events();
    const Answer answer = post(pair_body(offer(), "Anna\u2069\u202e phone"));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(body_of(*answer)["device_name"], "Anna phone");
    const auto event = events.try_receive();
    ASSERT_TRUE(event);
    const auto* paired = std::get_if<ServerEvent::DevicePaired>(&event->value);
    ASSERT_NE(paired, nullptr);
    EXPECT_EQ(paired->display_name, "Anna phone");
    EXPECT_EQ(paired->folder_name, "Anna phone");
    reopen();
    state->devices.with([](DeviceStore& store) {
        ASSERT_EQ(store.devices.size(), 1u);
        EXPECT_EQ(store.devices[0].display_name, "Anna phone");
    });
}

TEST_F(PairDevice, RefusesUnknownWithdrawnReplacedAndExpiredTokens) {
    struct Case {
        std::string label;
        std::function<std::string()> token;
    };
    const std::vector<Case> cases = {
        {"never offered", [] { return std::string("AAAAAAAAAAAAAAAAAAAAAA"); }},
        {"withdrawn",
         [&] {
             const std::string token = offer();
             stop_pairing(*state);
             return token;
         }},
        {"replaced by a newer offer",
         [&] {
             const std::string token = offer();
             offer();
             return token;
         }},
        {"600 s old",
         [&] {
             const std::string token = offer();
             clock.advance(600s);
             return token;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Answer answer = post(pair_body(c.token()));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), ApiError::bad_token());
        EXPECT_EQ(paired_count(), 0u);
    }

    const std::string token = offer();
    clock.advance(599s);
    EXPECT_TRUE(post(pair_body(token)));
}

TEST_F(PairDevice, AnAlreadyPairedPhoneNeedsNoTokenAndLeavesThePendingOne) {
    pair(kPhone, "Anna");
    const std::string token = offer();

    const Answer again = post(pair_body(""));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, R"({"device_name":"Anna","server_name":"Test-PC"})");

    // The pending token still admits another phone.
    const Answer other = post(pair_body(token, "Ben"), kOtherPhone);
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_EQ(body_of(*other)["device_name"], "Ben");
}

TEST_F(PairDevice, BodyAndVersionFaultsKeepTheToken) {
    const std::string token = offer();
    struct Case {
        std::string body;
        ApiError expected;
    };
    const std::vector<Case> cases = {
        {pair_body(token, "x", 2), ApiError::unsupported_version(2)},
        {"{}", ApiError::invalid_json("missing field `v` at line 1 column 2")},
        {R"({"v":"1","token":"t","device_name":"x"})", ApiError{}},
        {R"({"v":-1,"token":"t","device_name":"x"})", ApiError{}},
        {"", ApiError{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Answer answer = post(c.body);
        ASSERT_FALSE(answer);
        if (c.expected.key.empty()) {
            EXPECT_EQ(answer.error().key, "bad_request");
            EXPECT_TRUE(answer.error().message.starts_with("Ungültiges JSON: ")) << answer.error().message;
        } else {
            EXPECT_EQ(answer.error(), c.expected);
        }
    }
    EXPECT_EQ(ApiError::unsupported_version(2).message, "Protokollversion 2 wird nicht unterstützt.");
    EXPECT_TRUE(post(pair_body(token)));
}

TEST_F(PairDevice, RePairingUnderTheSameNameTakesOverTheIndex) {
    pair(kOtherPhone, "Anna");
    const IndexEntry old_entry{"IMG_1.jpg", 3, std::string(43, 'A'), target / "Anna" / "IMG_1.jpg", std::nullopt,
                               std::nullopt};
    ASSERT_TRUE(state->index.with([&](IndexStore& index) { return add_index_entry(index, kOtherPhone, old_entry); }));

    const Answer answer = post(pair_body(offer(), "Anna"));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(body_of(*answer)["device_name"], "Anna");

    const auto entries = state->index.with([&](IndexStore& index) { return load_device_index(index, kPhone)->get(); });
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], old_entry);
    EXPECT_EQ(paired_count(), 1u);
}

TEST_F(PairDevice, AnUnwritableDeviceListIsAnInternalErrorAndTheTokenIsSpent) {
    // A file where the data directory's folder would have to be.
    testing::write_file(dir / "blocker", "");
    state->devices.with([&](DeviceStore& store) { store.path = dir / "blocker" / "paired_devices.json"; });
    const std::string token = offer();

    const Answer answer = post(pair_body(token));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().status, 500);
    EXPECT_EQ(answer.error().key, "internal");
    EXPECT_TRUE(answer.error().message.starts_with("Geräteliste nicht speicherbar: ")) << answer.error().message;

    EXPECT_EQ(post(pair_body(token), kOtherPhone).error(), ApiError::bad_token());
}

}  // namespace
}  // namespace lumidock
