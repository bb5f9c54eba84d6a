/*
 * Opens core states on temporary data directories and checks what they hold, what they share and
 * when they are refused. States of one directory that live at the same time use the same guarded
 * records and the same directory claims, so several tests open two states, change records through
 * both, drop both and then read the file back. The order in which states are released matters
 * throughout, because records and locks stay until the last state goes. Locks are also tried from
 * a forked child or held by a helper process, since states within one process share them.
 */
#include "service/core_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/file_lock.h"
#include "data_dir_lock_holder.h"
#include "service/maintenance.h"
#include "store/target_folder.h"
#include "temp_folder.h"

namespace lumidock {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// `folder` is declared first because `data` and `target` are initialised from it. The options
// point at `clock` and `random`, so these live in the fixture and outlast the states that a test
// body holds in its local variables.
class CoreStateTest : public ::testing::Test {
protected:
    testing::TempFolder folder;
    fs::path data = folder / "data";
    fs::path target = folder / "Pictures" / "Lumidock";
    platform::ManualClock clock;
    platform::SequenceRandom random;

    // The default name has a letter outside ASCII, so the pairing offer test also shows that such
    // a name comes through unchanged.
    Config config(std::string name = "Büro-PC") const { return Config{target, std::move(name), 8737, FolderLayout::Day}; }

    // The clock and the random source are passed as plain pointers to fixture members, while the
    // address list is copied into the lambda, which may be called long after this function has
    // returned.
    CoreOptions options(std::vector<std::array<std::uint8_t, 4>> addresses = {{192, 168, 1, 20}}) {
        CoreOptions o;
        o.clock = &clock;
        o.random = &random;
        o.interface_addresses = [addresses] {
            std::vector<platform::Ipv4InterfaceAddress> result;
            for (const auto& a : addresses) result.push_back({"eth0", 2, a, {255, 255, 255, 0}, false, true, true});
            return result;
        };
        return o;
    }

