#pragma once

// The paired phones, kept in "paired_devices.json".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "platform/clock.h"
#include "store/json_record.h"

namespace lumidock {

struct PairedDevice {
    std::string fingerprint;   // the phone's client-certificate fingerprint
    std::string display_name;  // as the phone sent it, trimmed
    std::string folder_name;   // its folder directly below the target folder
    std::string paired_at;     // RFC 3339 UTC; empty when the clock was out of range

    friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

// The path of "paired_devices.json" and the devices in file order.
struct DeviceStore {
    std::filesystem::path path;
    std::vector<PairedDevice> devices;
};

// One device as a record (the page command lists devices with it, compact).
const json::Codec<PairedDevice>& paired_device_codec();

// An empty store when the file (or a folder on its path) does not exist.
IoResult<DeviceStore> load_paired_devices(const std::filesystem::path& path);
IoResult<void> save_paired_devices(const DeviceStore& store);

// The first device with exactly this fingerprint; valid while the caller
// holds the store.
const PairedDevice* find_paired_device(const DeviceStore& store, std::string_view fingerprint);

struct UpsertResult {
    PairedDevice device;
    // The device of another fingerprint whose folder this one took over.
    std::optional<PairedDevice> replaced;
};

// Adds a device for `fingerprint` unless it is paired already (then its
// record comes back unchanged and nothing is written). A device whose folder
// name equals the new one, ASCII letters compared case-insensitively, is
// replaced and hands its folder name over.
IoResult<UpsertResult> upsert_paired_device(DeviceStore& store, std::string_view fingerprint, std::string_view display_name,
                                            const platform::Clock& clock = platform::system_clock());

// Removes every device with this fingerprint; false (and no write) when none.
IoResult<bool> remove_paired_device(DeviceStore& store, std::string_view fingerprint);

}  // namespace lumidock
