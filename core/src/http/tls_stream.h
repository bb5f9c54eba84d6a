#pragma once

// TLS over one TCP socket, with OpenSSL reading and writing the socket
// itself. An upload is thousands of 16 KiB records; Asio's own TLS stream
// hands OpenSSL one record per socket read and completes one asynchronous
// operation per record. Here OpenSSL reads ahead into a large buffer, so one
// `recv` brings many records, and one read operation returns as many as the
// caller's buffer holds.
//
// The interface is the subset of `asio::ssl::stream` the connections and
// Beast use. All operations of one stream run on the socket's executor (a
// strand); one read and one write may be outstanding at the same time.

#include <cstddef>
#include <cstdint>
#include <limits>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

namespace lumidock {

namespace asio = boost::asio;

namespace tls_detail {

// What the stream's socket BIO shares with it.
struct SocketTransport {
    asio::ip::tcp::socket* socket = nullptr;
    bool eof = false;  // the peer closed its side
    int error = 0;     // errno of the last failed socket call
};

}  // namespace tls_detail

class TlsStream {
public:
    using next_layer_type = asio::ip::tcp::socket;
    using lowest_layer_type = next_layer_type::lowest_layer_type;
    using executor_type = next_layer_type::executor_type;
    using native_handle_type = SSL*;

    // Takes over the connected socket. Throws when OpenSSL cannot create the
    // connection's state.
    TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    next_layer_type& next_layer() noexcept { return socket_; }
    lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
    SSL* native_handle() noexcept { return ssl_; }

    // Whether decrypted bytes are waiting, so that a read returns without
    // the socket. Records read ahead but not yet decrypted do not count: the
    // last of them may be incomplete, and reads drain the rest anyway unless
    // the caller's buffer is full.
    bool has_buffered() const;
    // Whether a read would return bytes without waiting: decrypted ones
    // held here, or ones in the socket.
    bool more_arrived() const;

    // Completion: void(error_code). Only the server side is supported.
    template <typename Token>
    auto async_handshake(asio::ssl::stream_base::handshake_type type, Token&& token);

    // Completion: void(error_code, std::size_t). Fills the buffers with every
    // byte that is there without waiting; waits only when there is none.
    // A clean close_notify ends with asio::error::eof, a connection closed
    // without one with asio::ssl::error::stream_truncated.
    template <typename MutableBufferSequence, typename Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token);

    // Completion: void(error_code, std::size_t). Writes as much as the socket
    // takes without waiting; waits only when it takes nothing.
    template <typename ConstBufferSequence, typename Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token);

    // Completion: void(error_code). Sends close_notify and waits for the
    // peer's. Application data still arriving ends it with an error (as
    // OpenSSL reports it); a closed connection with stream_truncated.
    template <typename Token>
    auto async_shutdown(Token&& token);

private:
    enum class Want { Nothing, Read, Write };

    // The outcome of one attempt: either done (with an error or with bytes)
    // or waiting for the socket.
    struct Step {
        Want want = Want::Nothing;
        boost::system::error_code ec;
        std::size_t bytes = 0;
    };

    // Small pieces of a write (Beast hands over a header as many fields) are
    // gathered into one record up to this size.
    static constexpr std::size_t kGatherBytes = 16 * 1024;

    Step handshake_step();
    Step shutdown_step();
    // Decrypts into `data` until it is full, or until OpenSSL has nothing
    // more without waiting (`want` set) or fails (`ec` set).
    Step read_step(asio::mutable_buffer data);
    Step write_step(asio::const_buffer data);
    // Calls `call(offset, length, &done)` (one SSL_read_ex or SSL_write_ex)
    // until `size` bytes are through, OpenSSL waits for the socket, or it
    // fails.
    template <typename Call>
    Step transfer(std::size_t size, Call call);
    Step settle(int ssl_result);
    // Clears what an earlier call left behind; false once the socket is
    // closed (by the watchdog, say), and `closed` is the outcome.
    bool ready_for_call();
    static Step closed(std::size_t bytes);

    template <typename MutableBufferSequence>
    Step read_all(const MutableBufferSequence& buffers);
    template <typename ConstBufferSequence>
    Step write_all(const ConstBufferSequence& buffers);

    template <typename Attempt, bool WithBytes>
    struct Operation;

    asio::ip::tcp::socket socket_;
    SSL* ssl_ = nullptr;
    tls_detail::SocketTransport transport_;
    // An error that ended a read which still returned bytes; the next read
    // reports it.
    boost::system::error_code read_error_;
};

