#include "http/tls_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "http/tls.h"
#include "service/identity.h"

namespace lumidock {
namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Identity& identity(bool server) {
    static const Identity server_identity = *generate_certificate("PC");
    static const Identity client_identity = *generate_certificate("phone");
    return server ? server_identity : client_identity;
}

// A plain blocking OpenSSL client with a certificate, as a phone has one.
SSL_CTX* client_context() {
    static SSL_CTX* const ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        const auto& id = identity(false);
        const unsigned char* p = id.cert_der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(id.cert_der.size()));
        p = id.key_der.data();
        EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(id.key_der.size()));
        SSL_CTX_use_certificate(c, cert);
        SSL_CTX_use_PrivateKey(c, key);
        X509_free(cert);
        EVP_PKEY_free(key);
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        return c;
    }();
    return ctx;
}

// One loopback connection: our stream on the server side, on a strand as a
// connection has it, and a blocking OpenSSL client on the other.
class TlsStreamTest : public ::testing::Test {
protected:
    TlsStreamTest() : strand_(asio::make_strand(io_)), server_context_(*tls_server_config(identity(true).cert_der,
                                                                                           identity(true).key_der)) {}

    ~TlsStreamTest() override { drop_client(); }

    // A new connection, TCP only.
    void connect() {
        drop_client();
        tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket client(io_);
        client.connect(acceptor.local_endpoint());
        tcp::socket server(strand_);
        acceptor.accept(server);
        server_ = std::make_unique<TlsStream>(std::move(server), *server_context_);
        client_fd_ = client.release();
        client_ = SSL_new(client_context());
        SSL_set_fd(client_, client_fd_);
    }

    // A new connection with the TLS handshake done on both sides.
    void connect_tls() {
        connect();
        std::optional<error_code> server_result;
        server_->async_handshake(asio::ssl::stream_base::server, [&](const error_code& ec) { server_result = ec; });
        bool client_ok = false;
        std::thread client([&] { client_ok = SSL_connect(client_) == 1; });
        const bool ended = run_until([&] { return server_result.has_value(); });
        client.join();
        ASSERT_TRUE(ended);
        ASSERT_FALSE(*server_result) << server_result->message();
        ASSERT_TRUE(client_ok);
    }

    void drop_client() {
        if (client_ != nullptr) SSL_free(client_);
        if (client_fd_ >= 0) ::close(client_fd_);
        client_ = nullptr;
        client_fd_ = -1;
    }

    // Runs the loop until `done`, for at most 30 seconds.
    bool run_until(const std::function<bool()>& done) {
        const auto until = Clock::now() + 30s;
        io_.restart();
        while (!done()) {
            if (Clock::now() > until) return false;
            io_.run_for(10ms);
        }
        return true;
    }

    // Runs what is ready now, so that the operations started are waiting
    // for the socket.
    void run_ready() {
        io_.restart();
        io_.poll();
    }

