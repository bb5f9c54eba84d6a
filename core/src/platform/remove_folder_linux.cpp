#include "platform/remove_folder.h"

#include <unistd.h>

namespace lumidock::platform {

IoResult<void> remove_empty_folder(const std::filesystem::path& folder) {
    if (::rmdir(folder.c_str()) != 0) return std::unexpected(IoError::last_os(folder));
    return {};
}

}  // namespace lumidock::platform
