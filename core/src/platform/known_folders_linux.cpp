#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace lumidock::platform {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path p(value);
    // The XDG rules ignore relative values.
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> home() {
    if (auto h = env_path("HOME")) return h;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
        return std::filesystem::path(pw->pw_dir);
    }
    return std::nullopt;
}

// XDG_PICTURES_DIR from user-dirs.dirs: a shell-style line
// XDG_PICTURES_DIR="$HOME/Pictures".
std::optional<std::filesystem::path> pictures(const std::filesystem::path& home_dir) {
    const auto config = env_path("XDG_CONFIG_HOME").value_or(home_dir / ".config");
    std::ifstream in(config / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view key = "XDG_PICTURES_DIR=";
        if (!line.starts_with(key)) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.starts_with("$HOME")) return home_dir / std::filesystem::path(value.substr(5)).relative_path();
        if (!value.empty() && value.front() == '/') return std::filesystem::path(value);
        return std::nullopt;
    }
    return std::nullopt;
}

class LinuxKnownFolders final : public KnownFolders {
public:
    std::optional<std::filesystem::path> get(KnownFolder folder) const override {
        const auto h = home();
        switch (folder) {
            case KnownFolder::RoamingAppData:
                if (auto p = env_path("XDG_CONFIG_HOME")) return p;
                if (h) return *h / ".config";
                return std::nullopt;
            case KnownFolder::LocalAppData:
                if (auto p = env_path("XDG_DATA_HOME")) return p;
                if (h) return *h / ".local" / "share";
                return std::nullopt;
            case KnownFolder::Profile:
                return h;
            case KnownFolder::Pictures:
                if (!h) return std::nullopt;
                return pictures(*h);
        }
        return std::nullopt;
    }
};

}  // namespace

const KnownFolders& system_known_folders() {
    static const LinuxKnownFolders folders;
    return folders;
}

}  // namespace lumidock::platform
