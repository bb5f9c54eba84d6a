/*
 * Finds the data directory, carries an older installation's records into it, and reads and writes
 * the settings record kept there. The directory has to be resolved before anything is loaded,
 * since that step may move a legacy config.json into place. When an existing regular file fails to
 * load, an attempt is made to rename it before the error is returned, so that a later save finds
 * the name free. The fault helpers turn the error of a failed load into the sentence a person
 * reads.
 */
#include "store/config.h"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/system_info.h"
#include "store/record_file.h"

namespace lumidock {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDataDirName = "Lumidock";
constexpr std::string_view kLegacyDirName = "Mervanto";
constexpr std::string_view kConfigFileName = "config.json";
constexpr std::string_view kFallbackServerName = "Lumidock-PC";

// What an older installation kept that is worth carrying over, in the
// order it is moved.
constexpr std::array<std::string_view, 5> kLegacyEntries = {"config.json", "paired_devices.json", "sessions.json",
                                                            "identity", "index"};

// An error during the check, such as a parent folder that may not be read, counts as "not there".
bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

// Moves a legacy entry into the data directory: a file replaces a file of
// the same name, a folder never replaces or merges into an existing one.
std::error_code move_entry(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // Links are not followed: a link to a folder takes the plain rename below, which moves the
    // link itself. A failed lookup ends up there too, and that rename reports the error.
    if (fs::is_directory(fs::symlink_status(from, ec))) {
        auto moved = platform::rename_no_replace(from, to);
        return moved ? std::error_code{} : moved.error().code();
    }
    fs::rename(from, to, ec);
    return ec;
}

void migrate_legacy_data(const fs::path& legacy, const fs::path& data_dir) {
    // Without a target directory nothing is moved and the legacy records stay where they are.
    if (!create_private_folder(data_dir)) return;
    for (const auto entry : kLegacyEntries) {
        const auto from = legacy / entry;
        if (!path_exists(from)) continue;
        // Each entry is moved on its own: a failure is logged and the remaining ones are still
        // tried.
        if (const auto ec = move_entry(from, data_dir / entry)) {
            log::warn("could not migrate legacy data", {{"from", log::quoted(from)}, {"error", os_error_text(ec)}});
        }
    }
    log::info("migrated data directory", {{"from", legacy.string()}, {"to", data_dir.string()}});
}

}  // namespace

// These words have to match the ones in folder_layout_codec, which are what config.json holds.
std::string_view folder_layout_name(FolderLayout layout) { return layout == FolderLayout::Day ? "day" : "month"; }

const json::Codec<FolderLayout>& folder_layout_codec() {
    // Built on first use, which the language makes thread-safe, and kept until the program ends,
    // so the returned reference stays valid.
    static const auto codec = json::variants<FolderLayout>({{"month", FolderLayout::Month}, {"day", FolderLayout::Day}});
    return codec;
}

const json::Codec<Config>& config_codec() {
    // The strings are the keys on disk; renaming one here cuts off the files already written.
    static const auto codec = json::record<Config>(
        "Config", {
                      json::field("target_dir", &Config::target_dir),
                      json::field("server_name", &Config::server_name),
                      json::field("preferred_port", &Config::preferred_port, json::has_default),
                      json::field("folder_layout", &Config::folder_layout, folder_layout_codec(), json::has_default),
                  });
    return codec;
}

fs::path resolve_data_dir(const platform::KnownFolders& folders) {
    using platform::KnownFolder;
    // The profile folder is asked only when the roaming folder is unknown, and the working
    // directory comes last. With no roaming folder and a profile P, the data directory is
    // P/Lumidock.
    fs::path base = folders.get(KnownFolder::RoamingAppData).or_else([&] { return folders.get(KnownFolder::Profile); }).value_or(".");
    const fs::path data_dir = base / kDataDirName;
    // An existing config.json ends the search, so a legacy folder can never replace settings
    // already in use.
    if (path_exists(data_dir / kConfigFileName)) return data_dir;

    // When both folders hold an old installation, the roaming one wins.
    for (const auto known : {KnownFolder::RoamingAppData, KnownFolder::LocalAppData}) {
        const auto folder = folders.get(known);
        if (!folder) continue;
        const fs::path legacy = *folder / kLegacyDirName;
        if (legacy == data_dir) continue;
        // A legacy folder counts as an installation only if it has a config.json, whatever else it
        // contains.
        if (!path_exists(legacy / kConfigFileName)) continue;
        // Only the first installation found is moved, whatever the outcome.
        migrate_legacy_data(legacy, data_dir);
        break;
    }
    return data_dir;
}

fs::path config_path(const fs::path& data_dir) { return data_dir / kConfigFileName; }

IoResult<std::optional<Config>> load_config(const fs::path& path) { return read_record_file(path, config_codec()); }

IoResult<void> save_config(const fs::path& path, const Config& config) {
    return write_record_file(path, config, config_codec(), json::Style::Pretty);
}

fs::path default_target_dir(const platform::KnownFolders& folders) {
    using platform::KnownFolder;
    // With no pictures folder but a profile P, the result is P/Pictures/Lumidock; with neither, it
    // is Lumidock below the working directory.
    fs::path base = folders.get(KnownFolder::Pictures)
                        .or_else([&]() -> std::optional<fs::path> {
                            if (auto profile = folders.get(KnownFolder::Profile)) return *profile / "Pictures";
                            return std::nullopt;
                        })
                        .value_or(".");
    return base / kDataDirName;
}