    // Throws instead of asserting, because the fatal gtest assertions work only in functions that
    // return void. An opening that fails therefore ends the test with the error text as the
    // reason.
    std::shared_ptr<CoreState> open(const fs::path& dir, std::string name = "Büro-PC") {
        auto state = open_core_state(dir, config(std::move(name)), options());
        if (!state) throw std::runtime_error(state.error().text());
        return *state;
    }
};

TEST_F(CoreStateTest, EmptyDataDirectoryAndWritableTarget) {
    const auto state = open(data);
    EXPECT_TRUE(fs::is_regular_file(data / "identity" / "cert.pem"));
    EXPECT_TRUE(fs::is_regular_file(data / "identity" / "key.pem"));
    EXPECT_EQ(state->identity.fingerprint.size(), 43U);
    EXPECT_EQ(state->config, config());
    EXPECT_EQ(state->storage.target_dir, target);
    EXPECT_EQ(state->storage.layout, FolderLayout::Day);
    // The guard from lock() is a temporary that goes at the end of its statement, which frees it
    // for the next line. Keeping one in a variable while locking another store would trip the
    // check for two locks at once.
    EXPECT_TRUE(state->devices.lock()->devices.empty());
    EXPECT_EQ(state->devices.lock()->path, data / "paired_devices.json");
    EXPECT_TRUE(state->sessions.lock()->sessions.empty());
    EXPECT_EQ(state->sessions.lock()->path, data / "sessions.json");
    EXPECT_EQ(state->index.lock()->folder, data / "index");
    EXPECT_TRUE(state->index.lock()->devices.empty());
    EXPECT_TRUE(state->pairing.lock()->tokens.empty());
    EXPECT_EQ(state->pairing.lock()->ttl, std::chrono::seconds(600));
    EXPECT_TRUE(state->receiving.lock()->empty());
    EXPECT_EQ(state->hub.status_snapshot(), ServerStatus{ServerStatus::Starting{}});
    EXPECT_FALSE(fs::exists(data / "paired_devices.json")) << "opening writes no record file";
}

TEST_F(CoreStateTest, UnwritableTargetIsAnErrorStatusNotAFailure) {
    // The target is Pictures/Lumidock, so a regular file named Pictures makes it impossible to
    // create the folder, whatever the user's permissions are.
    testing::write_file(folder / "Pictures", "a file where the target's parent should be");
    // open() throws when the state cannot be opened, so getting past this line already shows that
    // a bad target does not fail the opening.
    const auto state = open(data);
    const auto status = state->hub.status_snapshot();
    // The pointer refers into the local `status`, so the snapshot has to stay in a variable for as
    // long as `error` is used.
    const auto* error = std::get_if<ServerStatus::Error>(&status.value);
    ASSERT_NE(error, nullptr);
    EXPECT_THAT(error->message, StartsWith("target folder not available: "));
    EXPECT_THAT(error->message, HasSubstr("(os error "));
    // Still an error once the server listens.
    state->hub.set_listening(8737);
    EXPECT_TRUE(std::holds_alternative<ServerStatus::Error>(state->hub.status_snapshot().value));
}

// Three kinds of damage go through one loop: text that does not parse, a folder where a file
// belongs, and a file where a folder belongs. For the record files `what` is the file name; for
// the identity error it is empty and the path stands in the text instead.
TEST_F(CoreStateTest, UnreadableRecordFilesFailTheOpening) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> damage;
        CoreError::Kind kind;
        std::string what;
        std::string text_start;
    } cases[] = {
        {"paired devices not JSON", [](const fs::path& d) { testing::write_file(d / "paired_devices.json", "{nope"); },
         CoreError::Kind::Io, "paired_devices.json", "could not read paired_devices.json: "},
        {"sessions unreadable", [](const fs::path& d) { fs::create_directories(d / "sessions.json"); },
         CoreError::Kind::Io, "sessions.json", "could not read sessions.json: "},
        {"identity folder blocked", [](const fs::path& d) { testing::write_file(d / "identity", "file"); },
         CoreError::Kind::Identity, "", "io error at " + (data / "identity").string() + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed opening can leave files behind, as the end of this test shows for the identity.
        // Without a fresh directory the third case would try to write its file where an earlier
        // round had left the identity folder.
        fs::remove_all(data);
        fs::create_directories(data);
        c.damage(data);
        const auto state = open_core_state(data, config(), options());
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error().kind(), c.kind);
        EXPECT_EQ(state.error().what(), c.what);
        EXPECT_THAT(state.error().text(), StartsWith(c.text_start));
    }
    // The identity is made before the sessions are read.
    fs::remove_all(data);
    // Creates the data directory and the blocking sessions.json folder in one call. The opening
    // fails at the sessions, yet the certificate is there afterwards, which pins the order of the
    // two steps.
    fs::create_directories(data / "sessions.json");
    ASSERT_FALSE(open_core_state(data, config(), options()));
    EXPECT_TRUE(fs::exists(data / "identity" / "cert.pem"));
}

TEST_F(CoreStateTest, JsonErrorIsTheSourceOfTheIoError) {
    fs::create_directories(data);
    // This is valid JSON with a number where a device record belongs, so the failure comes from
    // the type of the element and not from the syntax, and the position in the text has to survive
    // into the message.
    testing::write_file(data / "paired_devices.json", "[1]");
    const auto state = open_core_state(data, config(), options());
    ASSERT_FALSE(state);
    EXPECT_THAT(state.error().text(), StartsWith("could not read paired_devices.json: invalid type: "));
    EXPECT_THAT(state.error().text(), HasSubstr(" at line 1 column "));
}

// mark_receiving returns true for the call that adds the id and false while the id is already
// marked, so exactly one of two requests for the same upload may go on.
TEST_F(CoreStateTest, MarkReceivingOncePerUpload) {
    const auto state = open(data);
    EXPECT_TRUE(state->mark_receiving("a"));
    EXPECT_FALSE(state->mark_receiving("a"));
    EXPECT_TRUE(state->mark_receiving("b"));
    state->unmark_receiving("a");
    // Releasing an id that was not marked has to be harmless: the last check finds "b" still
    // marked.
    state->unmark_receiving("never-marked");
    EXPECT_TRUE(state->mark_receiving("a"));
    EXPECT_FALSE(state->mark_receiving("b"));
}

