// HTTP/1.1 request heads as anyone on the network may send them, through the
// parser the session uses and then the framing checks. Whatever the parser
// accepts is either refused with one of the framing answers or has a body
// whose length the parser determines: chunked alone, or a length, or none.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/http1_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    boost::beast::http::request_parser<boost::beast::http::empty_body> parser;
    parser.eager(false);
    parser.header_limit(16 * 1024);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec && ec != boost::beast::http::error::need_more) {
        const auto refusal = lumidock::parse_refusal(ec, bytes, !parser.get().target().empty());
        const unsigned s = refusal.status;
        if ((s != 400 && s != 414 && s != 431 && s != 505) || refusal.reason.empty()) __builtin_trap();
        return 0;
    }
    if (!parser.is_header_done()) return 0;

    const auto& head = parser.get();
    const auto refusal = lumidock::check_request_head(head);
    if (refusal) {
        const unsigned s = refusal->status;
        if ((s != 400 && s != 501 && s != 505) || refusal->reason.empty()) __builtin_trap();
        return 0;
    }
    // Served: a transfer coding present means chunked framing.
    if (head.count(boost::beast::http::field::transfer_encoding) > 0 && !parser.chunked()) __builtin_trap();
    return 0;
}
