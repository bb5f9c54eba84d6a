#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/http.h"
#include "service/api_error.h"

namespace lumidock {

// A handler as the router stores it: the request in, an answer or an
// ApiError out. Handlers of the API are written as plain coroutine functions
// of (CoreState&, Request&); `bind_state` turns one into this form.
using RouteHandler = std::function<asio::awaitable<Answer>(Request&)>;

// The guard in front of guarded routes: none lets the request through, an
// ApiError ends it. It never reads the body.
using RouteGuard = std::function<std::optional<ApiError>(const Request&)>;

enum class RouteBody {
    Ignore,   // the handler does not look at the body
    Collect,  // the router collects it (at most 2 MiB) into Request::collected_body
    Stream,   // the handler reads Request::body itself
};

struct RouteOptions {
    bool guarded = false;
    RouteBody body = RouteBody::Ignore;
};

// Exact-path routing with one kind of variable segment. Dispatch order:
// 1. no path matches: 404 "not_found" (no guard, any method);
// 2. a guarded path runs the guard, for every method, also unsupported ones;
// 3. the method picks the handler; GET also answers HEAD (same status and
//    headers, no body); any other method gets 405 with an "allow" header;
// 4. a collecting route gathers the body (413 over 2 MiB), then the handler runs.
class Router final : public RequestHandler {
public:
    Router() = default;
    explicit Router(RouteGuard guard) : guard_(std::move(guard)) {}

    void set_guard(RouteGuard guard) { guard_ = std::move(guard); }

    // `pattern` is an exact path whose segments are literal, or "{name}",
    // which matches exactly one non-empty segment and is handed over as
    // Request::path_segment. Every method of one path must use the same
    // `guarded` value.
    void add(std::string_view pattern, http::verb method, RouteHandler handler, RouteOptions options = {});

    // Answers one request. Never fails: every error becomes an answer.
    asio::awaitable<Response> dispatch(Request& request) const override;

private:
    struct Route {
        std::vector<std::string> segments;  // "{...}" marks the variable one
        bool guarded = false;
        struct Method {
            http::verb verb;
            RouteHandler handler;
            RouteBody body;
        };
        std::vector<Method> methods;
    };

    const Route* match(std::string_view path, std::string& segment) const;
    static std::string allow_header(const Route& route);

    std::vector<Route> routes_;
    RouteGuard guard_;
};

// Binds a handler of the shared state into the form the router stores. The
// route keeps the state alive as long as the router lives.
template <typename State>
RouteHandler bind_state(std::shared_ptr<State> state, asio::awaitable<Answer> (*handler)(State&, Request&)) {
    return [state = std::move(state), handler](Request& request) { return handler(*state, request); };
}

}  // namespace lumidock
