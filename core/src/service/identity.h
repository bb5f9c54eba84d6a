#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "platform/clock.h"

namespace lumidock {

// The server's TLS identity: a self-signed ECDSA P-256 certificate and its
// key, made once and kept in the data directory so that the fingerprint that
// paired phones pin survives restarts and renames.
struct Identity {
    std::vector<std::uint8_t> cert_der;
    std::vector<std::uint8_t> key_der;  // PKCS#8 PrivateKeyInfo
    std::string fingerprint;            // sha256_fingerprint(cert_der)
};

class IdentityError {
public:
    enum class Kind { Generate, Io, Pem };

    // The certificate generator's (OpenSSL's) message.
    static IdentityError generate(std::string message);
    static IdentityError io(std::filesystem::path path, IoError source);
    // The PEM reader's message.
    static IdentityError pem(std::string message);

    Kind kind() const { return kind_; }
    // The file or folder of an Io error; empty otherwise.
    const std::filesystem::path& path() const { return path_; }
    // "certificate generation failed: ...", "io error at {path}: {source}",
    // "stored certificate is not valid PEM: ...".
    std::string text() const;

private:
    IdentityError(Kind kind, std::string message, std::filesystem::path path)
        : kind_(kind), message_(std::move(message)), path_(std::move(path)) {}

    Kind kind_;
    std::string message_;  // generator/reader message, or the I/O error's text
    std::filesystem::path path_;
};

template <typename T>
using IdentityResult = std::expected<T, IdentityError>;

inline constexpr std::string_view kCertFileName = "cert.pem";
inline constexpr std::string_view kKeyFileName = "key.pem";
inline constexpr std::string_view kCertificateOrganization = "Mervanto";

// Loads "cert.pem" and "key.pem" from `dir`; when either is missing, makes a
// new identity and writes both (the key readable by its owner only).
IdentityResult<Identity> load_or_create_identity(const std::filesystem::path& dir, std::string_view server_name,
                                                 const platform::Clock& clock = platform::system_clock());

// A fresh key pair and self-signed certificate: subject CN = server name,
// O = "Mervanto" (both UTF8String), valid from one day before now until 3650
// days after now.
IdentityResult<Identity> generate_certificate(std::string_view server_name,
                                              const platform::Clock& clock = platform::system_clock());

// "-----BEGIN {label}-----", base64 in 64-character lines, "-----END {label}-----",
// every line ending in a line feed.
std::string pem_encode(std::string_view label, std::span<const std::uint8_t> der);

Identity cert_fingerprint(std::vector<std::uint8_t> cert_der, std::vector<std::uint8_t> key_der);

}  // namespace lumidock
