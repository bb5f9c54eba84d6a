// minisign signatures, checked with libsodium.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <vector>

#include <sodium.h>

#include "lumidock/framework/updater.h"

namespace lumidock::framework {

namespace {

constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;  // 64

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::unexpected(std::string("invalid base64"));
    }
    out.resize(length);
    return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// As minisign prints key ids: the eight bytes read as a little-endian number.
std::string key_id_text(const std::uint8_t* id) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | id[i];
    return fmt::format("{:016X}", value);
}

// The file's bytes, mapped read-only (pure Ed25519 needs the whole message).
class MappedFile {
public:
    static std::expected<MappedFile, std::string> open(const std::filesystem::path& path) {
        MappedFile file;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int e = errno;
            ::close(fd);
            return std::unexpected(fmt::format("cannot read {}: {}", path.string(), std::strerror(e)));
        }
        file.size_ = static_cast<std::size_t>(st.st_size);
        if (file.size_ > 0) {
            void* data = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd, 0);
            if (data == MAP_FAILED) {
                const int e = errno;
                ::close(fd);
                return std::unexpected(fmt::format("cannot read {}: {}", path.string(), std::strerror(e)));
            }
            file.data_ = static_cast<const std::uint8_t*>(data);
        }
        ::close(fd);
        return file;
    }
    MappedFile() = default;
    MappedFile(MappedFile&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
    MappedFile& operator=(MappedFile&&) = delete;
    ~MappedFile() {
        if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    }
    const std::uint8_t* data() const {
        static const std::uint8_t empty = 0;
        return data_ != nullptr ? data_ : &empty;
    }
    std::size_t size() const { return size_; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
    if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not be initialised"));
    std::string_view key_line = text;
    std::string file_text;
    // The setting holds the Base64 of the whole two-line file; a bare key
    // line (56 characters) is taken as it is.
    if (text.size() != 56) {
        auto decoded = decode_base64(text);
        if (!decoded) return std::unexpected(std::string("the public key is not Base64"));
        file_text.assign(decoded->begin(), decoded->end());
        auto lines = split_lines(file_text);
        if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
            return std::unexpected(std::string("the public key is not a minisign public-key file"));
        key_line = lines[1];
    }
    auto bytes = decode_base64(key_line);
    if (!bytes || bytes->size() != 42) return std::unexpected(std::string("the public key line is malformed"));
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return std::unexpected(std::string("the public key is not an Ed25519 minisign key"));
    MinisignPublicKey key{};
    std::memcpy(key.key_id, bytes->data() + 2, 8);
    std::memcpy(key.key, bytes->data() + 10, 32);
    return key;
}

namespace {

struct ParsedSignature {
    std::uint8_t algorithm[2];
    std::vector<std::uint8_t> signature;  // 64 bytes
    std::string trusted_comment;
};

// Structure, key id and the global signature over signature and trusted
// comment: everything but the signature over the file.
std::expected<ParsedSignature, std::string> parse_signature(std::string_view signature_file_text,
                                                            const MinisignPublicKey& key) {
    if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not be initialised"));
    auto lines = split_lines(signature_file_text);
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:"))
        return std::unexpected(std::string("the signature is not a minisign signature file"));
    constexpr std::string_view kTrustedPrefix = "trusted comment: ";
    if (!lines[2].starts_with(kTrustedPrefix))
        return std::unexpected(std::string("the signature has no trusted comment"));
    const auto trusted_comment = lines[2].substr(kTrustedPrefix.size());

    auto signature = decode_base64(lines[1]);
    if (!signature || signature->size() != 2 + 8 + kSignatureBytes)
        return std::unexpected(std::string("the signature line is malformed"));
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != kSignatureBytes)
        return std::unexpected(std::string("the global signature is malformed"));

    const std::uint8_t* key_id = signature->data() + 2;
    if (std::memcmp(key_id, key.key_id, 8) != 0)
        return std::unexpected(fmt::format("the package is signed with key {}, not with the configured key {}",
                                           key_id_text(key_id), key_id_text(key.key_id)));

    ParsedSignature parsed;
    parsed.algorithm[0] = (*signature)[0];
    parsed.algorithm[1] = (*signature)[1];
    parsed.signature.assign(signature->begin() + 10, signature->end());
    parsed.trusted_comment = std::string(trusted_comment);

    std::vector<std::uint8_t> signed_comment = parsed.signature;
    signed_comment.insert(signed_comment.end(), trusted_comment.begin(), trusted_comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key) != 0)
        return std::unexpected(std::string("the signature's trusted comment does not match"));
    return parsed;
}

}  // namespace

std::expected<std::string, std::string> minisign_trusted_comment(std::string_view signature_file_text,
                                                                 const MinisignPublicKey& key) {
    auto parsed = parse_signature(signature_file_text, key);
    if (!parsed) return std::unexpected(parsed.error());
    return parsed->trusted_comment;
}

Status verify_minisign_file(const std::filesystem::path& file, std::string_view signature_file_text,
                            const MinisignPublicKey& key) {
    auto parsed = parse_signature(signature_file_text, key);
    if (!parsed) return std::unexpected(parsed.error());
    auto mapped = MappedFile::open(file);
    if (!mapped) return std::unexpected(mapped.error());
    const std::uint8_t* algorithm = parsed->algorithm;
    const std::uint8_t* signature_bytes = parsed->signature.data();
    int verified = -1;
    if (algorithm[0] == 'E' && algorithm[1] == 'd') {
        verified = crypto_sign_verify_detached(signature_bytes, mapped->data(), mapped->size(), key.key);
    } else if (algorithm[0] == 'E' && algorithm[1] == 'D') {
        std::uint8_t digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, mapped->data(), mapped->size(), nullptr, 0);
        verified = crypto_sign_verify_detached(signature_bytes, digest, sizeof digest, key.key);
    } else {
        return std::unexpected(std::string("the signature uses an unknown algorithm"));
    }
    if (verified != 0) return std::unexpected(std::string("the package's signature does not match"));
    return {};
}

}  // namespace lumidock::framework
