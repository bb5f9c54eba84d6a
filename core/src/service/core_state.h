#pragma once

// The one shared record that the running device service works on: its
// settings, TLS identity, storage settings, status hub, the data store's
// three stores, the pending pairing token and the uploads being received.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/io_error.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "service/identity.h"
#include "service/pairing.h"
#include "service/status.h"
#include "store/config.h"
#include "store/data_dir_lock.h"
#include "store/devices.h"
#include "store/hash.h"
#include "store/index.h"
#include "store/storage.h"
#include "store/target_folder.h"
#include "store/target_folder_lock.h"
#include "store/uploads.h"

namespace lumidock {

using ReceivingSet = std::set<std::string, std::less<>>;

// The hashes of long uploads, taken up to where their last request left
// the file, so that the request completing an upload sent in many requests
// reads back only its own bytes rather than the whole file. In memory only:
// after a restart the hash starts again from the file's start. A request
// takes its upload's hasher while it holds the upload's receiving mark and
// gives it back only when the file holds every byte the hasher has read.
class KeptHashers {
public:
    // At most this many are kept; the longest kept goes first. Each holds a
    // hash state of about 2 KiB and no file.
    static constexpr std::size_t kLimit = 16;

    std::unique_ptr<FileHasher> take(std::string_view upload_id);
    void keep(std::string upload_id, std::unique_ptr<FileHasher> hasher);

private:
    std::vector<std::pair<std::string, std::unique_ptr<FileHasher>>> kept_;  // longest kept first
};

// What the state is opened with besides the data directory and the settings:
// the sources of time, randomness and network addresses (replaced in tests)
// and the address of the pairing web page.
struct CoreOptions {
    const platform::Clock* clock = &platform::system_clock();
    platform::RandomSource* random = &platform::system_random();
    InterfaceAddressSource interface_addresses = system_interface_addresses();
    std::string pair_page_url = std::string(kDefaultPairPageUrl);
};

namespace core_state_detail {
struct SharedRecords;
}

// Shared by reference counting between the shell's backend, the server, its
// connections, handlers, timers and blocking jobs. Never changed in place:
// new settings mean a new CoreState.
//
// Successive states of the same data directory within one process share the
// three stores and the receiving set, so that requests still running on an
// old server after a restart never keep a second copy of a record file, nor
// append to an upload that the new server is receiving.
struct CoreState : std::enable_shared_from_this<CoreState> {
private:
    std::shared_ptr<core_state_detail::SharedRecords> records_;

public:
    CoreState(std::shared_ptr<core_state_detail::SharedRecords> records, Config config, Identity identity,
              CoreOptions options);
    CoreState(const CoreState&) = delete;
    CoreState& operator=(const CoreState&) = delete;

    const Config config;
    const Identity identity;
    const Storage storage;
    // The target folder's lock while this state serves it.
    TargetFolderClaim target_claim;
    const CoreOptions options;
    StatusHub hub;
    Guarded<DeviceStore>& devices;
    Guarded<SessionStore>& sessions;
    Guarded<IndexStore>& index;
    Guarded<PairingState> pairing;
    Guarded<ReceivingSet>& receiving;
    Guarded<KeptHashers>& hashers;

    // True when the id was not being received and now is; false (nothing
    // changes) when it is already.
    bool mark_receiving(std::string_view upload_id);
    void unmark_receiving(std::string_view upload_id);
};

// Marks an upload as being received for as long as it lives, whichever way
// the handler ends (an answer, an error, a dropped connection); holds the
// state so that the mark is always taken out of the set it went into.
class ReceivingGuard {
public:
    // None when the upload is being received already.
    static std::optional<ReceivingGuard> acquire(CoreState& state, std::string upload_id);

    ReceivingGuard(ReceivingGuard&& other) noexcept = default;
    ReceivingGuard& operator=(ReceivingGuard&& other) noexcept;
    ReceivingGuard(const ReceivingGuard&) = delete;
    ReceivingGuard& operator=(const ReceivingGuard&) = delete;
    ~ReceivingGuard();

    const std::string& upload_id() const { return upload_id_; }

private:
    ReceivingGuard(std::shared_ptr<CoreState> state, std::string upload_id)
        : state_(std::move(state)), upload_id_(std::move(upload_id)) {}
    void release();

    std::shared_ptr<CoreState> state_;
    std::string upload_id_;
};

// The pairing operations over the state's pairing lock, server name,
// fingerprint and address source (pairing.h).
PairingPayload new_pairing_offer(CoreState& state, std::uint16_t port);
void stop_pairing(CoreState& state);

// Probes the target folder as write_probe does, taking its lock first while
// the state does not hold it yet. A folder that another data directory's
// service holds is not available. Blocking.
StorageResult<void> probe_target_folder(CoreState& state, ProbeDepth depth = ProbeDepth::Whole);

// Why the state could not be opened.
class CoreError {
public:
    enum class Kind { Io, Identity, DataDir, TargetFolder };

    // `what`: "paired_devices.json" or "sessions.json".
    static CoreError io(std::string what, IoError source);
    static CoreError identity(IdentityError source);
    // The data directory is served by another program, or cannot be locked.
    static CoreError data_dir(const DataDirLockError& source);
    // Another data directory's service holds the target folder.
    static CoreError target_folder(TargetFolderLockError source);

    Kind kind() const { return kind_; }
    const std::string& what() const { return what_; }
    // Whether another program serves the data directory.
    bool data_dir_in_use() const { return in_use_ && kind_ == Kind::DataDir; }
    // Whether another data directory's service holds the target folder; the
    // folder and the holder are in target_folder_error().
    bool target_folder_in_use() const { return kind_ == Kind::TargetFolder; }
    const std::optional<TargetFolderLockError>& target_folder_error() const { return target_folder_error_; }
    // "could not read {what}: {source}", or the identity's or the lock's
    // error's own text.
    std::string text() const;

private:
    CoreError(Kind kind, std::string what, std::string source_text, bool in_use = false)
        : kind_(kind), what_(std::move(what)), source_text_(std::move(source_text)), in_use_(in_use) {}

    Kind kind_;
    std::string what_;
    std::string source_text_;
    bool in_use_ = false;
    std::optional<TargetFolderLockError> target_folder_error_;
};

inline constexpr std::string_view kIdentityFolderName = "identity";
inline constexpr std::string_view kPairedDevicesFileName = "paired_devices.json";
inline constexpr std::string_view kSessionsFileName = "sessions.json";
inline constexpr std::string_view kIndexFolderName = "index";

// Locks the data directory (lock_data_dir: shared with every state of it in
// this process, refused while another program holds it), loads or creates
// the identity, loads the paired devices and the upload sessions (or takes
// over the stores of a state of the same data directory that is still
// alive), locks the target folder (refused while another data directory's
// service holds it, before anything is written there) and probes it: a
// folder that cannot be locked or written shows as the hub's error, it does
// not fail the opening. Logs nothing but a file system without locks. The
// data directory's lock lives as long as the stores, the target folder's as
// long as the states that serve it, so a restart in the same process keeps
// both throughout.
std::expected<std::shared_ptr<CoreState>, CoreError> open_core_state(const std::filesystem::path& data_dir, Config config,
                                                                     CoreOptions options = {});

}  // namespace lumidock
