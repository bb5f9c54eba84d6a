#include "service/identity.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "base/text.h"
#include "http/tls.h"
#include "platform/private_file.h"
#include "store/record_file.h"

namespace lumidock {
namespace {

namespace fs = std::filesystem;

template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
    void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter<T, Free>>;

using PkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = OpenSslPtr<X509, X509_free>;
using NamePtr = OpenSslPtr<X509_NAME, X509_NAME_free>;
using IntegerPtr = OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using BignumPtr = OpenSslPtr<BIGNUM, BN_free>;
using Pkcs8Ptr = OpenSslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using BioPtr = OpenSslPtr<BIO, BIO_free_all>;

void openssl_free_bytes(char* p) { OPENSSL_free(p); }
void openssl_free_data(unsigned char* p) { OPENSSL_free(p); }

// Drains OpenSSL's error queue of this thread into one text, so that a later
// call does not see stale entries.
std::string openssl_error_text(std::string_view step) {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    if (text.empty()) return std::string(step);
    return std::string(step) + ": " + text;
}

std::vector<std::uint8_t> to_der(X509* cert) {
    std::vector<std::uint8_t> der;
    const int length = i2d_X509(cert, nullptr);
    if (length <= 0) return der;
    der.resize(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    if (i2d_X509(cert, &out) != length) der.clear();
    return der;
}

std::vector<std::uint8_t> to_pkcs8_der(EVP_PKEY* key) {
    std::vector<std::uint8_t> der;
    const Pkcs8Ptr info(EVP_PKEY2PKCS8(key));
    if (!info) return der;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (length <= 0) return der;
    der.resize(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out) != length) der.clear();
    return der;
}

bool add_utf8_name_entry(X509_NAME* name, int nid, std::string_view value) {
    // Passing the string type itself (not an MBSTRING_* input form) keeps
    // OpenSSL from choosing PrintableString and from applying its length
    // limits to long server names.
    const std::string valid = to_valid_utf8(value);
    return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                      reinterpret_cast<const unsigned char*>(valid.data()),
                                      static_cast<int>(valid.size()), -1, 0) == 1;
}

// A positive 127-bit random serial, as RFC 5280 asks (at most 20 octets,
// unpredictable).
IntegerPtr random_serial() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return nullptr;
    bytes[0] &= 0x7F;
    bytes[0] |= 0x40;  // never zero, never shorter than 16 octets
    const BignumPtr number(BN_bin2bn(bytes, sizeof bytes, nullptr));
    if (!number) return nullptr;
    return IntegerPtr(BN_to_ASN1_INTEGER(number.get(), nullptr));
}

// Whether a regular file stands at `path`. A failure to look that is not
// its absence is returned: a certificate or key that can not be read now (a
// failing drive) is never replaced by a new pair, which would cost every
// phone its pairing. A file where a folder belongs counts as absent here,
// and the folder's creation says what is wrong.
IoResult<bool> names_regular_file(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        return std::unexpected(IoError::os(ec, path));
    return fs::is_regular_file(status);
}

IoResult<std::string> read_whole_file(const fs::path& path) {
    auto content = read_file_if_exists(path);
    if (!content) return std::unexpected(content.error());
    // Gone between the check and the read.
    if (!*content) return std::unexpected(IoError::os(std::make_error_code(std::errc::no_such_file_or_directory), path));
    return std::move(**content);
}

// The DER bytes of the first PEM block with exactly this label; blocks with
// other labels are skipped.
std::expected<std::vector<std::uint8_t>, std::string> first_pem_block(std::string_view content, std::string_view label) {
    ERR_clear_error();
    const BioPtr bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (!bio) return std::unexpected(openssl_error_text("could not read the file"));
    for (;;) {
        char* raw_name = nullptr;
        char* raw_header = nullptr;
        unsigned char* raw_data = nullptr;
        long length = 0;
        const int ok = PEM_read_bio(bio.get(), &raw_name, &raw_header, &raw_data, &length);
        const std::unique_ptr<char, decltype(&openssl_free_bytes)> name(raw_name, openssl_free_bytes);
        const std::unique_ptr<char, decltype(&openssl_free_bytes)> header(raw_header, openssl_free_bytes);
        const std::unique_ptr<unsigned char, decltype(&openssl_free_data)> data(raw_data, openssl_free_data);
        if (ok != 1) {
            const unsigned long code = ERR_peek_last_error();
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                return std::unexpected("no \"" + std::string(label) + "\" block found");
            }
            return std::unexpected(openssl_error_text("malformed PEM block"));
        }
        if (std::string_view(name.get()) == label) {
            return std::vector<std::uint8_t>(data.get(), data.get() + length);
        }
    }
}

IdentityResult<Identity> load_identity(const fs::path& cert_path, const fs::path& key_path) {
    auto cert_text = read_whole_file(cert_path);
    if (!cert_text) return std::unexpected(IdentityError::io(cert_path, cert_text.error()));
    auto key_text = read_whole_file(key_path);
    if (!key_text) return std::unexpected(IdentityError::io(key_path, key_text.error()));

    auto cert_der = first_pem_block(*cert_text, "CERTIFICATE");
    if (!cert_der) return std::unexpected(IdentityError::pem(cert_der.error()));
    // Only PKCS#8: the TLS layer is handed the key as PrivateKeyInfo.
    auto key_der = first_pem_block(*key_text, "PRIVATE KEY");
    if (!key_der) return std::unexpected(IdentityError::pem(key_der.error()));
    return cert_fingerprint(std::move(*cert_der), std::move(*key_der));
}

}  // namespace

