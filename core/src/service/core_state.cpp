#include "service/core_state.h"

#include <algorithm>
#include <map>

#include "base/log.h"
#include "store/target_folder.h"

namespace lumidock {
namespace core_state_detail {

namespace fs = std::filesystem;

// The records of one data directory that every CoreState of it shares.
struct SharedRecords {
    SharedRecords(fs::path dir, std::shared_ptr<DataDirLock> data_dir_lock, DeviceStore device_store,
                  SessionStore session_store, IndexStore index_store)
        : data_dir(std::move(dir)),
          lock(std::move(data_dir_lock)),
          devices(std::move(device_store)),
          sessions(std::move(session_store)),
          index(std::move(index_store)) {}

    const fs::path data_dir;
    // Held for as long as any state of the directory serves from its files.
    std::shared_ptr<DataDirLock> lock;
    Guarded<DeviceStore> devices;
    Guarded<SessionStore> sessions;
    Guarded<IndexStore> index;
    Guarded<ReceivingSet> receiving;
    Guarded<KeptHashers> hashers;
};

}  // namespace core_state_detail

namespace {

namespace fs = std::filesystem;
using core_state_detail::SharedRecords;

// The records of each data directory in use, by its canonical path. Only
// weak references: the records go when the last state of a directory goes,
// and the next opening reads the files afresh.
struct Registry {
    // Also keeps two openings of one directory from both reading its files
    // and ending up with two copies of its records.
    std::mutex mutex;
    std::map<fs::path, std::weak_ptr<SharedRecords>> records;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

fs::path registry_key(const fs::path& data_dir) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
    if (ec) return fs::absolute(data_dir).lexically_normal();
    return key;
}

}  // namespace

CoreState::CoreState(std::shared_ptr<SharedRecords> records, Config settings, Identity tls_identity,
                     CoreOptions open_options)
    : records_(std::move(records)),
      config(std::move(settings)),
      identity(std::move(tls_identity)),
      storage{config.target_dir, config.folder_layout},
      target_claim(storage, records_->data_dir),
      options(std::move(open_options)),
      hub(*options.clock),
      devices(records_->devices),
      sessions(records_->sessions),
      index(records_->index),
      pairing(*options.clock, *options.random),
      receiving(records_->receiving),
      hashers(records_->hashers) {}

bool CoreState::mark_receiving(std::string_view upload_id) {
    auto set = receiving.lock();
    return set->emplace(upload_id).second;
}

void CoreState::unmark_receiving(std::string_view upload_id) {
    auto set = receiving.lock();
    if (const auto it = set->find(upload_id); it != set->end()) set->erase(it);
}

std::unique_ptr<FileHasher> KeptHashers::take(std::string_view upload_id) {
    const auto it = std::ranges::find(kept_, upload_id, [](const auto& entry) { return std::string_view(entry.first); });
    if (it == kept_.end()) return nullptr;
    auto hasher = std::move(it->second);
    kept_.erase(it);
    return hasher;
}

void KeptHashers::keep(std::string upload_id, std::unique_ptr<FileHasher> hasher) {
    (void)take(upload_id);
    if (kept_.size() >= kLimit) kept_.erase(kept_.begin());
    kept_.emplace_back(std::move(upload_id), std::move(hasher));
}

std::optional<ReceivingGuard> ReceivingGuard::acquire(CoreState& state, std::string upload_id) {
    if (!state.mark_receiving(upload_id)) return std::nullopt;
    return ReceivingGuard(state.shared_from_this(), std::move(upload_id));
}

ReceivingGuard& ReceivingGuard::operator=(ReceivingGuard&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        upload_id_ = std::move(other.upload_id_);
    }
    return *this;
}

ReceivingGuard::~ReceivingGuard() { release(); }

void ReceivingGuard::release() {
    if (state_) state_->unmark_receiving(upload_id_);
    state_.reset();
}

PairingPayload new_pairing_offer(CoreState& state, std::uint16_t port) {
    return new_pairing_offer(state.pairing, state.config.server_name, state.identity.fingerprint, port,
                             state.options.interface_addresses);
}

