/*
 * Builds the text of a desktop entry that starts a program at login, and writes, removes or looks
 * for that entry on disk. Enabling checks the executable path, renders the entry, compares it with
 * the file already there and replaces the file on a difference. Quoting is done in layers, and
 * their order matters because a launcher undoes them in reverse. The file itself is the record of
 * whether autostart is on; no flag is kept in memory. Failed file steps come back as text in
 * Status.
 */
#include "facilities/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <glib.h>

namespace lumidock::framework::facilities {
namespace {

// One hit makes quote_exec_argument wrap the whole argument. '%' is absent because it is doubled
// whether or not the argument is quoted.
bool is_reserved(char c) {
    switch (c) {
        case ' ': case '\t': case '\n': case '"': case '\'': case '\\': case '>': case '<': case '~':
        case '|': case '&': case ';': case '$': case '*': case '?': case '#': case '(': case ')': case '`':
            return true;
        default:
            return false;
    }
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Nothing means the file could not be opened; an empty file gives an empty string instead.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// Write beside the target and move over it, so that a session manager never
// reads half an entry.
Status write_atomic(const std::filesystem::path& path, const std::string& text) {
    // The autostart folder may not exist yet on a new account. One that is already there is no
    // error.
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("could not create " + path.parent_path().string() + ": " + ec.message());
    // Kept in the same folder as the target, because rename replaces a file in one step only
    // within one file system.
    const std::filesystem::path temporary = path.string() + ".tmp";
    // O_TRUNC clears what an interrupted earlier write may have left under this name.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected("could not write " + temporary.string() + ": " + errno_text(errno));
    std::size_t written = 0;
    // write may take fewer bytes than offered. With 120 bytes of which 50 are taken, the next
    // round starts at offset 50 with 70 left.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        // A signal came before anything was written, so the same range is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, since close and unlink can overwrite errno.
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return std::unexpected("could not write " + temporary.string() + ": " + errno_text(error));
        }
        written += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the final name pointing
    // at an empty file. close is checked too, as some file systems report a failed write only
    // there.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected("could not write " + temporary.string() + ": " + errno_text(error));
    }
    // Until this succeeds, the previous entry stays whole under its name.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected("could not write " + path.string() + ": " + errno_text(error));
    }
    return {};
}

}  // namespace

std::string escape_string_value(std::string_view text) {
    std::string value;
    for (char c : text) {
        switch (c) {
            // Without this, a literal backslash followed by "n" would read back as a line break.
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value += c;
        }
    }
    return value;
}

std::string quote_exec_argument(std::string_view argument) {
    // An empty argument has to be written as "", or it would vanish from the command line.
    bool quote = argument.empty();
    for (char c : argument) quote = quote || is_reserved(c);

    std::string quoted;
    if (quote) quoted += '"';
    for (char c : argument) {
        // These four keep a special meaning inside double quotes; the other reserved characters
        // are covered by the quotes alone.
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        quoted += c;
    }
    if (quote) quoted += '"';

    // The launcher undoes the string escapes of the file first, then expands
    // field codes, then the quoting; writing goes the other way round.
    std::string with_field_codes;
    for (char c : quoted) {
        if (c == '%') with_field_codes += '%';
        with_field_codes += c;
    }
    // Backslashes added by the quoting are doubled here: a$b becomes "a\$b" and then "a\\$b". An
    // argument of 100% needs no quotes and ends as 100%%.
    return escape_string_value(with_field_codes);
}


std::filesystem::path autostart_entry_path(std::string_view file_name) {
    std::filesystem::path config;
    // An empty value fails the '/' test as well and takes the fallback.
    if (const char* value = std::getenv("XDG_CONFIG_HOME"); value != nullptr && value[0] == '/') {
        config = value;
    } else {
        // g_get_home_dir falls back to the password database without HOME.
        config = std::filesystem::path(g_get_home_dir()) / ".config";
    }
    return config / "autostart" / file_name;
}

Autostart::Autostart(std::filesystem::path entry_path, std::string name, std::string executable,
                     std::vector<std::string> arguments)
    : entry_path_(std::move(entry_path)),
      name_(std::move(name)),
      executable_(std::move(executable)),
      arguments_(std::move(arguments)) {}

std::string Autostart::entry_text() const {
    // Each part is quoted by itself, so the joining spaces stay separators: /opt/my app/x with
    // --quiet gives "/opt/my app/x" --quiet. TryExec holds a bare path and gets the string escapes
    // without the quoting.
    std::string exec = quote_exec_argument(executable_);
    for (const auto& argument : arguments_) exec += ' ' + quote_exec_argument(argument);
    // TryExec: once the program is removed, the session manager skips the
    // entry instead of failing to start it at every login.
    return "[Desktop Entry]\nType=Application\nName=" + name_ + "\nTryExec=" + escape_string_value(executable_) +
           "\nExec=" + exec + "\n";
}

Status Autostart::enable() {
    // A desktop entry is UTF-8 text; launchers refuse anything else.
    if (!g_utf8_validate(executable_.data(), static_cast<gssize>(executable_.size()), nullptr) ||
        executable_.find('\0') != std::string::npos) {
        return std::unexpected("the executable path is not valid UTF-8: " + executable_);
    }
    // The empty test must come first, because front() needs at least one character.
    // executable_path() gives an empty string when it cannot read its link, and that ends here.
    if (executable_.empty() || executable_.front() != '/') {
        return std::unexpected("the executable path is not absolute: " + executable_);
    }
    const std::string text = entry_text();
    // A missing file compares unequal to any text and so is written.
    if (read_file(entry_path_) == text) return {};
    return write_atomic(entry_path_, text);
}

Status Autostart::disable() {
    // ENOENT counts as success, so disabling twice is fine.
    if (::unlink(entry_path_.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected("could not remove " + entry_path_.string() + ": " + errno_text(errno));
    }
    return {};
}

// Goes by the presence of the file and does not read it. A failed lookup, such as a missing
// folder, gives false instead of throwing.
bool Autostart::enabled() const {
    std::error_code ec;
    return std::filesystem::is_regular_file(entry_path_, ec);
}

}  // namespace lumidock::framework::facilities
