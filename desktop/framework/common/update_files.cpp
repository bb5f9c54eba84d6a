// What the updater leaves in the program's folder and hands to the next
// start: plain C++, so that the shell and its tests over the fake reach it
// without the GTK backend.

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "lumidock/framework/updater.h"

namespace lumidock::framework {

std::mutex& update_install_mutex() {
    static std::mutex mutex;
    return mutex;
}

void remove_update_leftovers(const std::filesystem::path& folder) {
    std::filesystem::path dir = folder;
    if (dir.empty()) {
        std::error_code error;
        dir = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
        if (error) return;
    }
    std::lock_guard swap(update_install_mutex());
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        if (!it->path().filename().string().starts_with(kUpdateLeftoverPrefix)) continue;
        std::error_code ignored;
        if (it->is_regular_file(ignored) || it->is_symlink(ignored)) std::filesystem::remove(it->path(), ignored);
    }
}

std::optional<std::string> failed_relaunch_error() {
    const char* value = std::getenv(std::string(kRelaunchFailedVariable).c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    int error = 0;
    const std::string_view text(value);
    auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), error);
    if (failed != std::errc() || end != text.data() + text.size()) return std::string("unknown error");
    return std::string(std::strerror(error));
}

}  // namespace lumidock::framework
