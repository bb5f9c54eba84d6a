#pragma once

// The download: HTTPS only, a floor speed averaged over a window, a size
// limit; the package lands in a file only this user can write, and counts
// as downloaded only once its signature holds and binds the offered version.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lumidock/framework/updater.h"

namespace lumidock::framework {

using ChunkCallback = std::function<void(std::size_t, std::optional<std::uint64_t>)>;

// Fails for an address that is not an absolute https address.
Status check_https_url(const std::string& url);

std::string system_error_text(int error);

// The body at `url` (the feed document): at most `max_bytes`, within 60 s.
std::expected<std::string, std::string> fetch_document(const std::string& url, const std::string& ca_file,
                                                       std::uint64_t max_bytes);

// A file in `dir` (mode 0600) that is removed unless it was installed.
class TempPackage {
public:
    static std::expected<TempPackage, std::string> create(const std::filesystem::path& dir,
                                                          const std::string& suffix = "");
    TempPackage() = default;
    TempPackage(TempPackage&& other) noexcept;
    TempPackage& operator=(TempPackage&&) = delete;
    ~TempPackage();
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    Status close();
    void keep() { keep_ = true; }

private:
    int fd_ = -1;
    std::filesystem::path path_;
    bool keep_ = false;
};

// A folder only this user can enter, removed with its content.
class PrivateFolder {
public:
    static std::expected<PrivateFolder, std::string> create(std::filesystem::path parent);
    PrivateFolder() = default;
    PrivateFolder(PrivateFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    PrivateFolder& operator=(PrivateFolder&&) = delete;
    ~PrivateFolder() { remove(); }
    void remove();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The signature file's text from the feed's Base64.
std::expected<std::string, std::string> decode_signature(const std::string& base64);

// The trusted comment names the version the package was released as.
Status check_signed_version(const MinisignPublicKey& key, const std::string& signature, const std::string& offered);

// Downloads the update's package into `package` (with the options' floor
// speed and size limit) and checks its signature and the version it binds.
Status download_verified(const UpdaterOptions& options, const MinisignPublicKey& key, const AvailableUpdate& update,
                         TempPackage& package, const ChunkCallback& on_chunk);

}  // namespace lumidock::framework