TEST_F(CoreStateTest, ReceivingGuardReleasesOnEveryWayOut) {
    auto state = open(data);
    {
        auto guard = ReceivingGuard::acquire(*state, "u1");
        ASSERT_TRUE(guard);
        EXPECT_FALSE(ReceivingGuard::acquire(*state, "u1"));
    }
    EXPECT_TRUE(state->receiving.lock()->empty());

    // The guard is destroyed while the exception unwinds the block, before the handler is entered,
    // so the set is empty again by the check after it.
    try {
        auto guard = ReceivingGuard::acquire(*state, "u2");
        throw std::runtime_error("handler failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(state->receiving.lock()->empty());

    // Moved guards release once, from where they ended up.
    std::optional<ReceivingGuard> outer;
    {
        // Moving out of an optional leaves it engaged, so a moved-from guard is still destroyed at
        // the closing brace. If that one released the mark too, the next check could mark "u3"
        // while `outer` still claims it.
        auto guard = ReceivingGuard::acquire(*state, "u3");
        outer = std::move(guard);
    }
    EXPECT_FALSE(state->mark_receiving("u3"));
    outer.reset();
    // The mark succeeds again, which proves the release. No guard owns this new mark, so it has to
    // be removed by hand.
    EXPECT_TRUE(state->mark_receiving("u3"));
    state->unmark_receiving("u3");

    // The guard keeps the state alive after everyone else let go.
    auto guard = ReceivingGuard::acquire(*state, "u4");
    // A weak pointer observes the state without keeping it alive: it is still valid after
    // state.reset() because of the guard, and expires as soon as the guard goes.
    std::weak_ptr<CoreState> weak = state;
    state.reset();
    EXPECT_FALSE(weak.expired());
    guard.reset();
    EXPECT_TRUE(weak.expired());
}

TEST_F(CoreStateTest, SuccessiveStatesOfOneDirectoryShareTheStores) {
    // A restart opens a new state while requests of the old server still run
    // on the old one: both must act on the same records.
    auto old_state = open(data, "Old name");
    auto new_state = open(data, "New name");
    // Comparing addresses shows that both states refer to the same objects; equal contents would
    // also fit two separate copies. Pairing is the exception: each state has its own, so a token
    // offered before a restart is unknown after it.
    EXPECT_EQ(&old_state->devices, &new_state->devices);
    EXPECT_EQ(&old_state->sessions, &new_state->sessions);
    EXPECT_EQ(&old_state->index, &new_state->index);
    EXPECT_EQ(&old_state->receiving, &new_state->receiving);
    EXPECT_NE(&old_state->pairing, &new_state->pairing);
    EXPECT_EQ(new_state->config.server_name, "New name");
    EXPECT_EQ(new_state->identity.fingerprint, old_state->identity.fingerprint);

    // A device paired through the old state and one through the new state
    // both reach the file; separate copies would have lost the first.
    ASSERT_TRUE(old_state->devices.with([&](DeviceStore& s) { return upsert_paired_device(s, "fp-old", "Pixel", clock); }));
    ASSERT_TRUE(new_state->devices.with([&](DeviceStore& s) { return upsert_paired_device(s, "fp-new", "iPhone", clock); }));

    // The old server's request still appending to an upload keeps the new
    // server from appending to the same temporary file.
    auto receiving_on_old = ReceivingGuard::acquire(*old_state, "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(receiving_on_old);
    EXPECT_FALSE(new_state->mark_receiving("0123456789abcdef0123456789abcdef"));
    // The guard keeps the old state alive, so it has to go before old_state.reset() can really end
    // that state.
    receiving_on_old.reset();

    // Dropping the old state must not take the shared records away from the new one. Both states
    // are gone before the file is loaded, so the last checks judge what was saved and not what was
    // in memory.
    old_state.reset();
    EXPECT_EQ(new_state->devices.lock()->devices.size(), 2U);
    new_state.reset();

    const auto reloaded = load_paired_devices(data / "paired_devices.json");
    ASSERT_TRUE(reloaded);
    ASSERT_EQ(reloaded->devices.size(), 2U);
    EXPECT_EQ(reloaded->devices[0].fingerprint, "fp-old");
    EXPECT_EQ(reloaded->devices[1].fingerprint, "fp-new");
}

TEST_F(CoreStateTest, SharingFollowsTheDirectoryNotItsSpelling) {
    const auto a = open(data);
    // The spelling data/./../data resolves to the same directory. It and the link below can be
    // followed because the first open() has already created the directory.
    const auto same = open(data / "." / ".." / "data");
    fs::create_directory_symlink(data, folder / "link");
    const auto through_link = open(folder / "link");
    // Another data directory, with a target folder of its own.
    auto opened_other = open_core_state(folder / "other", Config{folder / "Other", "PC"}, options());
    // With the same target folder this opening would be refused, because a target belongs to one
    // data directory at a time.
    ASSERT_TRUE(opened_other) << opened_other.error().text();
    const auto other = *opened_other;
    EXPECT_EQ(&a->devices, &same->devices);
    EXPECT_EQ(&a->devices, &through_link->devices);
    EXPECT_NE(&a->devices, &other->devices);
    // The same id can be marked in both directories, since the set of uploads being received is
    // shared per data directory and not across the whole process.
    EXPECT_TRUE(a->mark_receiving("x"));
    EXPECT_TRUE(other->mark_receiving("x"));
}

TEST_F(CoreStateTest, RecordsAreReadAfreshOnceNoStateOfTheDirectoryLives) {
    {
        const auto state = open(data);
        ASSERT_TRUE(state->devices.with([&](DeviceStore& s) { return upsert_paired_device(s, "fp", "Pixel", clock); }));
    }
    // No state lives at this point, so the file can be replaced behind the store's back. A store
    // kept in memory would still list "fp" in the next state, while an empty list shows that the
    // file was read again.
    testing::write_file(data / "paired_devices.json", "[]");
    const auto state = open(data);
    EXPECT_TRUE(state->devices.lock()->devices.empty());
}

// Threads 0 and 2 write through the first state, 1 and 3 through the second. Four threads with ten
// different fingerprints give 40 devices, and a change saved from a stale copy would lower that
// count.
TEST_F(CoreStateTest, ConcurrentChangesThroughTwoStatesAllReachTheFile) {
    auto first = open(data);
    auto second = open(data);
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop goes on changing it while the threads run.
        writers.emplace_back([&, t] {
            CoreState& state = (t % 2 == 0) ? *first : *second;
            for (int i = 0; i < 10; ++i) {
                const std::string fp = "fp-" + std::to_string(t) + "-" + std::to_string(i);
                auto added = state.devices.with([&](DeviceStore& s) { return upsert_paired_device(s, fp, fp, clock); });
                EXPECT_TRUE(added) << added.error().text();
            }
        });
    }
    // Destroying a std::jthread joins it, so the writers are finished here. This must come before
    // the resets, because the threads use the states by reference.
    writers.clear();
    first.reset();
    second.reset();
    const auto reloaded = load_paired_devices(data / "paired_devices.json");
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->devices.size(), 40U);
}

TEST_F(CoreStateTest, PairingOfferCarriesTheStateAndOnlyTheNewestTokenWorks) {
    const auto state = open(data);
    const PairingPayload first = new_pairing_offer(*state, 49152);
    EXPECT_EQ(first.v, 1U);
    EXPECT_EQ(first.name, "Büro-PC");
    EXPECT_EQ(first.fp, state->identity.fingerprint);
    EXPECT_EQ(first.hints, std::vector<std::string>{"192.168.1.20:49152"});
    EXPECT_EQ(first.token.size(), 22U);

    // A new offer replaces the pending token, so the first one is refused although its time has
    // not run out. stop_pairing below does the same to the second without putting a new one in its
    // place.
    const PairingPayload second = new_pairing_offer(*state, 49152);
    EXPECT_NE(second.token, first.token);
    EXPECT_FALSE(state->pairing.with([&](PairingState& p) { return consume_pairing_token(p, first.token); }));

    stop_pairing(*state);
    EXPECT_FALSE(state->pairing.with([&](PairingState& p) { return consume_pairing_token(p, second.token); }));

    const PairingPayload third = new_pairing_offer(*state, 49152);
    // The lifetime is 600 seconds, so at 599 the token must still be accepted. The manual clock
    // gets there without waiting.
    clock.advance(std::chrono::seconds(599));
    EXPECT_TRUE(state->pairing.with([&](PairingState& p) { return consume_pairing_token(p, third.token); }));
}

TEST_F(CoreStateTest, RestartStartsWithoutAPendingToken) {
    const auto old_state = open(data);
    const auto offer = new_pairing_offer(*old_state, 8737);
    // The old state is still alive here, so the refusal comes from the new state having its own
    // pairing data and not from the old data being destroyed.
    const auto new_state = open(data);
    EXPECT_FALSE(new_state->pairing.with([&](PairingState& p) { return consume_pairing_token(p, offer.token); }));
}

TEST_F(CoreStateTest, GuardedValueRunsOneOperationUnderItsLock) {
    Guarded<int> counter(0);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) counter.with([](int& v) { ++v; });
        });
    }
    // Joins the threads before the total is read. Four threads with 1000 increments each must give
    // exactly 4000; without the lock, simultaneous increments could overwrite one another.
    threads.clear();
    EXPECT_EQ(counter.with([](int& v) { return v; }), 4000);
}

