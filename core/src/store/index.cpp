#include "store/index.h"

#include <algorithm>
#include <system_error>

#include "base/text.h"
#include "platform/files.h"
#include "store/record_file.h"

namespace lumidock {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIndexExtension = ".json";
constexpr std::string_view kReplacedSuffix = ".replaced";
constexpr std::string_view kJournalSuffix = ".journal";

std::vector<IndexEntry>::const_iterator find_same_file(const std::vector<IndexEntry>& entries, std::string_view name,
                                                       std::uint64_t size, std::string_view hash) {
    return std::find_if(entries.begin(), entries.end(),
                        [&](const IndexEntry& e) { return same_file(e, name, size, hash); });
}

// The entries of a journal's complete lines; std::nullopt when there is no
// journal.
IoResult<std::optional<std::vector<IndexEntry>>> read_journal(const fs::path& path) {
    auto bytes = read_file_if_exists(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::optional<std::vector<IndexEntry>>{};
    std::vector<IndexEntry> entries;
    std::string_view rest = **bytes;
    for (;;) {
        const auto end = rest.find('\n');
        if (end == std::string_view::npos) break;
        auto entry = json::parse(rest.substr(0, end), index_entry_codec());
        if (!entry) return std::unexpected(IoError::invalid_data(entry.error().text(), path));
        entries.push_back(std::move(*entry));
        rest.remove_prefix(end + 1);
    }
    return std::optional<std::vector<IndexEntry>>(std::move(entries));
}

// Removes the device's journal after its entries went into the file. A
// journal that stays (a failed removal, or one lost to a crash) only
// repeats entries that the file holds, and is dropped once more by the
// next whole write.
void drop_journal(IndexStore& store, std::string_view fingerprint) {
    const auto it = store.journals.find(fingerprint);
    std::error_code ec;
    const auto path = store.folder / (std::string(fingerprint) + std::string(kIndexExtension) + std::string(kJournalSuffix));
    fs::remove(path, ec);
    const bool stays = static_cast<bool>(ec);
    if (it != store.journals.end()) {
        it->second = IndexStore::Journal{0, stays};
    } else if (stays) {
        store.journals.emplace(std::string(fingerprint), IndexStore::Journal{0, true});
    }
}

}  // namespace

bool same_file(const IndexEntry& entry, std::string_view name, std::uint64_t size, std::string_view hash) {
    return entry.name == name && entry.size == size && entry.hash == hash;
}

const json::Codec<IndexEntry>& index_entry_codec() {
    static const auto codec = json::record<IndexEntry>("IndexEntry", {
                                                                         json::field("name", &IndexEntry::name),
                                                                         json::field("size", &IndexEntry::size),
                                                                         json::field("hash", &IndexEntry::hash),
                                                                         json::field("stored_path", &IndexEntry::stored_path),
                                                                         json::field("capture_time", &IndexEntry::capture_time),
                                                                         json::field("album", &IndexEntry::album),
                                                                     });
    return codec;
}

const json::Codec<DeviceIndex>& device_index_codec() {
    static const auto codec = json::record<DeviceIndex>(
        "DeviceIndex", {json::field("entries", &DeviceIndex::entries, json::list_of(index_entry_codec()))});
    return codec;
}

fs::path index_file_path(const IndexStore& store, std::string_view fingerprint) {
    return store.folder / (std::string(fingerprint) + std::string(kIndexExtension));
}

fs::path index_journal_path(const IndexStore& store, std::string_view fingerprint) {
    auto path = index_file_path(store, fingerprint);
    path += std::string(kJournalSuffix);
    return path;
}

IoResult<std::reference_wrapper<std::vector<IndexEntry>>> load_device_index(IndexStore& store, std::string_view fingerprint) {
    if (const auto it = store.devices.find(fingerprint); it != store.devices.end()) return std::ref(it->second);

    auto index = read_record_file(index_file_path(store, fingerprint), device_index_codec());
    if (!index) return std::unexpected(index.error());
    auto journal = read_journal(index_journal_path(store, fingerprint));
    if (!journal) return std::unexpected(journal.error());
    std::vector<IndexEntry> entries = std::move(*index).value_or(DeviceIndex{}).entries;
    if (*journal) {
        // A crash between writing the file whole and dropping the journal
        // leaves entries in both: they are listed once.
        for (IndexEntry& entry : **journal) {
            if (find_same_file(entries, entry.name, entry.size, entry.hash) == entries.end())
                entries.push_back(std::move(entry));
        }
    }
    auto [it, inserted] = store.devices.emplace(std::string(fingerprint), std::move(entries));
    if (*journal) {
        // Folded at once, so that the file alone is the whole index again
        // and appends never follow a line left unfinished. When that fails
        // the next entry tries again.
        store.journals[std::string(fingerprint)] = IndexStore::Journal{(*journal)->size(), true};
        (void)save_device_index(store, fingerprint);
    }
    return std::ref(it->second);
}

IoResult<std::optional<IndexEntry>> find_index_entry(IndexStore& store, std::string_view fingerprint, std::string_view name,
                                                     std::uint64_t size, std::string_view hash) {
    auto entries = load_device_index(store, fingerprint);
    if (!entries) return std::unexpected(entries.error());
    const auto& list = entries->get();
    const auto it = find_same_file(list, name, size, hash);
    if (it == list.end()) return std::optional<IndexEntry>{};
    return std::optional<IndexEntry>(*it);
}

IoResult<void> add_index_entry(IndexStore& store, std::string_view fingerprint, IndexEntry entry) {
    auto entries = load_device_index(store, fingerprint);
    if (!entries) return std::unexpected(entries.error());
    auto& list = entries->get();
    if (find_same_file(list, entry.name, entry.size, entry.hash) != list.end()) return {};
    list.push_back(std::move(entry));
    return save_device_index(store, fingerprint);
}

IoResult<void> record_index_entry(IndexStore& store, std::string_view fingerprint, IndexEntry entry) {
    auto entries = load_device_index(store, fingerprint);
    if (!entries) return std::unexpected(entries.error());
    auto& list = entries->get();
    IndexStore::Journal& journal = store.journals[std::string(fingerprint)];
    if (find_same_file(list, entry.name, entry.size, entry.hash) != list.end()) {
        // Known in memory, but maybe only there: after a failed write the
        // file catches up before the caller may answer that it is stored.
        if (journal.rewrite) return save_device_index(store, fingerprint);
        return {};
    }

    auto line = json::render(entry, index_entry_codec(), json::Style::Compact);
    if (!line) return std::unexpected(IoError::invalid_data(std::move(line.error()), index_journal_path(store, fingerprint)));
    *line += '\n';
    list.push_back(std::move(entry));

    if (journal.rewrite || journal.entries + 1 >= kIndexJournalFold) {
        auto saved = save_device_index(store, fingerprint);
        if (!saved) journal.rewrite = true;
        return saved;
    }
    if (auto created = create_private_folder(store.folder); !created) {
        journal.rewrite = true;
        return created;
    }
    if (auto appended = platform::append_durably(index_journal_path(store, fingerprint), *line); !appended) {
        // Part of the line may be in the journal now: the whole file takes
        // the entry instead, and drops the journal.
        journal.rewrite = true;
        return save_device_index(store, fingerprint);
    }
    ++journal.entries;
    return {};
}

IoResult<void> save_device_index(IndexStore& store, std::string_view fingerprint) {
    // The list is lent to the record for the save rather than copied: with
    // tens of thousands of entries the copy cost as much as the writing.
    DeviceIndex index;
    const auto it = store.devices.find(fingerprint);
    struct GiveBack {
        DeviceIndex& index;
        std::vector<IndexEntry>* list;
        ~GiveBack() {
            if (list != nullptr) list->swap(index.entries);
        }
    } give_back{index, it == store.devices.end() ? nullptr : &it->second};
    if (give_back.list != nullptr) give_back.list->swap(index.entries);
    auto saved = write_record_file(index_file_path(store, fingerprint), index, device_index_codec(),
                                   json::Style::Compact, store.save_buffer);
    if (!saved) return saved;
    drop_journal(store, fingerprint);
    return {};
}

IoResult<void> replace_device_index(IndexStore& store, std::string_view fingerprint, std::vector<IndexEntry> entries) {
    if (const auto it = store.devices.find(fingerprint); it != store.devices.end()) {
        it->second = std::move(entries);
    } else {
        store.devices.emplace(std::string(fingerprint), std::move(entries));
    }
    return save_device_index(store, fingerprint);
}

IoResult<std::size_t> adopt_device_index(IndexStore& store, std::string_view old_fingerprint,
                                         std::string_view new_fingerprint) {
    auto old_entries = load_device_index(store, old_fingerprint);
    if (!old_entries) return std::unexpected(old_entries.error());
    std::vector<IndexEntry> merged = old_entries->get();

    auto new_entries = load_device_index(store, new_fingerprint);
    if (!new_entries) return std::unexpected(new_entries.error());
    for (const auto& entry : new_entries->get()) {
        if (find_same_file(merged, entry.name, entry.size, entry.hash) == merged.end()) merged.push_back(entry);
    }
    const std::size_t count = merged.size();

    if (auto replaced = replace_device_index(store, new_fingerprint, std::move(merged)); !replaced) {
        return std::unexpected(replaced.error());
    }
    if (const auto it = store.devices.find(old_fingerprint); it != store.devices.end()) store.devices.erase(it);
    // The new fingerprint is live again even if it had been adopted itself
    // once (a phone going back to an earlier certificate).
    if (const auto it = store.adopted_by.find(new_fingerprint); it != store.adopted_by.end()) store.adopted_by.erase(it);
    store.adopted_by.insert_or_assign(std::string(old_fingerprint), std::string(new_fingerprint));

    // The old file stays as a record of what was handed over, under a name
    // that no reader picks up again.
    // Its entries are in the merged file now.
    drop_journal(store, old_fingerprint);
    const auto old_path = index_file_path(store, old_fingerprint);
    std::error_code ec;
    const bool old_file_there = fs::exists(old_path, ec);
    // One that can not be looked at would be read as a live index again at
    // the next start: that is told, not passed over.
    if (ec) return std::unexpected(IoError::os(ec, old_path));
    if (old_file_there) {
        auto renamed_to = old_path;
        renamed_to += std::string(kReplacedSuffix);
        fs::rename(old_path, renamed_to, ec);
        if (ec) return std::unexpected(IoError::os(ec, old_path));
    }
    return count;
}

std::string index_owner(const IndexStore& store, std::string_view fingerprint) {
    std::string owner(fingerprint);
    // Each step follows one adoption; there are no more steps than entries.
    for (std::size_t step = 0; step < store.adopted_by.size(); ++step) {
        const auto it = store.adopted_by.find(owner);
        if (it == store.adopted_by.end()) break;
        owner = it->second;
    }
    return owner;
}

IoResult<std::vector<std::string>> list_index_files(const IndexStore& store) {
    std::vector<std::string> fingerprints;
    std::error_code ec;
    fs::directory_iterator it(store.folder, ec);
    if (ec == std::errc::no_such_file_or_directory) return fingerprints;
    if (ec) return std::unexpected(IoError::os(ec, store.folder));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(IoError::os(ec, store.folder));
        std::string name = it->path().filename().native();
        if (!is_valid_utf8(name)) continue;
        // A device whose stored files are all still in its journal has no
        // index file yet, and it has an index all the same.
        if (name.ends_with(kJournalSuffix)) name.resize(name.size() - kJournalSuffix.size());
        if (!name.ends_with(kIndexExtension)) continue;
        name.resize(name.size() - kIndexExtension.size());
        if (std::ranges::find(fingerprints, name) == fingerprints.end()) fingerprints.push_back(std::move(name));
    }
    return fingerprints;
}

}  // namespace lumidock
