#include "store/index.h"

#include <algorithm>
#include <system_error>

#include "base/text.h"
#include "store/record_file.h"

namespace lumidock {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIndexExtension = ".json";
constexpr std::string_view kReplacedSuffix = ".replaced";

std::vector<IndexEntry>::const_iterator find_same_file(const std::vector<IndexEntry>& entries, std::string_view name,
                                                       std::uint64_t size, std::string_view hash) {
    return std::find_if(entries.begin(), entries.end(),
                        [&](const IndexEntry& e) { return same_file(e, name, size, hash); });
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

IoResult<std::reference_wrapper<std::vector<IndexEntry>>> load_device_index(IndexStore& store, std::string_view fingerprint) {
    if (const auto it = store.devices.find(fingerprint); it != store.devices.end()) return std::ref(it->second);

    auto index = read_record_file(index_file_path(store, fingerprint), device_index_codec());
    if (!index) return std::unexpected(index.error());
    auto [it, inserted] =
        store.devices.emplace(std::string(fingerprint), std::move(*index).value_or(DeviceIndex{}).entries);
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
    return write_record_file(index_file_path(store, fingerprint), index, device_index_codec(), json::Style::Compact,
                             store.save_buffer);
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
    const auto old_path = index_file_path(store, old_fingerprint);
    std::error_code ec;
    if (fs::exists(old_path, ec)) {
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

std::vector<std::string> list_index_files(const IndexStore& store) {
    std::vector<std::string> fingerprints;
    std::error_code ec;
    fs::directory_iterator it(store.folder, ec);
    if (ec) return fingerprints;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().native();
        if (!is_valid_utf8(name) || !name.ends_with(kIndexExtension)) continue;
        fingerprints.push_back(name.substr(0, name.size() - kIndexExtension.size()));
    }
    return fingerprints;
}

}  // namespace lumidock
