#include "store/devices.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "store/date_time.h"
#include "store/names.h"
#include "store/record_file.h"

namespace lumidock {
namespace {

const json::Codec<std::vector<PairedDevice>>& device_list_codec() {
    static const auto codec = json::list_of(paired_device_codec());
    return codec;
}

// Folder names are compared as Windows compares file names in the ASCII
// range, so that two devices never share a folder on a case-insensitive
// volume; other letters must match exactly.
bool same_folder_name(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_iequals(a, b); }

}  // namespace

const json::Codec<PairedDevice>& paired_device_codec() {
    static const auto codec = json::record<PairedDevice>("PairedDevice", {
                                                                             json::field("fingerprint", &PairedDevice::fingerprint),
                                                                             json::field("display_name", &PairedDevice::display_name),
                                                                             json::field("folder_name", &PairedDevice::folder_name),
                                                                             json::field("paired_at", &PairedDevice::paired_at),
                                                                         });
    return codec;
}

IoResult<DeviceStore> load_paired_devices(const std::filesystem::path& path) {
    auto devices = read_record_file(path, device_list_codec());
    if (!devices) return std::unexpected(devices.error());
    return DeviceStore{path, std::move(*devices).value_or(std::vector<PairedDevice>{})};
}

IoResult<void> save_paired_devices(const DeviceStore& store) {
    return write_record_file(store.path, store.devices, device_list_codec(), json::Style::Pretty);
}

const PairedDevice* find_paired_device(const DeviceStore& store, std::string_view fingerprint) {
    const auto it = std::find_if(store.devices.begin(), store.devices.end(),
                                 [&](const PairedDevice& d) { return d.fingerprint == fingerprint; });
    return it == store.devices.end() ? nullptr : &*it;
}

IoResult<UpsertResult> upsert_paired_device(DeviceStore& store, std::string_view fingerprint, std::string_view display_name,
                                            const platform::Clock& clock) {
    if (const PairedDevice* known = find_paired_device(store, fingerprint)) return UpsertResult{*known, std::nullopt};

    PairedDevice device;
    device.fingerprint = std::string(fingerprint);
    // Direction controls go before the trim: one in front of a blank would
    // otherwise keep the blank.
    device.display_name = std::string(trim_white_space(drop_bidi_controls(display_name)));
    device.folder_name = sanitize_folder_name(display_name);
    // The record keeps the time to 100 ns, as the file format has always had it.
    const auto now = std::chrono::floor<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(clock.now());
    device.paired_at = format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::system_clock::duration>(now)).value_or("");

    // A phone that pairs again under a new certificate but the same name
    // takes over the old record's folder, spelled as it is on disk.
    std::optional<PairedDevice> replaced;
    const auto same_folder = std::find_if(store.devices.begin(), store.devices.end(), [&](const PairedDevice& d) {
        return same_folder_name(d.folder_name, device.folder_name);
    });
    if (same_folder != store.devices.end()) {
        replaced = std::move(*same_folder);
        store.devices.erase(same_folder);
        device.folder_name = replaced->folder_name;
    }

    store.devices.push_back(device);
    if (auto saved = save_paired_devices(store); !saved) return std::unexpected(saved.error());
    return UpsertResult{std::move(device), std::move(replaced)};
}

IoResult<bool> remove_paired_device(DeviceStore& store, std::string_view fingerprint) {
    const auto removed = std::erase_if(store.devices, [&](const PairedDevice& d) { return d.fingerprint == fingerprint; });
    if (removed == 0) return false;
    if (auto saved = save_paired_devices(store); !saved) return std::unexpected(saved.error());
    return true;
}

}  // namespace lumidock
