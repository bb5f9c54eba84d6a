#include "service/maintenance.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "handler_test_support.h"
#include "service/handlers/pair.h"
#include "store/target_folder.h"

namespace lumidock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Maintenance : public testing::CoreFixture {
protected:
    UploadSession add_session(const std::string& name, std::uint64_t last_progress, bool with_temp_file = true) {
        UploadRequest request;
        request.name = name;
        request.size = 10;
        request.hash = std::string(43, 'A');
        auto created = state->sessions.with([&](SessionStore& store) { return create_session(store, kPhone, request, clock, random); });
        EXPECT_TRUE(created);
        state->sessions.with([&](SessionStore& store) {
            find_session(store, created->id)->last_progress = last_progress;
            EXPECT_TRUE(save_sessions(store));
        });
        if (with_temp_file) testing::write_file(temp_file_path(state->storage, created->id), "12345");
        created->last_progress = last_progress;
        return *created;
    }

    std::vector<std::string> session_ids() {
        return state->sessions.with([](SessionStore& store) {
            std::vector<std::string> ids;
            for (const auto& s : store.sessions) ids.push_back(s.id);
            return ids;
        });
    }

    std::uint64_t now() { return unix_seconds(clock.now()); }
};

TEST_F(Maintenance, SessionsIdleForMoreThanSevenDaysAreRemovedWithTheirFiles) {
    const auto at_limit = add_session("kept.jpg", now() - kSessionMaxAgeSeconds);
    const auto past_limit = add_session("old.jpg", now() - kSessionMaxAgeSeconds - 1);
    const auto file_gone = add_session("gone.jpg", now() - kSessionMaxAgeSeconds - 100, false);
    const auto fresh = add_session("new.jpg", now());

    expire_upload_sessions(*state);

    EXPECT_EQ(session_ids(), (std::vector<std::string>{at_limit.id, fresh.id}));
    EXPECT_TRUE(fs::exists(temp_file_path(state->storage, at_limit.id)));
    EXPECT_FALSE(fs::exists(temp_file_path(state->storage, past_limit.id)));
    EXPECT_FALSE(fs::exists(temp_file_path(state->storage, file_gone.id)));
    // Saved: a new state of the same folders sees the same.
    EXPECT_EQ(load_sessions(data / "sessions.json")->sessions.size(), 2u);
}

TEST_F(Maintenance, AnExpiredSessionWithAForeignIdDeletesNothing) {
    const fs::path victim = target / "victim.jpg";
    testing::write_file(victim, "precious");
    UploadSession crafted;
    crafted.id = "../victim.jpg";
    crafted.device_fp = kPhone;
    crafted.name = "x";
    crafted.last_progress = 0;
    ASSERT_TRUE(save_sessions(SessionStore{data / "sessions.json", {crafted}}));
    reopen();

    expire_upload_sessions(*state);
    EXPECT_TRUE(session_ids().empty());
    EXPECT_EQ(testing::read_file(victim), "precious");
}

TEST_F(Maintenance, TheSweepRemovesTemporaryFilesOfNoSession) {
    // Left by a process of this data directory that ended before its session
    // was written down.
    const std::string owner = state->sessions.with([](SessionStore& store) { return store.owner; });
    const fs::path orphan = temp_file_path(state->storage, new_upload_id(random, owner));
    testing::write_file(orphan, "12");
    const auto recorded = add_session("recorded.jpg", now());
    UploadRequest request;
    request.name = "in-memory.jpg";
    request.size = 10;
    request.hash = std::string(43, 'A');
    const auto unrecorded =
        state->sessions.with([&](SessionStore& store) { return create_unrecorded_session(store, kPhone, request, clock, random); });
    testing::write_file(temp_file_path(state->storage, unrecorded.id), "");
    // Not an upload's name: never the sweep's to delete.
    const fs::path other = temp_folder_path(state->storage) / "notes.txt";
    testing::write_file(other, "mine");
    // A write probe of a process killed before it deleted it: each has a
    // name of its own, so nothing else would ever take it away.
    const fs::path probe = temp_folder_path(state->storage) / ".write-probe-0123456789abcdef";
    testing::write_file(probe, "ok");

    expire_upload_sessions(*state);
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_FALSE(fs::exists(probe));
    EXPECT_TRUE(fs::exists(temp_file_path(state->storage, recorded.id)));
    EXPECT_TRUE(fs::exists(temp_file_path(state->storage, unrecorded.id)));
    EXPECT_TRUE(fs::exists(other));
}

