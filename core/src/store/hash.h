#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/io_error.h"

namespace lumidock {

// Files are hashed through one reused buffer of this size.
inline constexpr std::size_t kHashChunkSize = 1024 * 1024;

// The content hash of a file: BLAKE3 of all its bytes, base64url without
// padding (43 characters), the form in which phones announce hashes.
IoResult<std::string> hash_file(const std::filesystem::path& path);

}  // namespace lumidock
