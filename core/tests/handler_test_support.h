#pragma once

// Shared pieces of the handler tests: a request body made of prepared pieces,
// and a way to run a handler's coroutine to its end with a real blocking pool.

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <blake3.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "http/http.h"
#include "service/core_state.h"
#include "service/messages.h"
#include "temp_folder.h"

namespace lumidock::testing {

// A body made of prepared events. The bytes of a Data event are owned here,
// so a script can be built from temporaries. A hook may run before an event
// is handed out (to change the world between two chunks).
class ScriptedBody final : public BodyReader {
public:
    struct Step {
        BodyEvent::Kind kind = BodyEvent::Kind::Data;
        std::string bytes;  // Data: the chunk; Failed: the error text
        std::function<void()> before;
        // A sender that goes quiet: the next event comes only once this
        // holds (checked every millisecond, for at most ten seconds).
        std::function<bool()> until;
    };

    ScriptedBody() = default;
    explicit ScriptedBody(std::deque<Step> steps) : steps_(std::move(steps)) {}

    ScriptedBody& data(std::string bytes) {
        steps_.push_back({BodyEvent::Kind::Data, std::move(bytes), {}, {}});
        return *this;
    }
    ScriptedBody& end() {
        steps_.push_back({BodyEvent::Kind::End, {}, {}, {}});
        return *this;
    }
    ScriptedBody& stall() {
        steps_.push_back({BodyEvent::Kind::Stalled, {}, {}, {}});
        return *this;
    }
    ScriptedBody& fail(std::string error) {
        steps_.push_back({BodyEvent::Kind::Failed, std::move(error), {}, {}});
        return *this;
    }
    // Runs `hook` when the reader asks for the next event after the ones
    // scripted so far.
    ScriptedBody& then(std::function<void()> hook) {
        steps_.push_back({BodyEvent::Kind::Data, {}, std::move(hook), {}});
        return *this;
    }

    // The body goes quiet until `condition` holds, as a phone that sends
    // slowly; `quiet_timeouts` counts the waits that gave up.
    ScriptedBody& quiet_until(std::function<bool()> condition) {
        steps_.push_back({BodyEvent::Kind::Data, {}, {}, std::move(condition)});
        return *this;
    }

    asio::awaitable<BodyEvent> next() override {
        ++reads;
        for (;;) {
            if (!steps_.empty() && steps_.front().until) {
                const auto condition = std::move(steps_.front().until);
                steps_.pop_front();
                asio::steady_timer timer(co_await asio::this_coro::executor);
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!condition()) {
                    if (std::chrono::steady_clock::now() > deadline) {
                        ++quiet_timeouts;
                        break;
                    }
                    timer.expires_after(std::chrono::milliseconds(1));
                    co_await timer.async_wait(asio::use_awaitable);
                }
                continue;
            }
            if (steps_.empty()) {
                // A body that was never told how it ends behaves like one
                // that ended; after a final event the same event repeats.
                if (!last_final_) last_final_ = Step{BodyEvent::Kind::End, {}, {}, {}};
                finished_ = last_final_->kind == BodyEvent::Kind::End;
                co_return event_of(*last_final_);
            }
            current_ = std::move(steps_.front());
            steps_.pop_front();
            if (current_.before) {
                current_.before();
                continue;
            }
            if (current_.kind != BodyEvent::Kind::Data) {
                last_final_ = current_;
                steps_.clear();
                finished_ = current_.kind == BodyEvent::Kind::End;
            }
            co_return event_of(current_);
        }
    }
    std::optional<std::uint64_t> announced_length() const override { return std::nullopt; }
    bool finished() const override { return finished_; }

    int reads = 0;
    int quiet_timeouts = 0;

private:
    static BodyEvent event_of(const Step& step) {
        BodyEvent event;
        event.kind = step.kind;
        if (step.kind == BodyEvent::Kind::Data) {
            event.data = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(step.bytes.data()),
                                                       step.bytes.size());
        } else if (step.kind == BodyEvent::Kind::Failed) {
            event.error = step.bytes;
        }
        return event;
    }

    std::deque<Step> steps_;
    Step current_;
    std::optional<Step> last_final_;
    bool finished_ = false;
};

// An io_context run on the test's thread and a real pool for blocking work.
class TestRuntime {
public:
    asio::any_io_executor blocking() { return pool_.get_executor(); }
    asio::io_context& io() { return io_; }

    // Runs the coroutine to its end and answers its result.
    template <typename T>
    T run(asio::awaitable<T> work) {
        auto future = asio::co_spawn(io_, std::move(work), asio::use_future);
        io_.restart();
        io_.run();
        return future.get();
    }

private:
    asio::io_context io_;
    asio::thread_pool pool_{2};
};

// A CoreState over a fresh data directory and target folder, with a manual
// clock, and ways to call a handler as the router would.
class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        options_.clock = &clock;
        options_.random = &random;
        options_.interface_addresses = [] { return std::vector<platform::Ipv4InterfaceAddress>{}; };
        reopen();
    }

    // A new state over the same folders; the stores are read from disk again.
    void reopen() {
        state.reset();
        Config config{target, "Test-PC", 0, layout};
        auto opened = open_core_state(data, config, options_);
        ASSERT_TRUE(opened) << opened.error().text();
        state = std::move(*opened);
    }

    Request request(http::verb method, std::string path_segment = {}, std::string fingerprint = kPhone) {
        Request r;
        r.method = method;
        r.fingerprint = ClientFingerprint{std::move(fingerprint)};
        r.path_segment = std::move(path_segment);
        r.blocking = rt.blocking();
        r.body = &no_body_;
        return r;
    }

    // Records a paired device directly in the store.
    PairedDevice pair(const std::string& fingerprint, const std::string& display_name) {
        auto added = state->devices.with([&](DeviceStore& store) {
            return upsert_paired_device(store, fingerprint, display_name, clock);
        });
        EXPECT_TRUE(added);
        return added->device;
    }

    using Handler = asio::awaitable<Answer> (*)(CoreState&, Request&);
    Answer call(Handler handler, Request& r) { return rt.run(handler(*state, r)); }

    static inline const std::string kPhone = "phone-fingerprint-aaaaaaaaaaaaaaaaaaaaaaaaaa";
    static inline const std::string kOtherPhone = "phone-fingerprint-bbbbbbbbbbbbbbbbbbbbbbbbbb";

    TempFolder dir;
    std::filesystem::path data = dir / "data";
    std::filesystem::path target = dir / "target";
    FolderLayout layout = FolderLayout::Month;
    platform::ManualClock clock;
    platform::SequenceRandom random{7};
    TestRuntime rt;
    std::shared_ptr<CoreState> state;

private:
    CoreOptions options_;
    ScriptedBody no_body_;
};

// The content hash of `bytes`, as a phone announces it.
inline std::string content_hash(std::string_view bytes) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, bytes.data(), bytes.size());
    std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return base64url_encode(digest);
}

// Bytes that differ from position to position, so that a misplaced chunk shows.
inline std::string sample_bytes(std::size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// The parsed JSON body of an answer.
inline nlohmann::json body_of(const Response& response) { return nlohmann::json::parse(response.body); }

}  // namespace lumidock::testing