std::string server_name_from_host_name(std::optional<std::string_view> host_name) {
    // The view taken below points into this string, which therefore has to outlive it. A missing
    // host name becomes empty text and ends in the fallback name.
    const std::string text = to_valid_utf8(host_name.value_or(""));
    std::string_view name = trim_white_space(text);
    // Removed repeatedly and with exact case: "studio.local.local" becomes "studio",
    // "studio.LOCAL" stays as it is, and ".local" alone leaves nothing, which selects the
    // fallback.
    constexpr std::string_view suffix = ".local";
    while (name.ends_with(suffix)) name.remove_suffix(suffix.size());
    if (name.empty()) return std::string(kFallbackServerName);
    return std::string(name);
}

std::string default_server_name() {
    const auto host = platform::computer_host_name();
    return server_name_from_host_name(host ? std::optional<std::string_view>(*host) : std::nullopt);
}

}  // namespace lumidock

namespace lumidock {

ConfigReadFault config_read_fault(const IoError& error) {
    ConfigReadFault fault;
    // Everything but invalid data is a system error; it has no place in the text, so line and
    // column stay 0.
    if (!error.is_invalid_data()) {
        fault.kind = ConfigReadFault::Kind::System;
        fault.system_reason = error.code().message();
        return fault;
    }
    const auto& at = error.refused_at();
    fault.kind = at && at->malformed ? ConfigReadFault::Kind::NotJson : ConfigReadFault::Kind::NotSettings;
    if (at) {
        fault.line = at->line;
        fault.column = at->column;
    }
    return fault;
}

std::string describe_config_read_fault(const ConfigReadFault& fault) {
    const std::string where =
        fault.line == 0 ? std::string() : fmt::format(" (line {}, column {})", fault.line, fault.column);
    switch (fault.kind) {
        case ConfigReadFault::Kind::NotJson: return "not valid JSON" + where;
        case ConfigReadFault::Kind::NotSettings: return "not settings that Lumidock can use" + where;
        case ConfigReadFault::Kind::System: break;
    }
    return fault.system_reason;
}

std::string UnreadableConfig::text() const {
    std::string text = fmt::format("the configuration {} could not be read: {}", file.string(),
                                   describe_config_read_fault(config_read_fault(error)));
    // load_config_keeping_unreadable sets at most one of these two; when neither is set, the
    // sentence ends after the fault.
    if (kept) return text + fmt::format("; it was kept as {}", kept->string());
    if (keep_error) return text + fmt::format("; it could not be kept aside ({}) and was left where it is", keep_error->text());
    return text;
}

IoResult<std::filesystem::path> keep_config_aside(const std::filesystem::path& path,
                                                  std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // Rounding down keeps the time of day from going negative, even for times before 1970. For
    // example, 25689.6 seconds into the day become 25689, stamped as 070809.
    const auto seconds = floor<std::chrono::seconds>(now);
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss time{seconds - day};
    const std::string stamp = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
                                          static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                          time.hours().count(), time.minutes().count(), time.seconds().count());
    const std::string base = path.filename().string() + ".unreadable-" + stamp;
    // Two failures within one second, or a clock set back, must not cost the
    // earlier copy.
    constexpr int kAttempts = 100;
    // The rename itself detects a taken name, so no other process can slip in between a check and
    // the move. The names tried are the base, then "-2" up to "-100".
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const std::filesystem::path copy =
            path.parent_path() / (attempt == 1 ? base : fmt::format("{}-{}", base, attempt));
        auto moved = platform::rename_no_replace(path, copy);
        if (moved) return copy;
        // Only a taken name is worth another attempt; any other error ends the loop at once.
        if (moved.error().code() != std::errc::file_exists) return std::unexpected(moved.error());
    }
    // All hundred names were taken: the file is still at its old path, which is the one the error
    // names.
    return std::unexpected(IoError::os(std::make_error_code(std::errc::file_exists), path));
}

std::expected<std::optional<Config>, UnreadableConfig> load_config_keeping_unreadable(
    const std::filesystem::path& path, std::chrono::system_clock::time_point now) {
    auto loaded = load_config(path);
    // A missing config.json is a success with an empty optional and leaves here; it is never
    // treated as unreadable.
    if (loaded) return std::move(*loaded);
    UnreadableConfig unreadable{path, loaded.error(), std::nullopt, std::nullopt};
    // Only a file is moved: a folder or a link of that name is not a
    // configuration that someone wrote, and stays where it is.
    std::error_code ec;
    // A failed status lookup does not give the type "regular" either, so nothing is moved then.
    if (fs::symlink_status(path, ec).type() != fs::file_type::regular) return std::unexpected(std::move(unreadable));
    // The result is an error even when the move works, so the caller still learns that the
    // settings were not loaded.
    auto kept = keep_config_aside(path, now);
    if (kept)
        unreadable.kept = std::move(*kept);
    else
        unreadable.keep_error = kept.error();
    return std::unexpected(std::move(unreadable));
}

}  // namespace lumidock
