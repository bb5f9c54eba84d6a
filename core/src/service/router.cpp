#include "service/router.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include <boost/beast/http/field.hpp>

#include "service/messages.h"

namespace lumidock {

namespace {

std::vector<std::string> split_path(std::string_view path) {
    // "/a/b" -> {"a", "b"}; "/" -> {""}; "/uploads/" -> {"uploads", ""}.
    std::vector<std::string> segments;
    if (path.empty() || path.front() != '/') return segments;
    path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        segments.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

bool is_variable(const std::string& segment) {
    return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

void Router::add(std::string_view pattern, http::verb method, RouteHandler handler, RouteOptions options) {
    auto segments = split_path(pattern);
    if (segments.empty()) throw std::invalid_argument("route pattern must start with '/'");
    auto it = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.segments == segments; });
    if (it == routes_.end()) {
        routes_.push_back(Route{std::move(segments), options.guarded, {}});
        it = std::prev(routes_.end());
    } else if (it->guarded != options.guarded) {
        throw std::invalid_argument("every method of a path must share its guard");
    }
    it->methods.push_back(Route::Method{method, std::move(handler), options.body});
}

const Router::Route* Router::match(std::string_view path, std::string& segment) const {
    const auto parts = split_path(path);
    for (const auto& route : routes_) {
        if (route.segments.size() != parts.size()) continue;
        bool same = true;
        std::string variable;
        for (std::size_t i = 0; i < parts.size() && same; ++i) {
            if (is_variable(route.segments[i])) {
                same = !parts[i].empty();
                variable = parts[i];
            } else {
                same = route.segments[i] == parts[i];
            }
        }
        if (same) {
            segment = std::move(variable);
            return &route;
        }
    }
    return nullptr;
}

std::string Router::allow_header(const Route& route) {
    std::string allow;
    const auto append = [&](std::string_view name) {
        if (allow.find(name) != std::string::npos) return;
        if (!allow.empty()) allow += ",";
        allow += name;
    };
    for (const auto& m : route.methods) {
        append(http::to_string(m.verb));
        if (m.verb == http::verb::get) append("HEAD");
    }
    return allow;
}

asio::awaitable<Response> Router::dispatch(Request& request) const {
    const bool head = request.method == http::verb::head;
    // An answer to HEAD never carries a body, an error answer included: the
    // peer does not read one, and on HTTP/2 it would break the stream.
    const auto without_body_for_head = [head](Response response) {
        if (head) response.omit_body = true;
        return response;
    };

    const Route* route = match(request.path, request.path_segment);
    if (route == nullptr) co_return without_body_for_head(error_answer(ApiError::not_found()));

    if (route->guarded) {
        if (!guard_) co_return Response::empty(500);
        if (auto refused = guard_(request)) co_return without_body_for_head(error_answer(*refused));
    }

    const auto find = [&](http::verb verb) -> const Route::Method* {
        for (const auto& m : route->methods) {
            if (m.verb == verb) return &m;
        }
        return nullptr;
    };
    const Route::Method* method = find(request.method);
    if (method == nullptr && head) method = find(http::verb::get);
    if (method == nullptr) {
        Response refused = Response::empty(405);
        refused.headers.set(http::field::allow, allow_header(*route));
        co_return refused;
    }

    if (method->body == RouteBody::Collect) {
        auto collected = co_await collect_body(*request.body, kJsonBodyLimit);
        if (!collected) co_return std::move(collected.error());
        request.collected_body = std::move(*collected);
    }

    std::optional<Answer> answer;
    std::string failure;
    try {
        answer = co_await method->handler(request);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // A handler that throws has a fault of its own; the peer still gets an
    // answer and the connection lives on.
    Response response = !answer ? Response::text(500, failure) : *answer ? std::move(**answer) : error_answer(answer->error());
    if (head) response.omit_body = true;
    co_return response;
}

}  // namespace lumidock
