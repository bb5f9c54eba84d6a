#include "platform/journal.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>

#include "base/log.h"

namespace lumidock::platform {

bool stream_is_journal(int fd) {
    const char* variable = std::getenv("JOURNAL_STREAM");
    if (variable == nullptr) return false;
    struct stat info{};
    if (::fstat(fd, &info) != 0) return false;
    return log::journal_stream_names(variable, static_cast<std::uint64_t>(info.st_dev),
                                     static_cast<std::uint64_t>(info.st_ino));
}

}  // namespace lumidock::platform
