#include "http/http.h"

#include <algorithm>
#include <cstring>

#include <boost/beast/http/field.hpp>

namespace lumidock {

namespace {

constexpr std::string_view kBufferFailure = "Failed to buffer the request body: ";

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
    const auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response Response::text(unsigned status, std::string body) {
    Response r = empty(status);
    r.headers.set(http::field::content_type, "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
}

Response Response::json(unsigned status, std::string json) {
    Response r = empty(status);
    r.headers.set(http::field::content_type, "application/json");
    r.body = std::move(json);
    return r;
}

asio::awaitable<BodyEvent> BodyReader::next_into(std::span<std::uint8_t> room) {
    if (left_over_.empty()) {
        BodyEvent event = co_await next();
        if (!event.is_data()) co_return event;
        left_over_ = event.data;
    }
    const std::size_t n = std::min(room.size(), left_over_.size());
    std::memcpy(room.data(), left_over_.data(), n);
    left_over_ = left_over_.subspan(n);
    co_return BodyEvent{BodyEvent::Kind::Data, room.first(n), {}};
}

asio::awaitable<std::expected<std::string, Response>> collect_body(BodyReader& body, std::size_t limit) {
    const auto too_long = [] {
        return std::unexpected(Response::text(413, std::string(kBufferFailure) + "length limit exceeded"));
    };
    if (const auto announced = body.announced_length(); announced && *announced > limit) co_return too_long();

    std::string collected;
    for (;;) {
        BodyEvent event = co_await body.next();
        switch (event.kind) {
            case BodyEvent::Kind::Data:
                if (event.data.size() > limit - collected.size()) co_return too_long();
                collected.append(reinterpret_cast<const char*>(event.data.data()), event.data.size());
                break;
            case BodyEvent::Kind::End:
                co_return collected;
            case BodyEvent::Kind::Stalled:
                co_return std::unexpected(Response::text(400, std::string(kBufferFailure) + "timed out waiting for data"));
            case BodyEvent::Kind::Failed:
                co_return std::unexpected(Response::text(400, std::string(kBufferFailure) + event.error));
        }
    }
}

std::string_view target_path(std::string_view target) {
    if (!target.starts_with('/')) {
        // Absolute form: scheme "://" authority path.
        const auto scheme_end = target.find("://");
        if (scheme_end == std::string_view::npos) return target;
        const auto path_start = target.find('/', scheme_end + 3);
        if (path_start == std::string_view::npos) return "/";
        target.remove_prefix(path_start);
    }
    return target.substr(0, target.find_first_of("?#"));
}

}  // namespace lumidock
