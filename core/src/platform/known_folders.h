#pragma once

#include <filesystem>
#include <map>
#include <optional>

namespace lumidock::platform {

enum class KnownFolder { RoamingAppData, LocalAppData, Profile, Pictures };

// The per-user folders that the data directory and the default target folder
// are found in. Injected so that tests need no real home folder.
class KnownFolders {
public:
    virtual ~KnownFolders() = default;
    virtual std::optional<std::filesystem::path> get(KnownFolder folder) const = 0;
};

// The folders of the user running the process.
const KnownFolders& system_known_folders();

// A fixed table, for tests: a folder left out cannot be obtained.
class FixedKnownFolders final : public KnownFolders {
public:
    FixedKnownFolders() = default;
    explicit FixedKnownFolders(std::map<KnownFolder, std::filesystem::path> folders) : folders_(std::move(folders)) {}
    void set(KnownFolder folder, std::filesystem::path path) { folders_[folder] = std::move(path); }
    std::optional<std::filesystem::path> get(KnownFolder folder) const override {
        const auto it = folders_.find(folder);
        if (it == folders_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::map<KnownFolder, std::filesystem::path> folders_;
};

}  // namespace lumidock::platform