TEST_F(CoreStateTest, TwoCoreLocksAtOnceAreCaughtInDebugBuilds) {
    // In this style gtest starts the test program anew for the death test instead of going on in a
    // plain fork, which is the more reliable way once a process may have had other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Guarded<int> a(1);
    Guarded<int> b(2);
    // In builds with NDEBUG the statement simply runs and no death is expected. It cannot block
    // there, because `a` and `b` are different objects with a lock each.
    EXPECT_DEBUG_DEATH(
        {
            auto first = a.lock();
            auto second = b.lock();
        },
        "two CoreState locks at once");
    // One after the other is how every code path works.
    { auto first = a.lock(); }
    { auto second = b.lock(); }
}

}  // namespace

// What another process gets when it tries the directory's lock now: 0 taken,
// 4 in use, 1 any other failure.
int claim_in_another_process(const fs::path& data_dir) {
    // The caller's own process cannot answer this question, since a further state there shares the
    // claim. The child's lock ends with the child, so a successful try does not disturb later
    // checks.
    const pid_t child = ::fork();
    if (child == 0) {
        // A lock file opened afresh, as another program opens it: the
        // child's copy of this process's lock is the same lock.
        auto lock = platform::try_lock_file(data_dir / kDataDirLockFileName);
        // _exit ends the child at once, without the exit handlers inherited from the test process.
        // Returning instead would let the child run on through the rest of the tests.
        if (lock) ::_exit(0);
        ::_exit(platform::is_lock_held_elsewhere(lock.error()) ? 4 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal gives -1, which matches none of the results the callers expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CoreStateDataDir, CoreStatesOfOneDirectoryHoldItTogether) {
    testing::TempFolder temp;
    const fs::path data_dir = temp / "data";
    const Config config{temp / "target", "PC"};
    auto first = open_core_state(data_dir, config);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(claim_in_another_process(data_dir), 4);
    // A restart in the same process: the new state opens while the old one
    // lives, and the directory stays held when the old one goes.
    auto second = open_core_state(data_dir, config);
    ASSERT_TRUE(second) << second.error().text();
    // `first` is the result that wraps the shared pointer, so the arrow reaches that pointer and
    // reset() gives up the state itself.
    first->reset();
    EXPECT_EQ(claim_in_another_process(data_dir), 4);
    second->reset();
    EXPECT_EQ(claim_in_another_process(data_dir), 0);
}

TEST(CoreStateDataDir, StateOfADirectoryInUseIsNotOpened) {
    testing::TempFolder temp;
    const fs::path data_dir = temp / "data";
    testing::DataDirLockHolder other(data_dir);
    ASSERT_TRUE(other.holds());
    auto state = open_core_state(data_dir, Config{temp / "target", "PC"});
    other.release();
    ASSERT_FALSE(state);
    EXPECT_TRUE(state.error().data_dir_in_use());
    // The holder runs under the same program name as this test, so the process number is what
    // shows that the message names the holder and not the process that was refused.
    EXPECT_EQ(state.error().text(), "the data directory " + data_dir.string() + " is in use by another Lumidock (" +
                                        program_invocation_short_name + ", process " + std::to_string(other.pid()) + ")");
    EXPECT_FALSE(fs::exists(data_dir / "identity")) << "nothing is created in a directory in use";
}

namespace {

std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order; sorting makes two listings comparable.
    std::ranges::sort(names);
    return names;
}

}  // namespace

// Another data directory's service holds the target folder: the state is
// not opened, and nothing there is swept, probed or written; the refusal
// names the folder and the program that holds it.
TEST(CoreStateTargetFolder, AFolderHeldForAnotherDataDirectoryIsNotServed) {
    testing::TempFolder temp;
    const fs::path target = temp / "target";
    const Storage storage{target, FolderLayout::Month};
    // The callback returns the lock as an untyped shared pointer that keeps it held; null means
    // that it was not obtained, and the check below stops the test in that case.
    testing::DataDirLockHolder other([&]() -> std::shared_ptr<void> {
        auto lock = lock_target_folder(storage, temp / "other-data");
        if (!lock) return nullptr;
        return *lock;
    });
    ASSERT_TRUE(other.holds());
    // The other service's unfinished upload: no session of this directory
    // knows it.
    const fs::path unfinished = temp_file_path(storage, "0123456789abcdef0123456789abcdef");
    testing::write_file(unfinished, "the first half");
    // Taken before the refused opening and compared afterwards, so both a removed leftover and an
    // added probe file would show.
    const auto before = entries_of(temp_folder_path(storage));

    auto state = open_core_state(temp / "data", Config{target, "PC"});
    ASSERT_FALSE(state);
    EXPECT_TRUE(state.error().target_folder_in_use());
    // The data directory itself is free here. The two refusals must stay distinguishable, because
    // they name different folders.
    EXPECT_FALSE(state.error().data_dir_in_use());
    EXPECT_EQ(state.error().text(), "the target folder " + target.string() + " is in use by another Lumidock (" +
                                        program_invocation_short_name + ", process " + std::to_string(other.pid()) + ")");
    ASSERT_TRUE(state.error().target_folder_error());
    EXPECT_EQ(state.error().target_folder_error()->dir(), target);
    EXPECT_EQ(entries_of(temp_folder_path(storage)), before);
    EXPECT_EQ(testing::read_file(unfinished), "the first half");
}

// A restart on the same folder never stands in its own way; a state of
// another data directory in this process is refused like another program;
// the folder is free once the last state that serves it is gone.
TEST(CoreStateTargetFolder, StatesOfOneDataDirectoryShareTheFolder) {
    testing::TempFolder temp;
    const Config config{temp / "target", "PC"};
    auto first = open_core_state(temp / "a", config);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE((*first)->target_claim.held());
    auto second = open_core_state(temp / "a", config);
    ASSERT_TRUE(second) << second.error().text();
    // Directory "b" is tried three times: while both states of "a" live, after the first is gone,
    // and after the second is gone. Only the last try may succeed.
    auto other = open_core_state(temp / "b", config);
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().target_folder_in_use());
    first->reset();
    EXPECT_FALSE(open_core_state(temp / "b", config)) << "the restarted state still holds it";
    second->reset();
    EXPECT_TRUE(open_core_state(temp / "b", config));
}

