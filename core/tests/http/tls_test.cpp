#include "http/tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "service/identity.h"

namespace lumidock {
namespace {

Identity make_identity(std::string_view name) {
    auto identity = generate_certificate(name);
    if (!identity) throw std::runtime_error(identity.error().text());
    return *identity;
}

TEST(TlsServerConfig, RequiresTls13AndAClientCertificateWithoutNamingIssuers) {
    const Identity identity = make_identity("PC");
    const auto config = tls_server_config(identity.cert_der, identity.key_der);
    ASSERT_TRUE(config.has_value()) << config.error();
    SSL_CTX* ctx = (*config)->native_handle();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    // The certificate request names no acceptable issuers.
    const STACK_OF(X509_NAME)* issuers = SSL_CTX_get_client_CA_list(ctx);
    EXPECT_TRUE(issuers == nullptr || sk_X509_NAME_num(issuers) == 0);
    // The served certificate is the identity's.
    X509* cert = SSL_CTX_get0_certificate(ctx);
    ASSERT_NE(cert, nullptr);
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    ASSERT_GT(len, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(der, der + len), identity.cert_der);
    OPENSSL_free(der);
}

TEST(TlsServerConfig, RefusesKeysAndCertificatesThatDoNotFit) {
    const Identity a = make_identity("A");
    const Identity b = make_identity("B");
    const std::vector<std::uint8_t> garbage = {0x30, 0x03, 0x02, 0x01, 0x05};
    struct Case {
        std::string name;
        std::span<const std::uint8_t> cert;
        std::span<const std::uint8_t> key;
    };
    const std::vector<Case> cases = {
        {"key of another certificate", a.cert_der, b.key_der},
        {"certificate not DER", garbage, a.key_der},
        {"key not PKCS#8", a.cert_der, garbage},
        {"empty key", a.cert_der, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = tls_server_config(c.cert, c.key);
        ASSERT_FALSE(config.has_value());
        EXPECT_FALSE(config.error().empty());
    }
    EXPECT_TRUE(tls_server_config(b.cert_der, b.key_der).has_value());
}

}  // namespace
}  // namespace lumidock
