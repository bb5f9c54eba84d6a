#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace lumidock::testing {

// The inode of a file: a replace-by-move write always gives the file a new
// one, so an unchanged inode shows that the file was not written.
inline ino_t inode_of(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_ino;
}

}  // namespace lumidock::testing
