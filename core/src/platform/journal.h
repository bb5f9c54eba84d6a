#pragma once

#include <cstdio>
#include <string_view>

#include <spdlog/common.h>

namespace lumidock::platform {

// Whether the stream open as `fd` (standard output or error) is the systemd
// journal's: JOURNAL_STREAM names its device and inode.
bool stream_is_journal(int fd);

// Writes a program's own words (whole lines) to `stream` and flushes it.
// When the stream is the journal's, each line carries the priority of
// `level` and is written by itself, so that a log line written at the same
// time into the same stream never lands inside it; elsewhere the text goes
// as it is.
void write_lines(std::FILE* stream, std::string_view text, spdlog::level::level_enum level);

}  // namespace lumidock::platform
