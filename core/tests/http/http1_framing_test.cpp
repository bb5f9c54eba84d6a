#include "http/http1_framing.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <gtest/gtest.h>

namespace lumidock {
namespace {

constexpr std::size_t kHeaderLimit = 1024;

// What the session answers to a head arriving 100 bytes at a time: the
// parser's refusal (with the bytes it left unread, as the session's buffer
// holds them), or the framing checks of what it accepted; 0 when the request
// is served.
std::pair<unsigned, std::string> answer_to(const std::string& raw) {
    http::request_parser<http::empty_body> parser;
    parser.eager(false);
    parser.header_limit(kHeaderLimit);
    std::string unread;
    for (std::size_t at = 0; !parser.is_header_done(); at += 100) {
        if (at >= raw.size()) return {0, "incomplete"};
        unread += raw.substr(at, 100);
        boost::system::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(unread), ec);
        unread.erase(0, used);
        if (ec == http::error::need_more) continue;
        if (ec) {
            const auto refusal = parse_refusal(ec, unread, !parser.get().target().empty());
            return {refusal.status, refusal.reason};
        }
    }
    const auto refusal = check_request_head(parser.get());
    return refusal ? std::pair{refusal->status, refusal->reason} : std::pair{0u, std::string()};
}

TEST(RequestHeads, AnswersOfTheFramingRules) {
    struct Case {
        std::string head;  // request line and fields, without the empty line
        unsigned status;   // 0: served
    };
    const Case cases[] = {
        {"GET /info HTTP/1.1\r\nHost: x", 0},
        {"POST /pair HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked", 0},
        {"POST /pair HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: CHUNKED", 0},
        {"POST /pair HTTP/1.1\r\nHost: x\r\nContent-Length: 5", 0},
        {"GET /info HTTP/1.0", 0},  // HTTP/1.0 needs no Host
        {"GET /info HTTP/1.1", 400},
        {"GET /info HTTP/1.1\r\nHost: x\r\nHost: y", 400},
        {"GET /info HTTP/1.0\r\nHost: x\r\nHost: x", 400},
        // Codings the body length cannot be read from: the body would run
        // as the next request.
        {"POST /pair HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity", 400},
        {"POST /pair HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip", 400},
        {"POST /pair HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked", 400},
        {"POST /pair HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity", 400},
        {"POST /pair HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked", 400},
        {"POST /pair HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 5", 400},
        {"POST /pair HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: gzip", 400},
        {"POST /pair HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5", 400},
        {"POST /pair HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ,", 400},
        {"POST /pair HTTP/1.0\r\nTransfer-Encoding: chunked", 400},
        // Chunked last, other codings before: the framing is understood, a
        // coding is not.
        {"POST /pair HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked", 501},
        {"POST /pair HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked", 501},
        // Versions: 1.0 and 1.1 are served; another well-formed one is 505.
        {"GET /info HTTP/2.0\r\nHost: x", 505},
        {"GET /info HTTP/0.9\r\nHost: x", 505},
        {"GET /info HTTP/1.2\r\nHost: x", 505},
        {"GET /info HTTP/11\r\nHost: x", 400},
        {"GET /info FTP/1.1\r\nHost: x", 400},
        // The HTTP/2 preface where ALPN chose HTTP/1.1.
        {"PRI * HTTP/2.0\r\n\r\nSM", 400},
        // Past the header limit: in the request line, or in a field.
        {"GET /" + std::string(kHeaderLimit, 'a') + " HTTP/1.1\r\nHost: x", 414},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(kHeaderLimit, 'b'), 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head.substr(0, 120));
        const auto [status, reason] = answer_to(c.head + "\r\n\r\n");
        EXPECT_EQ(status, c.status) << reason;
        if (status != 0) {
            EXPECT_FALSE(reason.empty());
        }
    }
}

}  // namespace
}  // namespace lumidock
