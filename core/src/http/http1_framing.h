#pragma once

// The checks of an HTTP/1.1 request head that the parser leaves open
// (RFC 9112): which versions are served, the Host field, and transfer
// codings. A request that fails one is answered and the connection closed,
// since its body cannot be told apart from the next request.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>

#include "http/http.h"

namespace lumidock {

struct FramingRefusal {
    unsigned status = 400;
    std::string reason;  // the answer's plain text, also logged
};

// None when a head the parser accepted (HTTP/1.0 or HTTP/1.1) may be served:
// - more than one Host field, or none in an HTTP/1.1 request, is 400;
// - a Transfer-Encoding other than exactly "chunked": 400 when chunked is
//   not the final coding (or is applied twice, or the request is HTTP/1.0),
//   501 when other codings come before it.
std::optional<FramingRefusal> check_request_head(const http::request_header<>& head);

// The answer to a head the parser refused with `ec`; `received`: the bytes
// the parser left unread (the request line among them unless
// `request_line_read`). Past the header limit: 414 when the request line
// itself did not end within it, else 431;
// 505 for a well-formed version other than 1.0 and 1.1, which the parser
// refuses; 400 for everything else, the HTTP/2 connection preface included
// (over TLS only ALPN selects HTTP/2, and it chose HTTP/1.1).
FramingRefusal parse_refusal(const boost::system::error_code& ec, std::string_view received, bool request_line_read);

}  // namespace lumidock
