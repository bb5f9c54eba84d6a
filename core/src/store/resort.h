#pragma once

// Moving one device's stored files to the folders of the layout in force.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "store/index.h"
#include "store/storage.h"

namespace lumidock {

// Each index entry is counted once: its file was moved (or found stored
// identically at its new place), already lay in the right folder, was not
// there (or lies outside the target folder), or could not be moved.
struct ResortReport {
    std::uint64_t moved = 0;
    std::uint64_t unchanged = 0;
    std::uint64_t missing = 0;
    std::uint64_t errors = 0;

    ResortReport& operator+=(const ResortReport& other);
    friend bool operator==(const ResortReport&, const ResortReport&) = default;
};

// "ResortReport { moved: 1, unchanged: 0, missing: 0, errors: 0 }".
std::string to_string(const ResortReport& report);

// Moves the files of `entries` (a copy of one device's index) to the date
// folders of `storage.layout`, updates the moved entries' stored paths, and
// then removes the folders that the moves left empty. Failures with single
// files are logged and counted; the walk goes on.
ResortReport resort_device_files(const Storage& storage, std::vector<IndexEntry>& entries,
                                 const platform::Clock& clock = platform::system_clock());

}  // namespace lumidock
