#include "service/maintenance.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "http/runtime.h"
#include "service/core_state.h"
#include "service/handlers/upload_id.h"
#include "store/target_folder.h"

// GCC 12 inlines Asio's coroutine frame allocator into large coroutines and
// then reports its matching operator delete as mismatched (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace lumidock {

namespace {

using Clock = std::chrono::steady_clock;

// The next tick of a periodic timer. Ticks missed while the machine slept
// are not made up one after the other: the next one comes a period from now.
Clock::time_point next_tick(Clock::time_point tick, Clock::duration period) {
    tick += period;
    const auto now = Clock::now();
    return tick <= now ? now + period : tick;
}

asio::awaitable<void> wait_until(asio::steady_timer& timer, Clock::time_point when) {
    timer.expires_at(when);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> run_maintenance(std::shared_ptr<CoreState> state, ShutdownReceiver shutdown,
                                      asio::any_io_executor blocking, MaintenanceSchedule schedule) {
    using namespace asio::experimental::awaitable_operators;

    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer sweep_timer(executor);
    asio::steady_timer check_timer(executor);
    const auto start = Clock::now();
    auto next_sweep = start + schedule.sweep_period;
    auto next_check = start;

    for (;;) {
        if (shutdown.stopped()) co_return;
        const auto ready =
            co_await (shutdown.wait() || wait_until(sweep_timer, next_sweep) || wait_until(check_timer, next_check));
        switch (ready.index()) {
            case 0:
                co_return;
            case 1:
                try {
                    co_await run_blocking(blocking, [&state] { expire_upload_sessions(*state); });
                } catch (...) {
                    // The next sweep tries again; nothing is lost by waiting.
                }
                next_sweep = next_tick(next_sweep, schedule.sweep_period);
                break;
            case 2:
                (void)state->hub.prune_stalled_transfers(schedule.stalled_after);
                next_check = next_tick(next_check, schedule.stall_check_period);
                break;
        }
    }
}

void expire_upload_sessions(CoreState& state) {
    std::vector<UploadSession> expired;
    {
        auto store = state.sessions.lock();
        auto taken = take_expired_sessions(*store, kSessionMaxAgeSeconds, unix_seconds(state.options.clock->now()));
        if (!taken) {
            // Gone from memory only: the next opening of the state reads them
            // again and expires them then, temporary files included.
            log::warn("could not persist session expiry", {{"error", taken.error().text()}});
            return;
        }
        expired = std::move(*taken);
    }
    for (const UploadSession& session : expired) {
        // An id that the server can not have made (an edited
        // "sessions.json") never becomes a path to delete.
        if (is_upload_id(session.id)) {
            const auto temp_file = temp_file_path(state.storage, session.id);
            std::error_code ec;
            std::filesystem::remove(temp_file, ec);
            if (ec && ec != std::errc::no_such_file_or_directory) {
                log::warn("could not delete expired temp file", {{"path", log::quoted(temp_file)}, {"error", os_error_text(ec)}});
            }
        }
        log::info("expired upload session removed", {{"name", log::quoted(std::string_view(session.name))}, {"id", session.id}});
    }
    remove_orphaned_temp_files(state);
}

void remove_orphaned_temp_files(CoreState& state) {
    const auto folder = temp_folder_path(state.storage);
    const std::string owner = state.sessions.with([](SessionStore& store) { return store.owner; });
    // A write probe is nobody's upload; one of another service that serves
    // the folder at the same time (a share that takes no locks) is left be.
    const bool folder_held = state.target_claim.held();
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().native();
        if (is_upload_id(name)) names.push_back(std::move(name));
        // A write probe of a process that ended between writing and
        // deleting it: each probe has a name of its own, so nothing else
        // would ever take it away. One of a running announcement may go
        // too; it only finds its file gone when it deletes it.
        else if (folder_held && name.starts_with(std::string(kWriteProbeName) + "-")) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
    const auto now = state.options.clock->now();
    for (const std::string& name : names) {
        const bool known = state.sessions.with([&](SessionStore& store) { return find_session(store, name) != nullptr; });
        if (known) continue;
        const auto temp_file = folder / name;
        std::string_view removed_as = "orphaned temp file removed";
        if (!is_own_upload_id(name, owner)) {
            // Another data directory's unfinished upload on the same folder
            // (or one from before the ids were marked): kept for as long as
            // any session can live, counted from the file's last change. A
            // file whose age can not be told is kept.
            const auto changed = std::filesystem::last_write_time(temp_file, ec);
            if (ec) continue;
            const auto idle = now - std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                        std::chrono::file_clock::to_sys(changed));
            if (idle <= kUnknownTempFileMaxAge) continue;
            removed_as = "abandoned temp file removed";
        }
        // Of this data directory and no session of it knows it: left by a
        // process that ended before its session was written down, so
        // nothing can ever resume it.
        std::filesystem::remove(temp_file, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            log::warn("could not delete orphaned temp file", {{"path", log::quoted(temp_file)}, {"error", os_error_text(ec)}});
        } else if (!ec) {
            log::info(removed_as, {{"id", name}});
        }
    }
}

void merge_added_entries(std::vector<IndexEntry>& resorted, const std::vector<IndexEntry>& current) {
    for (const IndexEntry& entry : current) {
        const bool known = std::ranges::any_of(
            resorted, [&](const IndexEntry& e) { return same_file(e, entry.name, entry.size, entry.hash); });
        if (!known) resorted.push_back(entry);
    }
}

void carry_moves_over(std::vector<IndexEntry>& owner_entries, const std::vector<IndexEntry>& before,
                      const std::vector<IndexEntry>& after) {
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
        if (before[i].stored_path == after[i].stored_path) continue;
        for (IndexEntry& entry : owner_entries) {
            if (same_file(entry, before[i].name, before[i].size, before[i].hash) &&
                entry.stored_path == before[i].stored_path) {
                entry.stored_path = after[i].stored_path;
            }
        }
    }
}