// Two data directories serve one target folder, one after the other: each
// sweep removes only the temporary files its own data directory made, and
// another's only once no session of any data directory can still want them.
TEST_F(Maintenance, TheSweepLeavesAnotherDataDirectorysUploads) {
    const Storage storage = state->storage;
    const auto session_file = [&](const std::string& id) { return temp_file_path(storage, id); };
    const auto set_changed = [&](const fs::path& file, std::chrono::system_clock::duration ago) {
        fs::last_write_time(file, std::chrono::file_clock::from_sys(clock.now() - ago));
    };
    // Data directory A: an upload under way, recorded; a leftover of its
    // own from a process that ended before the session was written down.
    const auto kept = add_session("kept.jpg", now());
    const std::string a_owner = state->sessions.with([](SessionStore& store) { return store.owner; });
    const fs::path a_leftover = session_file(new_upload_id(random, a_owner));
    testing::write_file(a_leftover, "1");
    const fs::path a_long_gone = session_file(new_upload_id(random, a_owner));
    testing::write_file(a_long_gone, "2");
    set_changed(a_long_gone, kUnknownTempFileMaxAge + 1s);
    // Ids of a version that did not mark them, idle for a long while.
    const fs::path unmarked_old = session_file("0123456789ab4def8123456789abcdef");
    testing::write_file(unmarked_old, "3");
    set_changed(unmarked_old, kUnknownTempFileMaxAge);
    const fs::path unmarked_older = session_file("1123456789ab4def8123456789abcdef");
    testing::write_file(unmarked_older, "4");
    set_changed(unmarked_older, kUnknownTempFileMaxAge + 1s);
    state.reset();

    // B starts on the same folder while A is stopped.
    Config config{target, "Other-PC", 0, layout};
    CoreOptions options;
    options.clock = &clock;
    options.random = &random;
    options.interface_addresses = [] { return std::vector<platform::Ipv4InterfaceAddress>{}; };
    auto b = open_core_state(dir / "second-data", config, options);
    ASSERT_TRUE(b) << b.error().text();
    expire_upload_sessions(**b);
    EXPECT_TRUE(fs::exists(session_file(kept.id)));
    EXPECT_TRUE(fs::exists(a_leftover));
    EXPECT_TRUE(fs::exists(unmarked_old));
    EXPECT_FALSE(fs::exists(a_long_gone));
    EXPECT_FALSE(fs::exists(unmarked_older));
    // B's own leftover goes at once.
    const std::string b_owner = (*b)->sessions.with([](SessionStore& store) { return store.owner; });
    EXPECT_NE(b_owner, a_owner);
    const fs::path b_leftover = session_file(new_upload_id(random, b_owner));
    testing::write_file(b_leftover, "5");
    expire_upload_sessions(**b);
    EXPECT_FALSE(fs::exists(b_leftover));
    EXPECT_TRUE(fs::exists(session_file(kept.id)));
    b->reset();

    // A comes back: its upload is there, its own leftover is not.
    reopen();
    expire_upload_sessions(*state);
    EXPECT_EQ(session_ids(), std::vector<std::string>{kept.id});
    EXPECT_EQ(testing::read_file(session_file(kept.id)), "12345");
    EXPECT_FALSE(fs::exists(a_leftover));
}

TEST_F(Maintenance, AnUnsavableExpiryLeavesTheFiles) {
    const auto old = add_session("old.jpg", 0);
    testing::write_file(dir / "blocker", "");
    state->sessions.with([&](SessionStore& store) { store.path = dir / "blocker" / "sessions.json"; });

    expire_upload_sessions(*state);
    EXPECT_TRUE(session_ids().empty());
    EXPECT_TRUE(fs::exists(temp_file_path(state->storage, old.id)));
}

