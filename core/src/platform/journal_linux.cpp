#include "platform/journal.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>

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

void write_lines(std::FILE* stream, std::string_view text, spdlog::level::level_enum level) {
    if (!stream_is_journal(::fileno(stream))) {
        std::fwrite(text.data(), 1, text.size(), stream);
        std::fflush(stream);
        return;
    }
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        std::string out = log::journal_line(level, line);
        out += '\n';
        std::fwrite(out.data(), 1, out.size(), stream);
        std::fflush(stream);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

}  // namespace lumidock::platform