// Opened while its folder could not be made, a state holds no claim: it
// sweeps no leftover write probe, which could be another service's, until an
// upload's probe has taken the folder. Its own leftover uploads it knows by
// their ids, and another data directory's it keeps either way.
TEST(CoreStateTargetFolder, WithoutTheFolderLockOnlyItsOwnUploadsAreSwept) {
    testing::TempFolder temp;
    const fs::path target = temp / "target";
    // A regular file at the target's own path prevents the folder from being made, so the state
    // opens with an error status and without a claim.
    testing::write_file(target, "a file where the folder belongs");
    auto state = open_core_state(temp / "data", Config{target, "PC"});
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_FALSE((*state)->target_claim.held());
    EXPECT_TRUE(std::holds_alternative<ServerStatus::Error>((*state)->hub.status_snapshot().value));

    fs::remove(target);
    // Upload ids are made with the store's owner value, which is how the sweep can tell its own
    // leftovers without holding the folder. The value is copied out so that the store's lock is
    // free again before the sweep.
    const std::string owner = (*state)->sessions.with([](SessionStore& store) { return store.owner; });
    const fs::path own = temp_file_path((*state)->storage, new_upload_id(platform::system_random(), owner));
    testing::write_file(own, "left by an earlier run of this data directory");
    const fs::path foreign = temp_file_path((*state)->storage, "0123456789abcdef0123456789abcdef");
    testing::write_file(foreign, "another directory's upload, perhaps");
    const fs::path probe = temp_folder_path((*state)->storage) / ".write-probe-0123456789abcdef";
    testing::write_file(probe, "ok");
    remove_orphaned_temp_files(**state);
    EXPECT_FALSE(fs::exists(own));
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_TRUE(fs::exists(probe));

    // The probe takes the claim on the folder. From then on no other service can be using it, so
    // the second sweep may remove the leftover probe file; the foreign upload stays even now.
    ASSERT_TRUE(probe_target_folder(**state));
    EXPECT_TRUE((*state)->target_claim.held());
    remove_orphaned_temp_files(**state);
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_FALSE(fs::exists(probe));
}

}  // namespace lumidock
