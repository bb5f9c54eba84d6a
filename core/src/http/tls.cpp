#include "http/tls.h"

#include <array>
#include <cstdlib>
#include <string_view>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/text.h"

namespace lumidock {

namespace {

// Every message of OpenSSL's error queue, oldest first, joined by "; ". The
// queue is emptied.
std::string openssl_error_text(std::string_view fallback) {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        std::array<char, 256> buf{};
        ERR_error_string_n(code, buf.data(), buf.size());
        if (!text.empty()) text += "; ";
        text += buf.data();
    }
    return text.empty() ? std::string(fallback) : text;
}

// Any client certificate is accepted: there is no chain to check against,
// the phones' certificates are self-made. OpenSSL still verifies the
// handshake signature (CertificateVerify) with the presented certificate's
// key, so the peer must hold that key; the certificate's hash is its identity.
int accept_any_client_certificate(int /*preverify_ok*/, X509_STORE_CTX* /*store*/) { return 1; }

constexpr unsigned char kServerAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int select_alpn(SSL* /*ssl*/, const unsigned char** out, unsigned char* out_len, const unsigned char* client,
                unsigned int client_len, void* /*arg*/) {
    // Walks our list in preference order and picks the first protocol the
    // client offered too.
    unsigned char* selected = nullptr;
    const int rc = SSL_select_next_proto(&selected, out_len, kServerAlpn, sizeof kServerAlpn, client, client_len);
    if (rc != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::string sha256_fingerprint(std::span<const std::uint8_t> der) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
        // SHA-256 of bytes in memory cannot fail short of a broken library; a
        // wrong fingerprint would silently admit or refuse phones.
        std::abort();
    }
    return base64url_encode(std::span<const std::uint8_t>(digest, length));
}

std::expected<std::shared_ptr<asio::ssl::context>, std::string> tls_server_config(
    std::span<const std::uint8_t> cert_der, std::span<const std::uint8_t> pkcs8_key_der) {
    ERR_clear_error();
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* ctx = context->native_handle();

    if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        return std::unexpected(openssl_error_text("TLS 1.3 is not available"));
    }

    const unsigned char* p = cert_der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
    if (cert == nullptr) return std::unexpected(openssl_error_text("the certificate is not valid DER"));
    const int cert_ok = SSL_CTX_use_certificate(ctx, cert);
    X509_free(cert);
    if (cert_ok != 1) return std::unexpected(openssl_error_text("the certificate was refused"));

    p = pkcs8_key_der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8_key_der.size()));
    if (info == nullptr) return std::unexpected(openssl_error_text("the private key is not valid PKCS#8"));
    EVP_PKEY* key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (key == nullptr) return std::unexpected(openssl_error_text("the private key is not valid PKCS#8"));
    const int key_ok = SSL_CTX_use_PrivateKey(ctx, key);
    EVP_PKEY_free(key);
    if (key_ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        return std::unexpected(openssl_error_text("the private key does not fit the certificate"));
    }

    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_client_certificate);
    // Resumed sessions carry the peer certificate; without a session id
    // context OpenSSL refuses every resumption attempt once client
    // certificates are requested.
    static constexpr unsigned char kSessionContext[] = "lumidock";
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
    return context;
}

std::optional<std::vector<std::uint8_t>> peer_certificate_der(SSL* ssl) {
    // On the server side this is the leaf, the first certificate sent.
    X509* cert = SSL_get0_peer_certificate(ssl);
    if (cert == nullptr) return std::nullopt;
    const int len = i2d_X509(cert, nullptr);
    if (len <= 0) return std::nullopt;
    std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
    unsigned char* out = der.data();
    i2d_X509(cert, &out);
    return der;
}

std::string negotiated_alpn(SSL* ssl) {
    const unsigned char* data = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl, &data, &len);
    return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace lumidock