IdentityError IdentityError::generate(std::string message) { return {Kind::Generate, std::move(message), {}}; }

IdentityError IdentityError::io(std::filesystem::path path, IoError source) {
    return {Kind::Io, source.text(), std::move(path)};
}

IdentityError IdentityError::pem(std::string message) { return {Kind::Pem, std::move(message), {}}; }

std::string IdentityError::text() const {
    switch (kind_) {
    case Kind::Generate: return "certificate generation failed: " + message_;
    case Kind::Io: return "io error at " + path_.string() + ": " + message_;
    case Kind::Pem: return "stored certificate is not valid PEM: " + message_;
    }
    return message_;
}

Identity cert_fingerprint(std::vector<std::uint8_t> cert_der, std::vector<std::uint8_t> key_der) {
    Identity identity;
    identity.fingerprint = sha256_fingerprint(cert_der);
    identity.cert_der = std::move(cert_der);
    identity.key_der = std::move(key_der);
    return identity;
}

std::string pem_encode(std::string_view label, std::span<const std::uint8_t> der) {
    const std::string body = base64_encode(der);
    std::string out;
    out.reserve(body.size() + body.size() / 64 + 2 * label.size() + 40);
    out += "-----BEGIN ";
    out += label;
    out += "-----\n";
    for (std::size_t at = 0; at < body.size(); at += 64) {
        out.append(body, at, 64);
        out += '\n';
    }
    out += "-----END ";
    out += label;
    out += "-----\n";
    return out;
}

IdentityResult<Identity> generate_certificate(std::string_view server_name, const platform::Clock& clock) {
    ERR_clear_error();
    const PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return std::unexpected(IdentityError::generate(openssl_error_text("key generation")));

    const X509Ptr cert(X509_new());
    if (!cert) return std::unexpected(IdentityError::generate(openssl_error_text("certificate allocation")));
    const IntegerPtr serial = random_serial();
    const NamePtr subject(X509_NAME_new());
    if (!serial || !subject || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        X509_set_serialNumber(cert.get(), serial.get()) != 1 ||
        !add_utf8_name_entry(subject.get(), NID_commonName, server_name) ||
        !add_utf8_name_entry(subject.get(), NID_organizationName, kCertificateOrganization) ||
        X509_set_subject_name(cert.get(), subject.get()) != 1 || X509_set_issuer_name(cert.get(), subject.get()) != 1) {
        return std::unexpected(IdentityError::generate(openssl_error_text("certificate fields")));
    }

    const auto now = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::seconds>(clock.now()));
    constexpr std::time_t day = 86'400;
    if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - day) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + 3650 * day) == nullptr) {
        return std::unexpected(IdentityError::generate(openssl_error_text("validity")));
    }
    if (X509_set_pubkey(cert.get(), key.get()) != 1 || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        return std::unexpected(IdentityError::generate(openssl_error_text("signing")));
    }

    auto cert_der = to_der(cert.get());
    auto key_der = to_pkcs8_der(key.get());
    if (cert_der.empty() || key_der.empty()) {
        return std::unexpected(IdentityError::generate(openssl_error_text("encoding")));
    }
    return cert_fingerprint(std::move(cert_der), std::move(key_der));
}

IdentityResult<Identity> load_or_create_identity(const std::filesystem::path& dir, std::string_view server_name,
                                                 const platform::Clock& clock) {
    const fs::path cert_path = dir / kCertFileName;
    const fs::path key_path = dir / kKeyFileName;
    const auto cert_there = names_regular_file(cert_path);
    if (!cert_there) return std::unexpected(IdentityError::io(cert_path, cert_there.error()));
    const auto key_there = names_regular_file(key_path);
    if (!key_there) return std::unexpected(IdentityError::io(key_path, key_there.error()));
    if (*cert_there && *key_there) return load_identity(cert_path, key_path);

    if (auto created = create_private_folder(dir); !created) {
        return std::unexpected(IdentityError::io(dir, created.error()));
    }

    auto identity = generate_certificate(server_name, clock);
    if (!identity) return identity;

    // "key.pem" is written last and only after an old one is gone, so that an
    // interruption anywhere leaves the key missing (and the next start makes
    // a new pair) rather than a key beside a certificate it does not belong to.
    std::error_code ec;
    const auto key_status = fs::symlink_status(key_path, ec);
    if (fs::is_regular_file(key_status) || fs::is_symlink(key_status)) {
        fs::remove(key_path, ec);
        if (ec) return std::unexpected(IdentityError::io(key_path, IoError::os(ec, key_path)));
    }
    if (auto written = write_atomic(cert_path, pem_encode("CERTIFICATE", identity->cert_der)); !written) {
        return std::unexpected(IdentityError::io(cert_path, written.error()));
    }
    // write_atomic fills the existing "key.pem.tmp" in place; creating it
    // owner-only beforehand keeps the key private from its first byte on.
    fs::path key_temporary = key_path;
    key_temporary += ".tmp";
    if (auto created = platform::create_private_file(key_temporary); !created) {
        return std::unexpected(IdentityError::io(key_path, created.error()));
    }
    if (auto written = write_atomic(key_path, pem_encode("PRIVATE KEY", identity->key_der)); !written) {
        return std::unexpected(IdentityError::io(key_path, written.error()));
    }
    return identity;
}

}  // namespace lumidock