TEST_F(Maintenance, TheTaskSweepsChecksStallsAndEndsOnTheSignal) {
    state->hub.set_listening(8737);
    state->hub.report_progress("0123456789abcdef0123456789abcdef", "Anna", "IMG.jpg", 10);
    clock.advance(31s);
    const auto expired = add_session("old.jpg", 0);

    asio::io_context io;
    asio::thread_pool pool(1);
    ShutdownSender shutdown;
    MaintenanceSchedule schedule;
    schedule.sweep_period = 20ms;
    schedule.stall_check_period = 10ms;
    auto done = asio::co_spawn(io, run_maintenance(state, shutdown.subscribe(), pool.get_executor(), schedule),
                               asio::use_future);
    std::thread runner([&] { io.run(); });

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The session leaves the list before its temporary file is deleted, so
    // wait for both.
    const auto swept = [&] {
        return session_ids().empty() && !fs::exists(temp_file_path(state->storage, expired.id)) &&
               std::holds_alternative<ServerStatus::Ready>(state->hub.status_snapshot().value);
    };
    while (!swept() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(swept());

    shutdown.send();
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    runner.join();
}

TEST_F(Maintenance, NothingIsSweptBeforeTheFirstHourAndTheStopIsImmediate) {
    const auto old = add_session("old.jpg", 0);
    asio::io_context io;
    asio::thread_pool pool(1);
    auto shutdown = std::make_unique<ShutdownSender>();
    auto done = asio::co_spawn(io, run_maintenance(state, shutdown->subscribe(), pool.get_executor()), asio::use_future);
    std::thread runner([&] { io.run(); });
    // Dropping the sender is a stop too.
    shutdown.reset();
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    runner.join();
    EXPECT_EQ(session_ids(), std::vector<std::string>{old.id});
}

TEST(MergeAddedEntries, KeepsTheResortedPathsAndAddsWhatWasStoredMeanwhile) {
    const auto entry = [](std::string name, std::string path) {
        return IndexEntry{std::move(name), 1, std::string(43, 'A'), std::move(path), std::nullopt, std::nullopt};
    };
    std::vector<IndexEntry> resorted = {entry("a.jpg", "/t/new/a.jpg"), entry("b.jpg", "/t/new/b.jpg")};
    const std::vector<IndexEntry> current = {entry("a.jpg", "/t/old/a.jpg"), entry("b.jpg", "/t/old/b.jpg"),
                                             entry("c.jpg", "/t/2024/c.jpg"), entry("d.jpg", "/t/2024/d.jpg")};
    merge_added_entries(resorted, current);
    EXPECT_EQ(resorted, (std::vector<IndexEntry>{entry("a.jpg", "/t/new/a.jpg"), entry("b.jpg", "/t/new/b.jpg"),
                                                 entry("c.jpg", "/t/2024/c.jpg"), entry("d.jpg", "/t/2024/d.jpg")}));

    // Same name, other content: another file.
    IndexEntry other = entry("a.jpg", "/t/2024/a (2).jpg");
    other.hash = std::string(43, 'B');
    merge_added_entries(resorted, {other});
    EXPECT_EQ(resorted.size(), 5u);
}

class ResortAll : public testing::CoreFixture {
protected:
    // A file stored under the month layout with its index entry.
    fs::path stored(const std::string& fingerprint, const std::string& device, const std::string& fixture_name) {
        const std::string bytes = testing::read_file(fs::path(LUMIDOCK_TEST_FIXTURES) / fixture_name);
        const fs::path path = target / device / "2021" / "2021-06" / fixture_name;
        testing::write_file(path, bytes);
        const IndexEntry entry{fixture_name, bytes.size(), testing::content_hash(bytes), path, std::nullopt, std::nullopt};
        EXPECT_TRUE(state->index.with([&](IndexStore& index) { return add_index_entry(index, fingerprint, entry); }));
        return path;
    }
};

TEST_F(ResortAll, WithoutIndexesThereIsNothingToDo) {
    EXPECT_EQ(resort_all_indexes(*state), ResortReport{});
    // An index folder that can not be read is not "no devices".
    fs::create_directory_symlink("index", data / "index");
    EXPECT_EQ(resort_all_indexes(*state), ResortReport{.errors = 1});
}

TEST_F(ResortAll, MovesEveryDeviceAndSkipsAnUnreadableIndex) {
    const fs::path before = stored(kPhone, "Anna", "exif-date.jpg");
    testing::write_file(data / "index" / (kOtherPhone + ".json"), "not json");
    layout = FolderLayout::Day;
    reopen();

    const ResortReport report = resort_all_indexes(*state);
    EXPECT_EQ(report.moved, 1u);
    EXPECT_EQ(report.errors, 1u);
    const fs::path after = target / "Anna" / "2021" / "2021-06-15" / "exif-date.jpg";
    EXPECT_TRUE(fs::exists(after));
    EXPECT_FALSE(fs::exists(before));

    // The index on disk names the new place.
    reopen();
    const auto entries = state->index.with([&](IndexStore& index) { return load_device_index(index, kPhone)->get(); });
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].stored_path, after);
}

