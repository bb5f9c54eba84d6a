#include "http/http1_framing.h"

#include <vector>

#include <boost/beast/http/error.hpp>

#include "base/text.h"

namespace lumidock {
namespace {

// The elements of a comma-separated field value, trimmed of spaces and
// tabs, empty elements dropped (RFC 9110, 5.6.1).
void split_list(std::string_view value, std::vector<std::string>& out) {
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        std::string_view element = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        const std::size_t first = element.find_first_not_of(" \t");
        if (first == std::string_view::npos) continue;
        const std::size_t last = element.find_last_not_of(" \t");
        out.push_back(ascii_lower(element.substr(first, last - first + 1)));
    }
}

constexpr std::string_view kPrefaceLine = "PRI * HTTP/2.0\r\n";

// "HTTP/" digit "." digit at the end of the request line: a well-formed
// version, which the parser refuses for being other than 1.0 or 1.1.
bool names_a_version(std::string_view received) {
    const std::size_t end = received.find_first_of("\r\n");
    if (end == std::string_view::npos) return false;
    const std::string_view line = received.substr(0, end);
    const std::size_t space = line.rfind(' ');
    if (space == std::string_view::npos) return false;
    const std::string_view version = line.substr(space + 1);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' &&
           digit(version[7]);
}

}  // namespace

FramingRefusal parse_refusal(const boost::system::error_code& ec, std::string_view received, bool request_line_read) {
    if (ec == http::error::header_limit) {
        if (!request_line_read) return {414, "URI too long"};
        return {431, "request header fields too large"};
    }
    if (received.starts_with(kPrefaceLine)) return {400, "HTTP/2 connection preface on an HTTP/1.1 connection"};
    if (ec == http::error::bad_version && names_a_version(received)) return {505, "HTTP version not supported"};
    return {400, "bad request: " + ec.message()};
}

std::optional<FramingRefusal> check_request_head(const http::request_header<>& head) {
    const std::size_t hosts = head.count(http::field::host);
    if (hosts > 1) return FramingRefusal{400, "bad request: more than one Host field"};
    if (hosts == 0 && head.version() >= 11) return FramingRefusal{400, "bad request: no Host field"};

    std::vector<std::string> codings;
    bool transfer_encoding = false;
    for (const auto& field : head) {
        if (field.name() != http::field::transfer_encoding) continue;
        transfer_encoding = true;
        split_list(std::string_view(field.value().data(), field.value().size()), codings);
    }
    if (!transfer_encoding) return std::nullopt;
    if (codings.size() == 1 && codings.front() == "chunked") {
        if (head.version() < 11) return FramingRefusal{400, "bad request: transfer coding in an HTTP/1.0 request"};
        return std::nullopt;
    }
    std::size_t chunked = 0;
    for (const auto& coding : codings) chunked += coding == "chunked" ? 1 : 0;
    if (codings.empty() || codings.back() != "chunked" || chunked > 1 || head.version() < 11) {
        return FramingRefusal{400, "bad request: the body's length cannot be determined"};
    }
    return FramingRefusal{501, "transfer coding not implemented"};
}

}  // namespace lumidock
