#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "base/io_error.h"

namespace lumidock {

// Files are hashed through one reused buffer of this size.
inline constexpr std::size_t kHashChunkSize = 1024 * 1024;

// The content hash of a file: BLAKE3 of all its bytes, base64url without
// padding (43 characters), the form in which phones announce hashes.
IoResult<std::string> hash_file(const std::filesystem::path& path);

// The same hash taken in steps while a file grows by appending: each step
// reads what the file holds beyond the bytes hashed so far, from the file
// itself, so the hash is that of the bytes stored, while reading them back
// starts long before the last one has arrived.
class FileHasher {
public:
    FileHasher();
    ~FileHasher();
    FileHasher(const FileHasher&) = delete;
    FileHasher& operator=(const FileHasher&) = delete;

    // Opens the file on first use. Reads at most about `at_most` bytes, so a
    // caller waiting for the step is not held up for long. Blocking.
    IoResult<void> catch_up(const std::filesystem::path& path,
                            std::uint64_t at_most = std::numeric_limits<std::uint64_t>::max());
    // Catches up to the end, then the hash. Blocking.
    IoResult<std::string> finish(const std::filesystem::path& path);
    // Closes the file and lets its buffer go, keeping the hash so far; the
    // next catch_up opens the file again where this one stopped.
    void rest();
    std::uint64_t hashed() const { return hashed_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    std::uint64_t hashed_ = 0;
};

}  // namespace lumidock
