#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace lumidock {

namespace asio = boost::asio;

// The server's TLS configuration: TLS 1.3 only; a client certificate is
// required and any certificate is accepted without a chain, date or name
// check (the handshake signature still proves the peer holds its key); the
// certificate request names no acceptable issuers; ALPN "h2", then
// "http/1.1". The failure is OpenSSL's error text.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> tls_server_config(
    std::span<const std::uint8_t> cert_der, std::span<const std::uint8_t> pkcs8_key_der);

// SHA-256 of the bytes as unpadded base64url: always 43 characters. The one
// rule for the server's fingerprint and for every client certificate's.
std::string sha256_fingerprint(std::span<const std::uint8_t> der);

// The DER bytes of the first certificate the peer presented, if any.
std::optional<std::vector<std::uint8_t>> peer_certificate_der(SSL* ssl);

// The protocol ALPN settled on ("h2", "http/1.1"), empty when none.
std::string negotiated_alpn(SSL* ssl);

}  // namespace lumidock
