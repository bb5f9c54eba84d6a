#include "service/router.h"

#include <deque>
#include <stdexcept>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "service/messages.h"

namespace lumidock {
namespace {

// A body made of prepared pieces; counts how often it was read.
class ScriptedBody final : public BodyReader {
public:
    explicit ScriptedBody(std::deque<BodyEvent> events, std::optional<std::uint64_t> announced = std::nullopt)
        : events_(std::move(events)), announced_(announced) {}

    asio::awaitable<BodyEvent> next() override {
        ++reads;
        if (events_.empty()) {
            finished_ = true;
            co_return BodyEvent{BodyEvent::Kind::End, {}, {}};
        }
        BodyEvent e = events_.front();
        events_.pop_front();
        co_return e;
    }
    std::optional<std::uint64_t> announced_length() const override { return announced_; }
    bool finished() const override { return finished_; }

    int reads = 0;

private:
    std::deque<BodyEvent> events_;
    std::optional<std::uint64_t> announced_;
    bool finished_ = false;
};

// `bytes` must outlive the event: a literal or a string of the test.
BodyEvent piece_of(std::string_view bytes) {
    return BodyEvent{BodyEvent::Kind::Data,
                     std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                     {}};
}

const ClientFingerprint kPaired{"paired-fingerprint"};
const ClientFingerprint kStranger{"unknown-fingerprint"};

// The routing table of the API, with handlers that answer what they saw.
Router api_like_router() {
    Router router([](const Request& r) -> std::optional<ApiError> {
        if (r.fingerprint == kPaired) return std::nullopt;
        return ApiError::not_paired();
    });
    const auto answer_with = [](std::string what) {
        return [what](Request& r) -> asio::awaitable<Answer> {
            Response res = Response::json(200, "{\"handler\":\"" + what + "\",\"segment\":\"" + r.path_segment +
                                                   "\",\"body\":\"" + r.collected_body + "\"}");
            res.headers.set("x-handler", what);
            co_return res;
        };
    };
    router.add("/pair", http::verb::post, answer_with("pair"), {.guarded = false, .body = RouteBody::Collect});
    router.add("/info", http::verb::get, answer_with("info"), {.guarded = true});
    router.add("/manifest", http::verb::get, answer_with("manifest"), {.guarded = true});
    router.add("/uploads", http::verb::post, answer_with("create"), {.guarded = true, .body = RouteBody::Collect});
    router.add("/uploads/{upload_id}", http::verb::get, answer_with("status"), {.guarded = true});
    router.add("/uploads/{upload_id}", http::verb::patch, answer_with("chunk"),
               {.guarded = true, .body = RouteBody::Stream});
    return router;
}

Response dispatch(const Router& router, Request& request) {
    asio::io_context io;
    auto future = asio::co_spawn(io, router.dispatch(request), asio::use_future);
    io.run();
    return future.get();
}

Response dispatch(const Router& router, http::verb method, std::string target, const ClientFingerprint& who,
                  BodyReader* body = nullptr) {
    ScriptedBody empty({});
    Request request;
    request.method = method;
    request.method_text = std::string(http::to_string(method));
    request.target = target;
    request.path = std::string(target_path(target));
    request.fingerprint = who;
    request.body = body != nullptr ? body : &empty;
    return dispatch(router, request);
}

TEST(Router, DispatchOrderTable) {
    const Router router = api_like_router();
    struct Case {
        http::verb method;
        std::string target;
        const ClientFingerprint* who;
        unsigned status;
        std::string handler;  // x-handler, or the "error" key, or the allow header for 405
    };
    const std::vector<Case> cases = {
        // Unknown paths: 404 for everyone, before the guard, any method.
        {http::verb::get, "/", &kStranger, 404, "not_found"},
        {http::verb::get, "/", &kPaired, 404, "not_found"},
        {http::verb::get, "/uploads/", &kPaired, 404, "not_found"},
        {http::verb::get, "/uploads/", &kStranger, 404, "not_found"},
        {http::verb::get, "/uploads/abc/more", &kPaired, 404, "not_found"},
        {http::verb::get, "/info/", &kPaired, 404, "not_found"},
        {http::verb::get, "/Info", &kPaired, 404, "not_found"},
        {http::verb::get, "//info", &kPaired, 404, "not_found"},
        {http::verb::delete_, "/nowhere", &kStranger, 404, "not_found"},
        // "/pair" has no guard: wrong method is 405 even for strangers.
        {http::verb::get, "/pair", &kStranger, 405, "POST"},
        {http::verb::post, "/pair", &kStranger, 200, "pair"},
        // Guarded paths: the guard comes before the method check.
        {http::verb::delete_, "/info", &kStranger, 403, "not_paired"},
        {http::verb::delete_, "/info", &kPaired, 405, "GET,HEAD"},
        {http::verb::get, "/info", &kStranger, 403, "not_paired"},
        {http::verb::get, "/info", &kPaired, 200, "info"},
        {http::verb::get, "/info?x=1&y", &kPaired, 200, "info"},
        {http::verb::get, "https://pc.local:8737/info", &kPaired, 200, "info"},
        {http::verb::get, "/manifest", &kPaired, 200, "manifest"},
        {http::verb::put, "/uploads", &kPaired, 405, "POST"},
        {http::verb::post, "/uploads", &kStranger, 403, "not_paired"},
        {http::verb::post, "/uploads", &kPaired, 200, "create"},
        {http::verb::get, "/uploads/0123abcd", &kPaired, 200, "status"},
        {http::verb::patch, "/uploads/0123abcd", &kPaired, 200, "chunk"},
        {http::verb::patch, "/uploads/0123abcd", &kStranger, 403, "not_paired"},
        {http::verb::post, "/uploads/0123abcd", &kPaired, 405, "GET,HEAD,PATCH"},
        {http::verb::unknown, "/info", &kPaired, 405, "GET,HEAD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
        const Response r = dispatch(router, c.method, c.target, *c.who);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(r.headers["x-handler"], c.handler);
        } else if (c.status == 405) {
            EXPECT_EQ(r.headers["allow"], c.handler);
            EXPECT_TRUE(r.body.empty());
        } else {
            EXPECT_EQ(r.headers["content-type"], "application/json");
            EXPECT_NE(r.body.find("\"error\":\"" + c.handler + "\""), std::string::npos) << r.body;
        }
    }
}

TEST(Router, NotFoundBodyIsTheErrorBody) {
    const Response r = dispatch(api_like_router(), http::verb::get, "/", kStranger);
    EXPECT_EQ(r.body, R"({"error":"not_found","message":"Unbekannter Endpunkt."})");
}

TEST(Router, VariableSegmentIsHandedOver) {
    const Response r = dispatch(api_like_router(), http::verb::get, "/uploads/5f2c?offset=1", kPaired);
    EXPECT_EQ(r.body, R"({"handler":"status","segment":"5f2c","body":""})");
}

TEST(Router, HeadRunsGetAndKeepsHeadersWithoutBody) {
    const Router router = api_like_router();
    const Response get = dispatch(router, http::verb::get, "/info", kPaired);
    const Response head = dispatch(router, http::verb::head, "/info", kPaired);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers["x-handler"], "info");
    EXPECT_EQ(head.headers["content-type"], "application/json");
    EXPECT_TRUE(head.omit_body);
    EXPECT_FALSE(get.omit_body);
    // The session sends the GET body's length as content-length.
    EXPECT_EQ(head.body.size(), get.body.size());
    // Refused or unknown, a HEAD answer keeps its status and headers but
    // never has a body to send.
    for (const auto& [target, who, status] : {std::tuple{"/info", &kStranger, 403u}, std::tuple{"/nowhere", &kPaired, 404u},
                                              std::tuple{"/pair", &kPaired, 405u}}) {
        SCOPED_TRACE(target);
        const Response refused = dispatch(router, http::verb::head, target, *who);
        EXPECT_EQ(refused.status, status);
        EXPECT_TRUE(refused.omit_body || refused.body.empty());
    }
}

TEST(Router, CollectedBodyReachesTheHandler) {
    const std::string a = "{\"v\":", b = "1}";
    ScriptedBody body({piece_of(a), piece_of(b)});
    const Response r = dispatch(api_like_router(), http::verb::post, "/pair", kStranger, &body);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"body\":\"{\"v\":1}\""), std::string::npos) << r.body;
}