ResortReport resort_all_indexes(CoreState& state) {
    ResortReport total;
    const auto listed = state.index.with([](IndexStore& index) { return list_index_files(index); });
    if (!listed) {
        // Not "no devices": nothing could be moved, and the report says so.
        log::warn("index folder unreadable, nothing resorted", {{"error", listed.error().text()}});
        ++total.errors;
        return total;
    }
    std::deque<std::string> pending(listed->begin(), listed->end());
    while (!pending.empty()) {
        const std::string fingerprint = std::move(pending.front());
        pending.pop_front();
        // None: the device was re-paired, and its entries belong to the
        // fingerprint that adopted them.
        auto entries = state.index.with([&](IndexStore& index) -> IoResult<std::optional<std::vector<IndexEntry>>> {
            if (index_owner(index, fingerprint) != fingerprint) return std::nullopt;
            auto loaded = load_device_index(index, fingerprint);
            if (!loaded) return std::unexpected(loaded.error());
            return std::optional(loaded->get());
        });
        if (!entries) {
            log::warn("index unreadable, skipped", {{"fp", fingerprint}, {"error", entries.error().text()}});
            ++total.errors;
            continue;
        }
        if (!*entries) {
            // The adopted entries may have joined an index that was re-sorted
            // before they came; going over it again moves them too.
            const std::string owner = state.index.with([&](IndexStore& index) { return index_owner(index, fingerprint); });
            if (std::ranges::find(pending, owner) == pending.end()) pending.push_back(owner);
            continue;
        }
        const std::vector<IndexEntry> before = **entries;

        // The files are moved without the lock, so uploads and pairings go on.
        const ResortReport report = resort_device_files(state.storage, **entries, *state.options.clock);

        auto saved = state.index.with([&](IndexStore& index) -> IoResult<void> {
            const std::string owner = index_owner(index, fingerprint);
            if (owner != fingerprint) {
                // Re-paired meanwhile: the adopting index holds these entries
                // with the paths from before the moves. The new places go
                // there; the old fingerprint's index is never written again,
                // or its entries would be listed twice.
                auto current = load_device_index(index, owner);
                if (!current) return std::unexpected(current.error());
                carry_moves_over(current->get(), before, **entries);
                return save_device_index(index, owner);
            }
            // The copy alone would replace away the entries of files stored
            // (or adopted) meanwhile, although those files are in place.
            if (auto current = load_device_index(index, fingerprint)) merge_added_entries(**entries, current->get());
            return replace_device_index(index, fingerprint, std::move(**entries));
        });
        if (!saved) {
            log::warn("index not saved after resort", {{"fp", fingerprint}, {"error", saved.error().text()}});
            ++total.errors;
        }
        log::info("resorted", {{"fp", fingerprint}, {"report", to_string(report)}});
        total += report;
    }
    return total;
}

}  // namespace lumidock
