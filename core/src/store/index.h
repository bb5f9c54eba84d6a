#pragma once

// Per-device indexes of stored files: "index/<fingerprint>.json" in the data
// directory, loaded on first use and kept in memory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "store/json_record.h"

namespace lumidock {

struct IndexEntry {
    std::string name;  // announced name, sanitised; not the name on disk
    std::uint64_t size = 0;
    std::string hash;
    std::filesystem::path stored_path;  // the file in the target folder holding this content
    std::optional<std::string> capture_time;
    std::optional<std::string> album;

    friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

// Entries describe the same file when name, size and hash are equal.
bool same_file(const IndexEntry& entry, std::string_view name, std::uint64_t size, std::string_view hash);

struct DeviceIndex {
    std::vector<IndexEntry> entries;
};

const json::Codec<IndexEntry>& index_entry_codec();
const json::Codec<DeviceIndex>& device_index_codec();

// The folder "index" and the devices' lists read so far. A list in the map is
// the truth for its device; files are not read again.
struct IndexStore {
    explicit IndexStore(std::filesystem::path index_folder) : folder(std::move(index_folder)) {}

    std::filesystem::path folder;
    std::map<std::string, std::vector<IndexEntry>, std::less<>> devices;
    // The text of the last save, kept for its memory: an index is rewritten
    // whole after every stored file, and filling fresh memory each time cost
    // more than the rendering itself.
    std::string save_buffer;
    // Old fingerprint to the one that adopted its index, for work that
    // copied an index out before the adoption and writes it back after.
    std::map<std::string, std::string, std::less<>> adopted_by;
    // Per device: the entries appended to its journal since its file was
    // last written whole, and whether the next entry must rewrite the file
    // instead (a failed append may have left part of a line behind, or a
    // failed write left the file without an entry that memory holds).
    struct Journal {
        std::size_t entries = 0;
        bool rewrite = false;
    };
    std::map<std::string, Journal, std::less<>> journals;
};

// Entries recorded through the journal before the index file is written
// whole again and the journal dropped.
inline constexpr std::size_t kIndexJournalFold = 256;

// "<folder>/<fingerprint>.json".
std::filesystem::path index_file_path(const IndexStore& store, std::string_view fingerprint);

// "<folder>/<fingerprint>.json.journal": entries recorded since the index
// file was last written whole, one compact entry object per line. Storing a
// file then costs one append and one data sync instead of rewriting the
// whole index (two syncs and a rename, and ever more bytes). A line without
// its line end was being written when the process ended; it was never
// acknowledged and is ignored.
std::filesystem::path index_journal_path(const IndexStore& store, std::string_view fingerprint);

// The device's list, read from its file on first use (a missing file is an
// empty list), followed by the entries of its journal that the file lacks;
// a journal found is folded into the file and removed. A failed read leaves
// nothing in the map.
IoResult<std::reference_wrapper<std::vector<IndexEntry>>> load_device_index(IndexStore& store, std::string_view fingerprint);

IoResult<std::optional<IndexEntry>> find_index_entry(IndexStore& store, std::string_view fingerprint, std::string_view name,
                                                     std::uint64_t size, std::string_view hash);

// Appends the entry unless the same file is listed already (then nothing is
// written). On a failed save the entry stays in memory.
IoResult<void> add_index_entry(IndexStore& store, std::string_view fingerprint, IndexEntry entry);

// Like add_index_entry, but durably appended to the device's journal, and
// the file written whole only every kIndexJournalFold entries. When this
// succeeds the entry survives a crash and is found by find_index_entry.
IoResult<void> record_index_entry(IndexStore& store, std::string_view fingerprint, IndexEntry entry);

// Writes the list whole, then drops the device's journal.
IoResult<void> save_device_index(IndexStore& store, std::string_view fingerprint);

IoResult<void> replace_device_index(IndexStore& store, std::string_view fingerprint, std::vector<IndexEntry> entries);

// Merges the old device's list with the new one's under the new
// fingerprint, drops the old one from memory and renames its file to
// "<old>.json.replaced". The number of merged entries.
IoResult<std::size_t> adopt_device_index(IndexStore& store, std::string_view old_fingerprint,
                                         std::string_view new_fingerprint);

// The fingerprint whose index holds `fingerprint`'s entries now: itself,
// or, after re-pairings, the fingerprint that adopted them last.
std::string index_owner(const IndexStore& store, std::string_view fingerprint);

// The fingerprints that have an index file or a journal, each once, in
// directory order; none without an "index" folder. A folder that can not be
// read is the error it is, not an empty one.
IoResult<std::vector<std::string>> list_index_files(const IndexStore& store);

}  // namespace lumidock
