#include "store/hash.h"

#include <blake3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <limits>
#include <memory>

#include "base/text.h"

namespace lumidock {
namespace {

std::error_code stream_error(const std::ios_base::failure& failure) {
    // libstdc++ carries the read's errno in the failure; keep any other
    // origin visible as a generic I/O error.
    if (failure.code().category() == std::system_category() || failure.code().category() == std::generic_category())
        return failure.code();
    return std::make_error_code(std::errc::io_error);
}

}  // namespace

IoResult<std::string> hash_file(const std::filesystem::path& path) {
    std::ifstream in;
    // Unbuffered: every read goes straight into the chunk buffer.
    in.rdbuf()->pubsetbuf(nullptr, 0);
    errno = 0;
    in.open(path, std::ios::binary);
    if (!in.is_open()) {
        const int saved = errno != 0 ? errno : EIO;
        return std::unexpected(IoError::os(std::error_code(saved, std::system_category()), path));
    }
    in.exceptions(std::ios::badbit);

    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    const auto buffer = std::make_unique_for_overwrite<char[]>(kHashChunkSize);
    try {
        while (true) {
            in.read(buffer.get(), static_cast<std::streamsize>(kHashChunkSize));
            const auto got = static_cast<std::size_t>(in.gcount());
            if (got == 0) break;
            blake3_hasher_update(&hasher, buffer.get(), got);
            if (in.eof()) break;
        }
    } catch (const std::ios_base::failure& failure) {
        return std::unexpected(IoError::os(stream_error(failure), path));
    }

    std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return base64url_encode(digest);
}

struct FileHasher::State {
    blake3_hasher hasher{};
    std::ifstream in;
    std::unique_ptr<char[]> buffer;
};

FileHasher::FileHasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }
FileHasher::~FileHasher() = default;

IoResult<void> FileHasher::catch_up(const std::filesystem::path& path, std::uint64_t at_most) {
    std::ifstream& in = state_->in;
    if (!state_->buffer) {
        in.rdbuf()->pubsetbuf(nullptr, 0);
        errno = 0;
        in.open(path, std::ios::binary);
        if (!in.is_open()) {
            const int saved = errno != 0 ? errno : EIO;
            return std::unexpected(IoError::os(std::error_code(saved, std::system_category()), path));
        }
        in.exceptions(std::ios::badbit);
        state_->buffer = std::make_unique_for_overwrite<char[]>(kHashChunkSize);
    }
    try {
        // The end met last time is no end any more when the file has grown.
        in.clear();
        in.seekg(static_cast<std::streamoff>(hashed_));
        const std::uint64_t until = hashed_ + std::min(at_most, std::numeric_limits<std::uint64_t>::max() - hashed_);
        while (hashed_ < until) {
            in.read(state_->buffer.get(), static_cast<std::streamsize>(kHashChunkSize));
            const auto got = static_cast<std::size_t>(in.gcount());
            if (got == 0) break;
            blake3_hasher_update(&state_->hasher, state_->buffer.get(), got);
            hashed_ += got;
            if (in.eof()) break;
        }
    } catch (const std::ios_base::failure& failure) {
        return std::unexpected(IoError::os(stream_error(failure), path));
    }
    return {};
}

void FileHasher::rest() {
    state_->in.close();
    state_->buffer.reset();
}

IoResult<std::string> FileHasher::finish(const std::filesystem::path& path) {
    if (auto caught = catch_up(path); !caught) return std::unexpected(caught.error());
    std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
    blake3_hasher_finalize(&state_->hasher, digest.data(), digest.size());
    return base64url_encode(digest);
}

}  // namespace lumidock