    // Waits until the kernel holds `bytes` for the server to read.
    bool arrived(std::size_t bytes) {
        const auto until = Clock::now() + 30s;
        error_code ec;
        while (server_->next_layer().available(ec) < bytes) {
            if (ec || Clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    void client_write(std::string_view text) {
        ASSERT_EQ(SSL_write(client_, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
    }

    // Everything the server reads until its read fails, and the failure.
    std::pair<std::string, error_code> server_read_to_end() {
        std::string got;
        std::optional<error_code> end;
        std::array<char, 4096> buffer{};
        std::function<void()> next = [&] {
            server_->async_read_some(asio::buffer(buffer), [&](const error_code& ec, std::size_t n) {
                got.append(buffer.data(), n);
                if (ec) {
                    end = ec;
                } else {
                    next();
                }
            });
        };
        next();
        EXPECT_TRUE(run_until([&] { return end.has_value(); }));
        return {got, end.value_or(error_code())};
    }

    asio::io_context io_;
    asio::strand<asio::io_context::executor_type> strand_;
    std::shared_ptr<asio::ssl::context> server_context_;
    std::unique_ptr<TlsStream> server_;
    SSL* client_ = nullptr;
    int client_fd_ = -1;
};

// Callers tell a finished upload from a broken one by these two codes.
TEST_F(TlsStreamTest, CloseNotifyEndsWithEofAndABareCloseWithTruncation) {
    for (const bool close_notify : {true, false}) {
        SCOPED_TRACE(close_notify ? "close_notify" : "bare close");
        connect_tls();
        client_write("last words");
        if (close_notify) SSL_shutdown(client_);
        ::shutdown(client_fd_, SHUT_WR);
        const auto [got, ec] = server_read_to_end();
        EXPECT_EQ(got, "last words");
        EXPECT_EQ(ec, close_notify ? error_code(asio::error::eof) : error_code(asio::ssl::error::stream_truncated))
            << ec.message();
    }
}

// The point of the stream: records that have arrived come in one read, not
// one read each. The result is still posted, not delivered from inside the
// initiating call.
TEST_F(TlsStreamTest, OneReadReturnsEveryRecordThatHasArrived) {
    connect_tls();
    constexpr std::size_t kRecords = 64;
    constexpr std::size_t kRecordBytes = 1024;
    std::string sent;
    for (std::size_t i = 0; i < kRecords; ++i) {
        const std::string record(kRecordBytes, static_cast<char>('a' + i % 26));
        client_write(record);
        sent += record;
    }
    // TLS 1.3 adds 22 bytes to each record.
    ASSERT_TRUE(arrived(kRecords * (kRecordBytes + 22)));

    struct Case {
        std::size_t buffer;
        std::size_t expect;
        bool buffered_after;  // part of a decrypted record is left
    };
    // A small buffer takes what fits; the rest then comes without waiting.
    std::size_t offset = 0;
    for (const Case c : {Case{10000, 10000, true}, Case{128 * 1024, sent.size() - 10000, false}}) {
        std::vector<char> buffer(c.buffer);
        std::optional<std::size_t> got;
        bool initiated = false;
        bool completed_inside = false;
        server_->async_read_some(asio::buffer(buffer), [&](const error_code& ec, std::size_t n) {
            EXPECT_FALSE(ec) << ec.message();
            completed_inside = !initiated;
            got = n;
        });
        initiated = true;
        ASSERT_TRUE(run_until([&] { return got.has_value(); }));
        EXPECT_FALSE(completed_inside);
        ASSERT_EQ(*got, c.expect);
        EXPECT_EQ(std::string(buffer.data(), *got), sent.substr(offset, *got));
        offset += *got;
        EXPECT_EQ(server_->has_buffered(), c.buffered_after);
    }
}

// HTTP/2 reads while it writes: a write waiting for the peer to read must
// not hold up a read, nor the other way round.
TEST_F(TlsStreamTest, AReadAndAWriteWaitTogether) {
    connect_tls();
    // More than loopback's socket buffers hold, so the write has to wait.
    std::vector<char> out(32 * 1024 * 1024);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 7 / 5);
    std::array<char, 64> in{};
    std::optional<std::size_t> read_bytes;
    std::optional<error_code> write_error;
    server_->async_read_some(asio::buffer(in), [&](const error_code& ec, std::size_t n) {
        EXPECT_FALSE(ec) << ec.message();
        read_bytes = n;
    });
    asio::async_write(*server_, asio::buffer(out), [&](const error_code& ec, std::size_t) { write_error = ec; });
    run_ready();
    ASSERT_FALSE(read_bytes.has_value());
    ASSERT_FALSE(write_error.has_value());

    std::vector<char> received;
    std::thread client([&] {
        if (SSL_write(client_, "ping", 4) != 4) return;
        std::vector<char> chunk(64 * 1024);
        while (received.size() < out.size()) {
            const int n = SSL_read(client_, chunk.data(), static_cast<int>(chunk.size()));
            if (n <= 0) return;
            received.insert(received.end(), chunk.data(), chunk.data() + n);
        }
    });
    const bool ended = run_until([&] { return read_bytes.has_value() && write_error.has_value(); });
    if (!ended) ::shutdown(client_fd_, SHUT_RDWR);
    client.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(std::string(in.data(), *read_bytes), "ping");
    EXPECT_FALSE(*write_error) << write_error->message();
    EXPECT_TRUE(received == out);
}

// TLS 1.3 messages after the handshake: the client renews its keys and asks
// for ours to be renewed too; both directions must go on.
TEST_F(TlsStreamTest, AKeyUpdateFromThePeerIsFollowed) {
    connect_tls();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(SSL_key_update(client_, SSL_KEY_UPDATE_REQUESTED), 1);
        client_write("question");
        std::array<char, 64> in{};
        std::optional<std::size_t> got;
        server_->async_read_some(asio::buffer(in), [&](const error_code& ec, std::size_t n) {
            EXPECT_FALSE(ec) << ec.message();
            got = n;
        });
        ASSERT_TRUE(run_until([&] { return got.has_value(); }));
        EXPECT_EQ(std::string(in.data(), *got), "question");

        std::optional<error_code> written;
        asio::async_write(*server_, asio::buffer(std::string_view("answer")),
                          [&](const error_code& ec, std::size_t) { written = ec; });
        ASSERT_TRUE(run_until([&] { return written.has_value(); }));
        ASSERT_FALSE(*written) << written->message();
        std::array<char, 64> answer{};
        const int n = SSL_read(client_, answer.data(), static_cast<int>(answer.size()));
        ASSERT_GT(n, 0) << ERR_reason_error_string(ERR_peek_error());
        EXPECT_EQ(std::string(answer.data(), static_cast<std::size_t>(n)), "answer");
    }
}

// The watchdog, eviction and the shutdown end a connection by cancelling or
// closing its socket; whatever the stream waits for must end then.
TEST_F(TlsStreamTest, CancelOrCloseEndsWhatTheStreamWaitsFor) {
    enum class Op { Handshake, Read, Write, Shutdown };
    struct Case {
        const char* name;
        Op op;
        bool close;
    };
    const Case cases[] = {
        {"handshake, socket closed", Op::Handshake, true},
        {"read, socket cancelled", Op::Read, false},
        {"read, socket closed", Op::Read, true},
        {"write, socket cancelled", Op::Write, false},
        {"shutdown, socket cancelled", Op::Shutdown, false},
    };
    std::vector<char> big(32 * 1024 * 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.op == Op::Handshake) {
            connect();
        } else {
            connect_tls();
        }
        std::optional<error_code> result;
        std::array<char, 64> in{};
        switch (c.op) {
        case Op::Handshake:
            server_->async_handshake(asio::ssl::stream_base::server, [&](const error_code& ec) { result = ec; });
            break;
        case Op::Read:
            server_->async_read_some(asio::buffer(in), [&](const error_code& ec, std::size_t) { result = ec; });
            break;
        case Op::Write:
            asio::async_write(*server_, asio::buffer(big), [&](const error_code& ec, std::size_t) { result = ec; });
            break;
        case Op::Shutdown:
            server_->async_shutdown([&](const error_code& ec) { result = ec; });
            break;
        }
        run_ready();
        ASSERT_FALSE(result.has_value()) << result->message();
        error_code ignored;
        if (c.close) {
            server_->next_layer().close(ignored);
        } else {
            server_->next_layer().cancel(ignored);
        }
        ASSERT_TRUE(run_until([&] { return result.has_value(); }));
        EXPECT_EQ(*result, asio::error::operation_aborted) << result->message();

        if (c.close) {
            // Later calls fail at once, without touching a descriptor that
            // may meanwhile belong to another connection.
            std::optional<error_code> again;
            server_->async_read_some(asio::buffer(in), [&](const error_code& ec, std::size_t) { again = ec; });
            EXPECT_FALSE(again.has_value());
            ASSERT_TRUE(run_until([&] { return again.has_value(); }));
            EXPECT_EQ(*again, asio::error::bad_descriptor) << again->message();
        }
    }
}

}  // namespace
}  // namespace lumidock