void stop_pairing(CoreState& state) { stop_pairing(state.pairing); }

CoreError CoreError::io(std::string what, IoError source) { return {Kind::Io, std::move(what), source.text()}; }

CoreError CoreError::identity(IdentityError source) { return {Kind::Identity, {}, source.text()}; }

CoreError CoreError::data_dir(const DataDirLockError& source) {
    return {Kind::DataDir, {}, source.text(), source.kind() == DataDirLockError::Kind::InUse};
}

CoreError CoreError::target_folder(TargetFolderLockError source) {
    CoreError error(Kind::TargetFolder, {}, source.text(), true);
    error.target_folder_error_ = std::move(source);
    return error;
}

std::string CoreError::text() const {
    if (kind_ == Kind::Io) return "could not read " + what_ + ": " + source_text_;
    return source_text_;
}

std::expected<std::shared_ptr<CoreState>, CoreError> open_core_state(const std::filesystem::path& data_dir, Config config,
                                                                     CoreOptions options) {
    std::shared_ptr<SharedRecords> records;
    std::optional<Identity> identity;
    {
        Registry& shared = registry();
        const std::lock_guard lock(shared.mutex);

        // Before anything is created or read: the identity and the records
        // are only ever this program's while it holds the directory.
        auto data_dir_lock = lock_data_dir(data_dir);
        if (!data_dir_lock) return std::unexpected(CoreError::data_dir(data_dir_lock.error()));

        auto loaded_identity = load_or_create_identity(data_dir / kIdentityFolderName, config.server_name, *options.clock);
        if (!loaded_identity) return std::unexpected(CoreError::identity(std::move(loaded_identity.error())));
        identity = std::move(*loaded_identity);

        std::erase_if(shared.records, [](const auto& entry) { return entry.second.expired(); });
        const fs::path key = registry_key(data_dir);
        records = shared.records[key].lock();
        if (!records) {
            // The stores in memory are the truth while any state of this
            // directory lives; only without one are the files read.
            auto devices = load_paired_devices(data_dir / kPairedDevicesFileName);
            if (!devices) return std::unexpected(CoreError::io(std::string(kPairedDevicesFileName), devices.error()));
            auto sessions = load_sessions(data_dir / kSessionsFileName);
            if (!sessions) return std::unexpected(CoreError::io(std::string(kSessionsFileName), sessions.error()));
            // The identity is the data directory's own: it goes with the
            // directory and no other one has it.
            sessions->owner = identity->fingerprint;
            records = std::make_shared<SharedRecords>(data_dir, std::move(*data_dir_lock), std::move(*devices),
                                                      std::move(*sessions), IndexStore(data_dir / kIndexFolderName));
            shared.records[key] = records;
        }
    }

    auto state = std::make_shared<CoreState>(std::move(records), std::move(config), std::move(*identity),
                                             std::move(options));
    // Outside the registry's lock: the claim and the probe may wait on a
    // slow volume. A folder held by another data directory's service stops
    // the opening before anything is written there; one that cannot be
    // locked now is claimed again by the probe before each upload.
    if (auto claimed = state->target_claim.take();
        !claimed && claimed.error().kind() == TargetFolderLockError::Kind::InUse)
        return std::unexpected(CoreError::target_folder(std::move(claimed.error())));
    if (auto probed = probe_target_folder(*state); probed) {
        state->hub.set_error(std::nullopt);
    } else {
        // Said at once, in both programs' logs, not first at a phone's
        // upload; the service serves on and probes again before each one.
        log::warn("files cannot be stored in the target folder now",
                  {{"target_dir", log::quoted(state->storage.target_dir)}, {"error", probed.error().text()}});
        state->hub.set_storage_error(probed.error());
    }
    return state;
}

StorageResult<void> probe_target_folder(CoreState& state, ProbeDepth depth) {
    if (auto claimed = state.target_claim.take();
        !claimed && claimed.error().kind() == TargetFolderLockError::Kind::InUse)
        return std::unexpected(StorageError::target_unavailable(claimed.error().text()));
    return write_probe(state.storage, depth);
}

}  // namespace lumidock