// One TLS operation: tries at once, waits for the socket whenever OpenSSL
// asks for it, and tries again. A result reached without waiting is posted,
// never delivered from inside the initiating call.
template <typename Attempt, bool WithBytes>
struct TlsStream::Operation {
    TlsStream& stream;
    Attempt attempt;
    enum class Phase { Start, Waiting, Posted } phase = Phase::Start;
    Step result{};

    template <typename Self>
    void operator()(Self& self, boost::system::error_code wait_error = {}) {
        if (phase == Phase::Posted) return finish(self);
        if (phase == Phase::Waiting && wait_error) {
            result = Step{Want::Nothing, wait_error, 0};
            return finish(self);
        }
        result = attempt();
        if (result.want != Want::Nothing) {
            phase = Phase::Waiting;
            stream.socket_.async_wait(result.want == Want::Read ? asio::socket_base::wait_read
                                                                : asio::socket_base::wait_write,
                                      std::move(self));
            return;
        }
        if (phase == Phase::Start) {
            phase = Phase::Posted;
            asio::post(stream.socket_.get_executor(), std::move(self));
            return;
        }
        finish(self);
    }

    template <typename Self>
    void finish(Self& self) {
        if constexpr (WithBytes) {
            self.complete(result.ec, result.bytes);
        } else {
            self.complete(result.ec);
        }
    }
};

template <typename MutableBufferSequence>
TlsStream::Step TlsStream::read_all(const MutableBufferSequence& buffers) {
    if (read_error_) return Step{Want::Nothing, read_error_, 0};
    std::size_t filled = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        const asio::mutable_buffer piece(*it);
        if (piece.size() == 0) continue;
        const Step step = read_step(piece);
        filled += step.bytes;
        if (step.ec) {
            read_error_ = step.ec;
            if (filled > 0) break;
            return step;
        }
        if (step.want != Want::Nothing) {
            if (filled > 0) break;
            return step;
        }
    }
    return Step{Want::Nothing, {}, filled};
}

template <typename ConstBufferSequence>
TlsStream::Step TlsStream::write_all(const ConstBufferSequence& buffers) {
    boost::beast::buffers_suffix<ConstBufferSequence> rest(buffers);
    std::size_t written = 0;
    Step step;
    for (;;) {
        auto it = rest.begin();
        while (it != rest.end() && asio::const_buffer(*it).size() == 0) ++it;
        if (it == rest.end()) break;
        const asio::const_buffer first(*it);
        if (first.size() < kGatherBytes && asio::buffer_size(rest) > first.size()) {
            // A copy on the stack is enough: OpenSSL has encrypted the record
            // before the call returns, and a retry only has to offer the same
            // bytes again, which the next call gathers the same way.
            unsigned char gathered[kGatherBytes];
            const std::size_t n = asio::buffer_copy(asio::buffer(gathered), rest);
            step = write_step(asio::const_buffer(gathered, n));
        } else {
            step = write_step(first);
        }
        written += step.bytes;
        rest.consume(step.bytes);
        if (step.want != Want::Nothing || step.ec || step.bytes == 0) break;
    }
    if (written > 0) return Step{Want::Nothing, {}, written};
    return step;
}

template <typename Token>
auto TlsStream::async_handshake(asio::ssl::stream_base::handshake_type type, Token&& token) {
    if (type == asio::ssl::stream_base::server) SSL_set_accept_state(ssl_);
    else SSL_set_connect_state(ssl_);
    auto attempt = [this] { return handshake_step(); };
    return asio::async_compose<Token, void(boost::system::error_code)>(
        Operation<decltype(attempt), false>{*this, attempt}, token, socket_);
}

template <typename MutableBufferSequence, typename Token>
auto TlsStream::async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    auto attempt = [this, buffers] { return read_all(buffers); };
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Operation<decltype(attempt), true>{*this, attempt}, token, socket_);
}

template <typename ConstBufferSequence, typename Token>
auto TlsStream::async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    auto attempt = [this, buffers] { return write_all(buffers); };
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Operation<decltype(attempt), true>{*this, attempt}, token, socket_);
}

template <typename Token>
auto TlsStream::async_shutdown(Token&& token) {
    auto attempt = [this] { return shutdown_step(); };
    return asio::async_compose<Token, void(boost::system::error_code)>(
        Operation<decltype(attempt), false>{*this, attempt}, token, socket_);
}

}  // namespace lumidock
