#pragma once

// The data directory and the settings record "config.json".

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "platform/known_folders.h"
#include "store/json_record.h"

namespace lumidock {

// How stored files are grouped below a device (or album) folder: by year,
// then by "YYYY-MM" (month) or "YYYY-MM-DD" (day).
enum class FolderLayout { Month, Day };

// "month" or "day".
std::string_view folder_layout_name(FolderLayout layout);

inline constexpr std::uint16_t kDefaultPort = 8737;

struct Config {
    std::filesystem::path target_dir;
    std::string server_name;
    std::uint16_t preferred_port = kDefaultPort;
    FolderLayout folder_layout = FolderLayout::Month;

    friend bool operator==(const Config&, const Config&) = default;
};

const json::Codec<FolderLayout>& folder_layout_codec();
const json::Codec<Config>& config_codec();

// The per-user data directory ("Lumidock" in the roaming application-data
// folder). When it has no "config.json" yet but an older installation's
// "Mervanto" folder has one, that installation's records are moved over
// first. Never fails.
std::filesystem::path resolve_data_dir(const platform::KnownFolders& folders = platform::system_known_folders());

// The data directory joined with "config.json".
std::filesystem::path config_path(const std::filesystem::path& data_dir);

// std::nullopt when "config.json" (or a folder on its path) does not exist;
// an invalid-data error when its content is not an acceptable Config.
IoResult<std::optional<Config>> load_config(const std::filesystem::path& path);

// Creates the data directory if needed (private to the user) and replaces
// "config.json" with the record's pretty text.
IoResult<void> save_config(const std::filesystem::path& path, const Config& config);

// "Lumidock" in the user's pictures folder; not created here.
std::filesystem::path default_target_dir(const platform::KnownFolders& folders = platform::system_known_folders());

// The computer's host name without surrounding white space and ".local"
// suffixes, or "Lumidock-PC".
std::string default_server_name();
// The same rule applied to a host name as the system reports it (bytes).
std::string server_name_from_host_name(std::optional<std::string_view> host_name);

}  // namespace lumidock

namespace lumidock {

// Why a configuration could not be read, in the terms a person is told:
// the parser's own message ("expected ident at line 1 column 2") belongs in
// the log, the person learns the kind of fault and where it is.
struct ConfigReadFault {
    enum class Kind {
        NotJson,      // not JSON at all
        NotSettings,  // JSON, but not the settings (a field missing, a wrong value)
        System,       // the file could not be read (permissions, I/O)
    };
    Kind kind = Kind::System;
    std::size_t line = 0;  // 0 when the position is not known
    std::size_t column = 0;
    std::string system_reason;  // the system's text without its number, for System

    friend bool operator==(const ConfigReadFault&, const ConfigReadFault&) = default;
};
ConfigReadFault config_read_fault(const IoError& error);

// In English: "not valid JSON (line 1, column 2)", "not settings that
// Lumidock can use (line 3, column 20)", or the system's reason ("Permission
// denied").
std::string describe_config_read_fault(const ConfigReadFault& fault);

// A "config.json" that exists but could not be read or was not an acceptable
// Config, and where it was kept so that nothing written later replaces it.
struct UnreadableConfig {
    std::filesystem::path file;                 // the "config.json" that failed
    IoError error;                              // why it could not be read
    std::optional<std::filesystem::path> kept;  // the copy beside it, when the move worked
    std::optional<IoError> keep_error;          // why it could not be moved aside

    // "the configuration {file} could not be read: {fault}; it was kept as
    // {kept}" (or "...; it could not be kept aside ({keep_error}) and was left
    // where it is", or the first part alone when nothing was tried), with the
    // fault in plain words (describe_config_read_fault).
    std::string text() const;
};

// Moves the file at `path` aside to "{name}.unreadable-{YYYYMMDDTHHMMSSZ}" in
// the same folder (UTC time `now`), adding "-2", "-3", ... when that name is
// taken: an earlier copy is never replaced. Answers the copy's path.
IoResult<std::filesystem::path> keep_config_aside(const std::filesystem::path& path,
                                                  std::chrono::system_clock::time_point now);

// load_config, except that a "config.json" file that exists but cannot be
// read (an OS error other than its absence, or content that is not a Config)
// is moved aside with keep_config_aside first, so that the defaults or the
// wizard's answers written next never replace it. A folder or a symbolic
// link of that name is left where it is (neither `kept` nor `keep_error`).
std::expected<std::optional<Config>, UnreadableConfig> load_config_keeping_unreadable(
    const std::filesystem::path& path, std::chrono::system_clock::time_point now);

}  // namespace lumidock
