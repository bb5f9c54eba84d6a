// The runnable check: a package is installed in place only once it has
// proven that it runs on this machine and is the version it claims to be.

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <thread>

#include "lumidock/framework/updater.h"
#include "updater/download.h"

namespace lumidock::framework {

namespace {

std::string elf_machine_text(unsigned machine) { return fmt::format("ELF machine {}", machine); }

// Reads what is there from `fd` into `out`, up to `limit` bytes; false at
// the end of the stream.
bool read_some(int fd, std::string& out, std::size_t limit) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    if (out.size() < limit) out.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), limit - out.size()));
    return true;
}

std::string first_line(const std::string& text) {
    auto line = text.substr(0, text.find('\n'));
    if (line.size() > 200) line.resize(200);
    return line;
}

}  // namespace

Status check_answers_version(const std::filesystem::path& file, const std::string& expected_line,
                             std::chrono::seconds deadline) {
    auto refused = [](const std::string& why) { return std::unexpected("the update does not run on this machine: " + why); };
    char home_pattern[] = "/tmp/lumidock-version-check-XXXXXX";
    if (::mkdtemp(home_pattern) == nullptr)
        return std::unexpected("cannot check the update: " + system_error_text(errno));
    struct RemoveHome {
        const char* path;
        ~RemoveHome() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } remove_home{home_pattern};

    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected("cannot check the update: " + system_error_text(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return std::unexpected("cannot check the update: " + system_error_text(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawn_file_actions_addchdir_np(&actions, home_pattern);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    ::sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Its own process group, so that whatever it starts ends with it.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    std::string program = file.string();
    std::string version_switch = "--version";
    char* argv[] = {program.data(), version_switch.data(), nullptr};
    std::string path_variable = "PATH=/usr/bin:/bin";
    std::string home_variable = std::string("HOME=") + home_pattern;
    char* envp[] = {path_variable.data(), home_variable.data(), nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return refused("it cannot be started: " + system_error_text(spawned));
    }

    std::string output;
    std::string errors;
    const auto end = std::chrono::steady_clock::now() + deadline;
    bool out_open = true;
    bool err_open = true;
    bool timed_out = false;
    while (out_open || err_open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        struct pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 1000))) < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) out_open = read_some(out[0], output, 4096);
        if (fds[1].revents != 0) err_open = read_some(err[0], errors, 2048);
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    while (!timed_out) {
        if (::waitpid(child, &status, WNOHANG) == child) break;
        if (std::chrono::steady_clock::now() > end) {
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (timed_out) {
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return refused(fmt::format("\"--version\" did not end within {} s", deadline.count()));
    }
    if (WIFSIGNALED(status)) {
        const char* name = ::sigabbrev_np(WTERMSIG(status));
        return refused(fmt::format("\"--version\" was ended by signal {}",
                                   name != nullptr ? "SIG" + std::string(name) : std::to_string(WTERMSIG(status))));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return refused(fmt::format("\"--version\" ended with exit code {}{}", WEXITSTATUS(status),
                                   errors.empty() ? "" : ": " + first_line(errors)));
    std::string answer = output;
    if (answer.ends_with('\n')) answer.pop_back();
    if (answer != expected_line)
        return refused(fmt::format("\"--version\" printed \"{}\", not \"{}\"", first_line(answer), expected_line));
    return {};
}

Status check_runnable_here(const std::filesystem::path& file) {
    auto refused = [](const std::string& why) {
        return std::unexpected("the update is not a program for this machine: " + why);
    };
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("cannot read {}: {}", file.string(), system_error_text(errno)));
    ElfW(Ehdr) header{};
    const ssize_t n = ::pread(fd, &header, sizeof header, 0);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return refused("it has no ELF header");
    constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    if (header.e_ident[EI_CLASS] != kClass) return refused(sizeof(void*) == 8 ? "it is no 64-bit program" : "it is no 32-bit program");
    constexpr unsigned char kData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    if (header.e_ident[EI_DATA] != kData) return refused("it has another byte order");
    if (header.e_ident[EI_VERSION] != EV_CURRENT || header.e_version != EV_CURRENT)
        return refused("its ELF version is unknown");
    if (header.e_type != ET_EXEC && header.e_type != ET_DYN) return refused("it is no executable");
#if defined(__x86_64__)
    constexpr unsigned kMachine = EM_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned kMachine = EM_AARCH64;
#elif defined(__i386__)
    constexpr unsigned kMachine = EM_386;
#elif defined(__arm__)
    constexpr unsigned kMachine = EM_ARM;
#elif defined(__riscv)
    constexpr unsigned kMachine = EM_RISCV;
#else
#error "the updater does not know this machine's ELF machine number"
#endif
    if (header.e_machine != kMachine)
        return refused(fmt::format("it is built for {}, not for {}", elf_machine_text(header.e_machine),
                                   elf_machine_text(kMachine)));
    return {};
}

}  // namespace lumidock::framework
