#include "http/tls_stream.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>

namespace lumidock {

namespace {

// One `recv` fills this much when that many bytes have arrived: about eight
// full records. OpenSSL gives the buffer back whenever it runs empty
// (SSL_MODE_RELEASE_BUFFERS), so idle connections do not hold it.
constexpr std::size_t kReadAheadBytes = 128 * 1024;

constexpr int kMaxChunk = std::numeric_limits<int>::max();

using tls_detail::SocketTransport;

SocketTransport& transport_of(BIO* bio) { return *static_cast<SocketTransport*>(BIO_get_data(bio)); }

// The BIO reads and writes the socket's current descriptor, so once the
// socket is closed (by the watchdog, say) OpenSSL gets EBADF instead of
// touching whatever later reuses the number. `send` with MSG_NOSIGNAL: a
// peer gone away must not raise SIGPIPE in the whole process.
int bio_read(BIO* bio, char* out, int length) {
    auto& t = transport_of(bio);
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    for (;;) {
        const ssize_t got = ::recv(t.socket->native_handle(), out, static_cast<std::size_t>(length), 0);
        if (got > 0) return static_cast<int>(got);
        if (got == 0) {
            t.eof = true;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_read(bio);
            return -1;
        }
        t.error = errno;
        return -1;
    }
}

int bio_write(BIO* bio, const char* in, int length) {
    auto& t = transport_of(bio);
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    for (;;) {
        const ssize_t put = ::send(t.socket->native_handle(), in, static_cast<std::size_t>(length), MSG_NOSIGNAL);
        if (put >= 0) return static_cast<int>(put);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_write(bio);
            return -1;
        }
        t.error = errno;
        return -1;
    }
}

long bio_ctrl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;  // nothing is held back
    case BIO_CTRL_EOF:
        // OpenSSL tells a connection closed without close_notify from other
        // failures by this.
        return transport_of(bio).eof ? 1 : 0;
    default:
        return 0;
    }
}

BIO_METHOD* socket_bio_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lumidock socket");
        if (m == nullptr) return m;
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_ctrl(m, bio_ctrl);
        return m;
    }();
    return method;
}

boost::system::error_code ssl_error(unsigned long code) {
    return {static_cast<int>(code), asio::error::get_ssl_category()};
}

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context) : socket_(std::move(socket)) {
    transport_.socket = &socket_;
    ERR_clear_error();
    BIO_METHOD* method = socket_bio_method();
    ssl_ = method == nullptr ? nullptr : SSL_new(context.native_handle());
    BIO* bio = ssl_ == nullptr ? nullptr : BIO_new(method);
    if (bio == nullptr) {
        const auto ec = ssl_error(ERR_get_error());
        if (ssl_ != nullptr) SSL_free(ssl_);
        throw boost::system::system_error(ec, "TLS connection state");
    }
    BIO_set_data(bio, &transport_);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_default_read_buffer_len(ssl_, kReadAheadBytes);
    // OpenSSL calls recv and send itself and must get EAGAIN, not block.
    boost::system::error_code ignored;
    socket_.native_non_blocking(true, ignored);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

bool TlsStream::has_buffered() const { return SSL_pending(ssl_) > 0; }

bool TlsStream::more_arrived() const {
    if (has_buffered()) return true;
    boost::system::error_code ec;
    return socket_.available(ec) > 0 && !ec;
}

TlsStream::Step TlsStream::settle(int ssl_result) {
    const int code = SSL_get_error(ssl_, ssl_result);
    const unsigned long queued = ERR_get_error();
    ERR_clear_error();
    switch (code) {
    case SSL_ERROR_WANT_READ:
        return Step{Want::Read, {}, 0};
    case SSL_ERROR_WANT_WRITE:
        return Step{Want::Write, {}, 0};
    case SSL_ERROR_ZERO_RETURN:
        return Step{Want::Nothing, asio::error::eof, 0};
    default:
        break;
    }
    if (transport_.eof) return Step{Want::Nothing, asio::ssl::error::stream_truncated, 0};
    if (code == SSL_ERROR_SYSCALL) {
        if (transport_.error != 0) return Step{Want::Nothing, {transport_.error, boost::system::system_category()}, 0};
        if (queued != 0) return Step{Want::Nothing, ssl_error(queued), 0};
        return Step{Want::Nothing, asio::ssl::error::unspecified_system_error, 0};
    }
    if (code == SSL_ERROR_SSL && queued != 0) return Step{Want::Nothing, ssl_error(queued), 0};
    return Step{Want::Nothing, asio::ssl::error::unexpected_result, 0};
}

bool TlsStream::ready_for_call() {
    ERR_clear_error();
    transport_.error = 0;
    return socket_.is_open();
}

TlsStream::Step TlsStream::closed(std::size_t bytes) { return Step{Want::Nothing, asio::error::bad_descriptor, bytes}; }

TlsStream::Step TlsStream::handshake_step() {
    if (!ready_for_call()) return closed(0);
    const int rc = SSL_do_handshake(ssl_);
    if (rc == 1) return Step{};
    return settle(rc);
}

TlsStream::Step TlsStream::shutdown_step() {
    if (!ready_for_call()) return closed(0);
    // The first call sends close_notify and returns 0 until the peer's has
    // come; the second waits for it.
    int rc = SSL_shutdown(ssl_);
    if (rc == 0) rc = SSL_shutdown(ssl_);
    if (rc == 1) return Step{};
    return settle(rc);
}

template <typename Call>
TlsStream::Step TlsStream::transfer(std::size_t size, Call call) {
    std::size_t done = 0;
    while (done < size) {
        if (!ready_for_call()) return closed(done);
        std::size_t n = 0;
        const int rc = call(done, std::min<std::size_t>(size - done, kMaxChunk), &n);
        if (rc == 1) {
            done += n;
            continue;
        }
        Step step = settle(rc);
        step.bytes = done;
        return step;
    }
    return Step{Want::Nothing, {}, done};
}

TlsStream::Step TlsStream::read_step(asio::mutable_buffer data) {
    auto* out = static_cast<char*>(data.data());
    return transfer(data.size(), [this, out](std::size_t at, std::size_t length, std::size_t* got) {
        return SSL_read_ex(ssl_, out + at, length, got);
    });
}

TlsStream::Step TlsStream::write_step(asio::const_buffer data) {
    const auto* in = static_cast<const char*>(data.data());
    // With partial writes on, each call hands over one record at most.
    return transfer(data.size(), [this, in](std::size_t at, std::size_t length, std::size_t* put) {
        return SSL_write_ex(ssl_, in + at, length, put);
    });
}

}  // namespace lumidock