TEST(CarryMovesOver, SetsTheNewPathOnlyWhereTheOldOneStillStands) {
    const auto entry = [](std::string name, fs::path path) {
        return IndexEntry{std::move(name), 1, std::string(43, 'h'), std::move(path), std::nullopt, std::nullopt};
    };
    const std::vector<IndexEntry> before = {entry("a.jpg", "/t/old/a.jpg"), entry("b.jpg", "/t/old/b.jpg")};
    const std::vector<IndexEntry> after = {entry("a.jpg", "/t/new/a.jpg"), entry("b.jpg", "/t/old/b.jpg")};
    std::vector<IndexEntry> owner = {entry("c.jpg", "/t/c.jpg"), entry("b.jpg", "/t/old/b.jpg"),
                                     entry("a.jpg", "/t/old/a.jpg"), entry("a.jpg", "/t/elsewhere/a.jpg")};
    carry_moves_over(owner, before, after);
    EXPECT_EQ(owner, (std::vector<IndexEntry>{entry("c.jpg", "/t/c.jpg"), entry("b.jpg", "/t/old/b.jpg"),
                                              entry("a.jpg", "/t/new/a.jpg"), entry("a.jpg", "/t/elsewhere/a.jpg")}));
}

// A phone re-pairs under its old name (a new certificate) while the re-sort
// moves the files of both certificates.
class RePairDuringResort : public ResortAll {
protected:
    static constexpr int kAnnaFiles = 100;
    static constexpr int kBertFiles = 20;

    void store_files(const std::string& fingerprint, const std::string& device, int count, unsigned seed) {
        state->index.with([&](IndexStore& index) {
            for (int i = 0; i < count; ++i) {
                const std::string bytes = testing::sample_bytes(2000, seed + static_cast<unsigned>(i));
                const std::string name = "f" + std::to_string(i) + ".jpg";
                const fs::path path = target / device / "2021" / "2021-06" / name;
                testing::write_file(path, bytes);
                char capture[32];
                std::snprintf(capture, sizeof capture, "2021-06-%02dT10:00:00Z", 1 + i % 28);
                const IndexEntry entry{name, bytes.size(), testing::content_hash(bytes), path, std::string(capture),
                                       std::nullopt};
                ASSERT_TRUE(add_index_entry(index, fingerprint, entry));
            }
        });
    }

    void run(bool wait_for_first_moves) {
        pair(kPhone, "Anna");
        store_files(kPhone, "Anna", kAnnaFiles, 1000);
        // The new certificate has an index of its own from an earlier pairing.
        store_files(kOtherPhone, "Bert", kBertFiles, 5000);
        layout = FolderLayout::Day;
        reopen();

        std::thread resort([&] { resort_all_indexes(*state); });
        if (wait_for_first_moves) {
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!fs::exists(target / "Anna" / "2021" / "2021-06-01") && !fs::exists(target / "Bert" / "2021" / "2021-06-01") &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(100us);
            }
        }
        const std::string token = state->pairing.with([](PairingState& pairing) { return new_pairing_token(pairing); });
        Request r = request(http::verb::post, {}, kOtherPhone);
        r.collected_body = nlohmann::json{{"v", 1}, {"token", token}, {"device_name", "Anna"}}.dump();
        const Answer paired = call(pair_device, r);
        resort.join();
        ASSERT_TRUE(paired) << paired.error().message;
        ASSERT_EQ(paired->status, 200u);

        // What the files on disk say, read afresh.
        reopen();
        std::map<fs::path, int> listed;
        std::size_t entry_count = 0;
        const auto fingerprints = state->index.with([](IndexStore& index) { return list_index_files(index).value(); });
        EXPECT_EQ(fingerprints, std::vector<std::string>{kOtherPhone});
        for (const std::string& fingerprint : fingerprints) {
            const auto entries = state->index.with([&](IndexStore& index) { return load_device_index(index, fingerprint)->get(); });
            for (const IndexEntry& entry : entries) {
                ++listed[entry.stored_path];
                ++entry_count;
                EXPECT_TRUE(fs::is_regular_file(entry.stored_path)) << entry.stored_path;
            }
        }
        std::size_t file_count = 0;
        for (const auto& item : fs::recursive_directory_iterator(target)) {
            if (!item.is_regular_file() || item.path().string().find(".lumidock-tmp") != std::string::npos) continue;
            ++file_count;
            EXPECT_EQ(listed[item.path()], 1) << item.path();
            // Every file reached the day layout, the adopted ones included.
            EXPECT_EQ(item.path().parent_path().filename().string().size(), std::string("2021-06-01").size()) << item.path();
        }
        EXPECT_EQ(file_count, static_cast<std::size_t>(kAnnaFiles + kBertFiles));
        EXPECT_EQ(entry_count, file_count);
    }
};

TEST_F(RePairDuringResort, PairingWhileTheFirstFilesMove) { run(true); }

TEST_F(RePairDuringResort, PairingAsTheResortStarts) { run(false); }

}  // namespace
}  // namespace lumidock
