#include "platform/terminal.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace lumidock::platform {

namespace {

constexpr std::size_t kLongestInputLine = 4096;
// Input typed while this job is in the background stays readable until the
// foreground job takes it, and some never do: the job looks again after this
// long rather than wake for every byte it may not read.
constexpr std::chrono::milliseconds kBackgroundRecheck{250};

// Splits what was read into lines; a line that outgrows the limit is
// dropped up to its end.
class LineCollector {
public:
    explicit LineCollector(const std::function<void(std::string_view)>& on_line) : on_line_(on_line) {}

    void add(std::string_view bytes) {
        for (const char c : bytes) {
            if (c == '\n') {
                if (!overlong_) on_line_(line_);
                line_.clear();
                overlong_ = false;
            } else if (line_.size() < kLongestInputLine) {
                line_ += c;
            } else {
                overlong_ = true;
            }
        }
    }

    void finish() {
        if (!line_.empty() && !overlong_) on_line_(line_);
        line_.clear();
    }

private:
    const std::function<void(std::string_view)>& on_line_;
    std::string line_;
    bool overlong_ = false;
};

enum class ReadResult { Data, Retry, End };

ReadResult read_some(LineCollector& lines, bool terminal) {
    char buffer[1024];
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count > 0) {
        lines.add(std::string_view(buffer, static_cast<std::size_t>(count)));
        return ReadResult::Data;
    }
    if (count == 0) return ReadResult::End;
    if (errno == EINTR) return ReadResult::Retry;
    // Sent to the background between the look and the read: SIGTTIN is
    // ignored, so the read fails instead of stopping the process.
    if (terminal && errno == EIO && in_terminal_foreground() == false) {
        std::this_thread::sleep_for(kBackgroundRecheck);
        return ReadResult::Retry;
    }
    return ReadResult::End;
}

void read_terminal(LineCollector& lines) {
    for (;;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&input, 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A terminal that hung up (closed, or its session ended) never
        // has input again.
        if ((input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
        const std::optional<bool> foreground = in_terminal_foreground();
        if (!foreground) return;
        if (!*foreground) {
            std::this_thread::sleep_for(kBackgroundRecheck);
            continue;
        }
        if (read_some(lines, true) == ReadResult::End) return;
    }
}

}  // namespace

StandardInput standard_input_kind() {
    return ::isatty(STDIN_FILENO) == 1 ? StandardInput::Terminal : StandardInput::Other;
}

std::optional<bool> in_terminal_foreground() {
    const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
    if (foreground < 0) return std::nullopt;
    return foreground == ::getpgrp();
}

void serve_on_in_background() {
    ::signal(SIGTTIN, SIG_IGN);
    ::signal(SIGTTOU, SIG_IGN);
}

bool hangup_ignored_at_start() {
    struct sigaction current{};
    if (::sigaction(SIGHUP, nullptr, &current) != 0) return false;
    return current.sa_handler == SIG_IGN;
}

void read_input_lines(const std::function<void(std::string_view)>& on_line) {
    LineCollector lines(on_line);
    if (standard_input_kind() == StandardInput::Terminal) {
        read_terminal(lines);
    } else {
        for (;;) {
            const ReadResult result = read_some(lines, false);
            if (result == ReadResult::End) break;
        }
    }
    lines.finish();
}

}  // namespace lumidock::platform
