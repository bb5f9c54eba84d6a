#pragma once

namespace lumidock::platform {

// Whether the stream open as `fd` (standard output or error) is the systemd
// journal's: JOURNAL_STREAM names its device and inode.
bool stream_is_journal(int fd);

}  // namespace lumidock::platform
