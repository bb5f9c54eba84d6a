#pragma once

// Background work of the device service: the maintenance task beside every
// running server (hourly session sweep, stall check of the status every five
// seconds), the sweep itself, and the re-sort job over every device.

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/shutdown.h"
#include "store/resort.h"
#include "store/uploads.h"

namespace lumidock {

struct CoreState;

struct MaintenanceSchedule {
    // Between two session sweeps; the first comes one period after the
    // start, which sweeps by itself.
    std::chrono::steady_clock::duration sweep_period = std::chrono::hours(1);
    // Between two stall checks; the first runs at once.
    std::chrono::steady_clock::duration stall_check_period = std::chrono::seconds(5);
    // A transfer without progress for this long leaves the status.
    std::chrono::steady_clock::duration stalled_after = std::chrono::seconds(30);
};

// Runs until `shutdown` fires or its sender is gone. The sweep runs on
// `blocking` and is awaited; while it runs, neither the stall check nor the
// stop is looked at.
asio::awaitable<void> run_maintenance(std::shared_ptr<CoreState> state, ShutdownReceiver shutdown,
                                      asio::any_io_executor blocking, MaintenanceSchedule schedule = {});

// Takes out the sessions idle for more than seven days and deletes their
// temporary files, then the temporary files of no session. Blocking.
void expire_upload_sessions(CoreState& state);

// How long a temporary file that this data directory did not make is kept
// after its last change: more than any session of any data directory lives
// (7 days without progress, swept hourly), with a day to spare for the
// clocks of a network share.
inline constexpr std::chrono::seconds kUnknownTempFileMaxAge =
    std::chrono::seconds(kSessionMaxAgeSeconds) + std::chrono::hours(24);

// Deletes the temporary files of uploads that no session of this data
// directory knows: at once those whose id this data directory made
// (is_own_upload_id), others only once unchanged for longer than
// kUnknownTempFileMaxAge, since another data directory on the same target
// folder may still resume them. Leftover write probes go only while the
// state holds the target folder's lock (see TargetFolderClaim). Blocking.
void remove_orphaned_temp_files(CoreState& state);

// Moves every device's stored files to the folders of the layout in force and
// rewrites its index; the counts of all devices summed. Blocking. Entries
// that uploads add to an index while its files are moved are kept; a device
// re-paired while its files are moved has the new paths written to the
// adopting index instead of its own.
ResortReport resort_all_indexes(CoreState& state);

// Appends to `resorted` (a device's entries as the re-sort left them) every
// entry of `current` (the device's list now) that it lacks, compared by name,
// size and hash: the files stored while the others were being moved.
void merge_added_entries(std::vector<IndexEntry>& resorted, const std::vector<IndexEntry>& current);

// Sets the new `stored_path` of every entry that the re-sort moved (`before`
// and `after` are its list before and after, in the same order) in
// `owner_entries`, the list of the index that adopted them meanwhile.
void carry_moves_over(std::vector<IndexEntry>& owner_entries, const std::vector<IndexEntry>& before,
                      const std::vector<IndexEntry>& after);

}  // namespace lumidock