TEST(Router, BodyLimitAndTransferFaults) {
    const std::string piece(512 * 1024, 'x');
    const std::string exact_rest(kJsonBodyLimit - 3 * piece.size(), 'y');
    struct Case {
        std::string name;
        std::deque<BodyEvent> events;
        std::optional<std::uint64_t> announced;
        unsigned status;
        std::string body_prefix;
    };
    const std::vector<Case> cases = {
        {"exactly the limit", {piece_of(piece), piece_of(piece), piece_of(piece), piece_of(exact_rest)}, std::nullopt, 200, "{"},
        {"one byte over", {piece_of(piece), piece_of(piece), piece_of(piece), piece_of(exact_rest), piece_of("z")}, std::nullopt, 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"announced too long", {}, kJsonBodyLimit + 1, 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"transfer broke", {piece_of("{"), BodyEvent{BodyEvent::Kind::Failed, {}, "connection reset"}}, std::nullopt, 400,
         "Failed to buffer the request body: connection reset"},
        {"stalled", {piece_of("{"), BodyEvent{BodyEvent::Kind::Stalled, {}, {}}}, std::nullopt, 400,
         "Failed to buffer the request body: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBody body(c.events, c.announced);
        const Response r = dispatch(api_like_router(), http::verb::post, "/uploads", kPaired, &body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body.substr(0, c.body_prefix.size()), c.body_prefix);
        if (c.status != 200) {
            EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
        }
        if (c.announced) {
            EXPECT_EQ(body.reads, 0) << "refused before reading";
        }
    }
}

TEST(Router, GuardRunsBeforeTheBodyIsRead) {
    ScriptedBody body({piece_of("{}")});
    const Response r = dispatch(api_like_router(), http::verb::post, "/uploads", kStranger, &body);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(body.reads, 0);
}

TEST(Router, StreamingRouteLeavesTheBodyToTheHandler) {
    ScriptedBody body({piece_of("abc")});
    const Response r = dispatch(api_like_router(), http::verb::patch, "/uploads/x", kPaired, &body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body.reads, 0);
}

TEST(Router, ApiErrorOfAHandlerBecomesItsErrorBody) {
    Router router;
    router.add("/x", http::verb::get,
               [](Request&) -> asio::awaitable<Answer> { co_return std::unexpected(ApiError::offset_mismatch(1048576)); });
    const Response r = dispatch(router, http::verb::get, "/x", kPaired);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"error":"offset_mismatch","message":"Server ist bei Offset 1048576.","offset":1048576})");
}

TEST(Router, ThrowingHandlerAnswers500) {
    Router router;
    router.add("/x", http::verb::get, [](Request&) -> asio::awaitable<Answer> {
        throw std::runtime_error("boom");
        co_return Response::empty(200);
    });
    const Response r = dispatch(router, http::verb::get, "/x", kPaired);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "boom");
}

TEST(Router, GuardedRouteWithoutGuardRefusesWithoutErrorBody) {
    Router router;
    router.add("/x", http::verb::get, [](Request&) -> asio::awaitable<Answer> { co_return Response::empty(200); },
               {.guarded = true});
    const Response r = dispatch(router, http::verb::get, "/x", kPaired);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.empty());
}

TEST(Router, TargetPath) {
    EXPECT_EQ(target_path("/info"), "/info");
    EXPECT_EQ(target_path("/info?a=b"), "/info");
    EXPECT_EQ(target_path("/info#frag"), "/info");
    EXPECT_EQ(target_path("https://host:1/uploads/x?y"), "/uploads/x");
    EXPECT_EQ(target_path("https://host"), "/");
    EXPECT_EQ(target_path("*"), "*");
}

}  // namespace
}  // namespace lumidock
