/*
 * Drives the handler that receives an announced upload's bytes through PATCH requests, together
 * with the two small functions that parse its offset header and compute its progress figure. The
 * fixture runs handlers in-process: `announce` creates a session, then `patch` or `send` feeds it
 * a scripted body that can end, stall or break off. Outcomes are checked in the answer, the
 * temporary file, the session in memory and in sessions.json, the index and the hub's status.
 * Session times come from the fixture's own clock, so a test must advance it before a later time
 * can show up. Offsets have to follow on from what the temporary file holds, which is why the
 * requests within a test depend on their order.
 */
#include "service/handlers/chunk.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "file_inode.h"
#include "handler_test_support.h"
#include "service/handlers/upload_session.h"
#include "store/date_time.h"
#include "store/folders.h"
#include "store/target_folder.h"

namespace lumidock {
namespace {

using testing::body_of;
using testing::content_hash;
using testing::ScriptedBody;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The header value may have blanks or tabs around it and one leading plus; what remains must be
// digits that fit 64 bits. Anything else, a missing header included, gives nullopt rather than 0,
// because 0 is a valid offset.
TEST(UploadOffsetHeader, AcceptsPlainDecimalNumbersOnly) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::uint64_t> expected;
    };
    // The two long numbers sit on the limit: 18446744073709551615 is 2^64 - 1 and still parses,
    // one more is refused instead of wrapping to 0. The value with a NUL byte needs the explicit
    // length 2, since a string built from the bare literal would stop at the NUL and be a plain
    // "4".
    const std::vector<Case> cases = {
        {"0", 0},
        {"+42", 42},
        {"  42  ", 42},
        {"\t7\t", 7},
        {"00012", 12},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {"4.2", std::nullopt},
        {"0x10", std::nullopt},
        {"1 2", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {std::string("4\x00", 2), std::nullopt},
        {"4\x7f", std::nullopt},
        {"\xc2\xb9", std::nullopt},  // a superscript one is no digit
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_upload_offset(c.value), c.expected) << (c.value ? *c.value : "(missing)");
    }
}

// An empty file counts as complete, so size 0 gives 100 and is never divided by. Otherwise the
// result is offset * 100 / size, rounded down and capped at 100: 2 of 3 gives 200 / 3 = 66.
TEST(ProgressPercent, IsCappedAndNeverOverflows) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t offset, size;
        unsigned expected;
    };
    // For `max / 50` of `max / 100` the product would be about twice 2^64; held at the maximum and
    // divided by `max / 100` it still gives 100. The price shows in the last case, where half of
    // `max` yields 1 instead of 49: huge sizes get a figure that is too low, but never one that
    // has wrapped around.
    for (const Case& c : {Case{0, 0, 100}, Case{5, 0, 100}, Case{1, 3, 33}, Case{2, 3, 66}, Case{3, 3, 100},
                          Case{0, 10, 0}, Case{max, 1, 100}, Case{max / 50, max / 100, 100},
                          // The product saturates at 2^64 - 1 before the division.
                          Case{max / 2, max, 1}}) {
        EXPECT_EQ(progress_percent(c.offset, c.size), c.expected) << c.offset << "/" << c.size;
    }
}

// Fixture with one paired device, `kPhone`, under the name Anna. That name is also the folder
// below the target in which the tests look for stored files, and port 8737 is the one that
// expected Ready and Receiving states carry.
class UploadChunk : public testing::CoreFixture {
protected:
    // The base class goes first because pairing and the hub use what it sets up.
    void SetUp() override {
        CoreFixture::SetUp();
        pair(kPhone, "Anna");
        state->hub.set_listening(8737);
    }

    // One file as a phone would announce it. The constructor's defaults let a test write just name
    // and content; an optional left empty stays out of the JSON altogether instead of being sent
    // as null.
    struct Announced {
        Announced(std::string n, std::string c, std::optional<std::string> t = std::nullopt,
                  std::optional<std::string> a = std::nullopt, std::optional<std::string> h = std::nullopt)
            : name(std::move(n)), content(std::move(c)), capture_time(std::move(t)), album(std::move(a)), hash(std::move(h)) {}
        std::string name;
        std::string content;
        std::optional<std::string> capture_time;
        std::optional<std::string> album;
        std::optional<std::string> hash;  // the content's own unless given
    };

    // Creates the session through the real `create_upload` handler and returns its id, so the
    // tests start from the same state as a client. The size is always that of `content`, while the
    // hash can be overridden to announce bytes that will not arrive.
    std::string announce(const Announced& a) {
        nlohmann::json body{{"name", a.name}, {"size", a.content.size()}, {"hash", a.hash.value_or(content_hash(a.content))}};
        if (a.capture_time) body["capture_time"] = *a.capture_time;
        if (a.album) body["album"] = *a.album;
        Request r = request(http::verb::post);
        r.collected_body = body.dump();
        const Answer created = call(create_upload, r);
        EXPECT_TRUE(created) << created.error().message;
        return body_of(*created)["upload_id"];
    }

    // An `offset` of nullopt leaves the header out, which is a different case from sending it
    // empty. The body stays with the caller and is passed by pointer, so a test can look at
    // `body.reads` afterwards to see whether the handler touched it.
    Answer patch(const std::string& id, std::optional<std::string> offset, ScriptedBody& body,
                 const std::string& fingerprint = kPhone) {
        Request r = request(http::verb::patch, id, fingerprint);
        if (offset) r.headers.set("Upload-Offset", *offset);
        r.body = &body;
        return call(upload_chunk, r);
    }

    // One PATCH that sends `bytes` in pieces of at most `piece` bytes, then ends.
    Answer send(const std::string& id, std::uint64_t offset, std::string_view bytes, std::size_t piece = 1000) {
        // The last piece is whatever remains: 4000 bytes in pieces of 333 make twelve full ones
        // and one of 4. Empty `bytes` produce a body that ends at once. `piece` must be above 0,
        // or the loop would not advance.
        ScriptedBody body;
        for (std::size_t at = 0; at < bytes.size(); at += piece) body.data(std::string(bytes.substr(at, piece)));
        body.end();
        return patch(id, std::to_string(offset), body);
    }

    // Returns a copy made inside the callback, because the found session belongs to the store and
    // should not be used outside `with`. A copy does not follow later requests, so the tests call
    // this again after each one.
    std::optional<UploadSession> session(const std::string& id) {
        return state->sessions.with([&](SessionStore& store) -> std::optional<UploadSession> {
            if (const UploadSession* s = find_session(store, id)) return *s;
            return std::nullopt;
        });
    }

    std::vector<IndexEntry> index_entries() {
        return state->index.with([&](IndexStore& index) { return load_device_index(index, kPhone)->get(); });
    }

    fs::path temp_file(const std::string& id) { return temp_file_path(state->storage, id); }

    // Computed from the fixture's clock and current `layout` at the moment of the call, so it
    // names the folder for a file without any date of its own.
    fs::path receiving_day_folder() { return date_folders(layout, local_date(clock.now())); }

    static std::string fixture(const std::string& name) {
        return testing::read_file(fs::path(LUMIDOCK_TEST_FIXTURES) / name);
    }

    // A round 10000 bytes keep the figures easy to follow: each 100 bytes are one percent.
    const std::string content = testing::sample_bytes(10000);
};

TEST_F(UploadChunk, AFileInThreeRequestsIsVerifiedPlacedAndRecorded) {
    // Subscribed before the upload starts, so that the event sent on completion reaches this
    // receiver.
    auto events = state->hub.subscribe_events();
    const std::string id = announce({"IMG_1.jpg", content});

    const Answer first = send(id, 0, content.substr(0, 3000));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->status, 204u);
    EXPECT_EQ(first->headers["upload-offset"], "3000");
    EXPECT_EQ(first->body, "");
    // 3000 of 10000 bytes are 30 percent; the upload remains visible as Receiving between two
    // requests.
    EXPECT_EQ(state->hub.status_snapshot(), (ServerStatus{ServerStatus::Receiving{"Anna", "IMG_1.jpg", 8737, 30}}));

    // Pieces of 333 bytes do not divide 4000 evenly, which shows that the offset counts bytes and
    // not pieces.
    const Answer second = send(id, 3000, content.substr(3000, 4000), 333);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->headers["upload-offset"], "7000");

    // Reaching the announced size is what completes the upload. There is no separate finishing
    // request: the same PATCH verifies, places and records the file, and answers 201 instead of
    // 204.
    const Answer last = send(id, 7000, content.substr(7000));
    ASSERT_TRUE(last) << last.error().message;
    EXPECT_EQ(last->status, 201u);
    EXPECT_EQ(last->body, R"({"stored":true})");

    const fs::path stored = target / "Anna" / receiving_day_folder() / "IMG_1.jpg";
    EXPECT_EQ(testing::read_file(stored), content);
    EXPECT_FALSE(fs::exists(temp_file(id)));
    EXPECT_FALSE(session(id));
    // The earlier 204s had put the session into the record, so finishing must remove it there as
    // well as in memory. Otherwise it would come back when the record is next loaded.
    EXPECT_FALSE(load_sessions(data / "sessions.json")->sessions.size());
    const auto entries = index_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], (IndexEntry{"IMG_1.jpg", 10000, content_hash(content), stored, std::nullopt, std::nullopt}));
    EXPECT_EQ(state->hub.status_snapshot(), (ServerStatus{ServerStatus::Ready{8737}}));

    const auto event = events.try_receive();
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, (ServerEvent{ServerEvent::FileStored{"Anna", "IMG_1.jpg", stored.string(), false}}));
}

TEST_F(UploadChunk, StoredFilesAreFiledByExifDateThenCaptureTimeAndAlbum) {
    // The layout is changed before `reopen()` so that the reopened core works with it, and the hub
    // is told its port again afterwards.
    layout = FolderLayout::Day;
    reopen();
    state->hub.set_listening(8737);
    struct Case {
        Announced file;
        fs::path folder;  // below the device folder
    };
    // The date in the picture wins over the announced one: the first file goes to 2021 although
    // 2019 was announced. An album adds a folder above the date, but one of blanks counts as none.
    // 2020-02-03T23:30-05:00 is already 4 February in UTC, yet is filed under the 3rd, the date as
    // written. The last file has no date and falls back to the day of receipt; its extra "x" gives
    // it a hash of its own, so it is no duplicate of the one before.
    const std::vector<Case> cases = {
        {{"IMG_2.jpg", fixture("exif-date.jpg"), "2019-01-01T10:00:00Z", std::nullopt}, "2021/2021-06-15"},
        {{"IMG_3.heic", fixture("exif-date.heic"), std::nullopt, "Urlaub 2023"}, "Urlaub 2023/2023/2023-07-07"},
        {{"IMG_4.jpg", fixture("no-exif.jpg"), "2020-02-03T23:30:00-05:00", "  "}, "2020/2020-02-03"},
        {{"IMG_5.jpg", fixture("no-exif.jpg") + "x", std::nullopt, std::nullopt}, receiving_day_folder()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.name);
        const std::string id = announce(c.file);
        const Answer done = send(id, 0, c.file.content);
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(done->status, 201u);
        EXPECT_EQ(testing::read_file(target / "Anna" / c.folder / c.file.name), c.file.content);
    }
    const auto entries = index_entries();
    ASSERT_EQ(entries.size(), cases.size());
    EXPECT_EQ(entries[1].album, "Urlaub 2023");
    // The index keeps the capture time exactly as announced, offset included, even though the
    // folder needs just its date.
    EXPECT_EQ(entries[2].capture_time, "2020-02-03T23:30:00-05:00");
}

// A bad header is reported even when the id is malformed too, so the header check has to stay
// ahead of the session lookup.
TEST_F(UploadChunk, TheOffsetHeaderIsCheckedBeforeAnythingElse) {
    const std::string id = announce({"IMG_1.jpg", content});
    for (const std::optional<std::string>& bad : {std::optional<std::string>(), std::optional<std::string>("-1"),
                                                  std::optional<std::string>("4.2"), std::optional<std::string>("")}) {
        ScriptedBody body;
        body.data("abc").end();
        for (const std::string& target_id : {id, std::string("not-an-id")}) {
            const Answer answer = patch(target_id, bad, body);
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), ApiError::bad_upload_offset());
        }
        // Refused before a single read, which is also why one body can serve both ids.
        EXPECT_EQ(body.reads, 0);
    }
    EXPECT_EQ(fs::file_size(temp_file(id)), 0u);
}

// Another device's upload gets the same answer as one that does not exist, so the reply does not
// reveal that the id is in use.
TEST_F(UploadChunk, OnlyTheDevicesOwnWellFormedSessionsAreFound) {
    const std::string id = announce({"IMG_1.jpg", content});
    pair(kOtherPhone, "Ben");
    ScriptedBody body;
    body.data("abc").end();
    EXPECT_EQ(patch(id, "0", body, kOtherPhone).error(), ApiError::unknown_upload());
    // The first two would lead out of the folder if they were used as a file name, the third is
    // one character short and the fourth is in upper case. The 32 zeros have the right form but
    // belong to no session. All get the same error.
    for (const std::string& bad : {std::string(".."), std::string("../") + id, id.substr(0, 31), std::string(32, 'F'),
                                   std::string(32, '0')}) {
        EXPECT_EQ(patch(bad, "0", body).error(), ApiError::unknown_upload()) << bad;
    }
    EXPECT_EQ(body.reads, 0);
}

TEST_F(UploadChunk, OneRequestPerUploadAtATime) {
    const std::string id = announce({"IMG_1.jpg", content});
    {
        // Held by the test in place of a request that is still running; the end of the block
        // releases it, and the next PATCH must get through.
        auto running = ReceivingGuard::acquire(*state, id);
        ASSERT_TRUE(running);
        ScriptedBody body;
        body.data("abc").end();
        EXPECT_EQ(patch(id, "0", body).error(), ApiError::busy());
        EXPECT_EQ(body.reads, 0);
    }
    const Answer after = send(id, 0, content.substr(0, 10));
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->status, 204u);
    // Every way out releases the mark, errors included.
    EXPECT_FALSE(send(id, 0, "x"));
    // The request just refused asked for offset 0 while 10 bytes were stored. That the guard can
    // be taken now shows that this error path gave it up.
    EXPECT_TRUE(ReceivingGuard::acquire(*state, id));
}

TEST_F(UploadChunk, ADeviceRemovedMeanwhileIsNoLongerPaired) {
    const std::string id = announce({"IMG_1.jpg", content});
    // Taken out of the store directly, between announcement and PATCH, as when the device is
    // removed while an upload is open.
    state->devices.with([&](DeviceStore& store) { return remove_paired_device(store, kPhone); });
    EXPECT_EQ(send(id, 0, "abc").error(), ApiError::not_paired());
    // The refusal concerns the device, not the upload: the session is left alone.
    EXPECT_TRUE(session(id));
}

TEST_F(UploadChunk, AMissingTemporaryFileEndsTheSession) {
    const std::string id = announce({"IMG_1.jpg", content});
    fs::remove(temp_file(id));
    EXPECT_EQ(send(id, 0, "abc").error(), ApiError::unknown_upload());
    EXPECT_FALSE(session(id));
    // Looking for the file must not create it. A fresh empty file here would belong to a session
    // that no longer exists.
    EXPECT_FALSE(fs::exists(temp_file(id)));
}

// A temporary file that can not be looked at is a storage failure, never
// an unknown upload: the session stays, the status says so, and the same
// PATCH goes on once the file can be read again.
TEST_F(UploadChunk, ATemporaryFileThatCanNotBeReadKeepsTheSession) {
    // `break_it` and `mend_it` must undo each other exactly, because the upload goes on afterwards
    // with the bytes it had.
    struct Fault {
        std::string title;
        std::function<void(const fs::path& temp_file)> break_it;  // the bytes are kept aside in "<temp_file>.kept"
        std::function<void(const fs::path& temp_file)> mend_it;
        std::string text;
        int cause;  // what the desktop explains, in the user's language
    };
    const auto kept = [](const fs::path& f) { return fs::path(f.string() + ".kept"); };
    // The second fault looks much like a deleted temporary file, since both give ENOENT. The
    // difference is that the whole target folder is gone here, not just the file in it, and that
    // must not end the session.
    const std::vector<Fault> faults = {
        // A name that can not be looked up (ELOOP), as a failing drive's EIO.
        {"looping link",
         [&](const fs::path& f) {
             fs::rename(f, kept(f));
             // The link's target is its own name, relative to the folder it lies in, so resolving
             // it never arrives anywhere and fails with ELOOP.
             fs::create_symlink(f.filename(), f);
         },
         [&](const fs::path& f) {
             fs::remove(f);
             fs::rename(kept(f), f);
         },
         "Too many levels of symbolic links (os error 40)", ELOOP},
        // The drive is away: its mount point is an empty folder.
        {"drive away",
         [&](const fs::path&) { fs::rename(target, fs::path(target.string() + ".away")); },
         [&](const fs::path&) { fs::rename(fs::path(target.string() + ".away"), target); },
         "No such file or directory (os error 2)", ENOENT},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.title);
        // The titles are 12 and 10 characters long, which gives each round different bytes. With
        // equal content the second round could meet the file that the first one stored.
        const std::string bytes = testing::sample_bytes(10000, static_cast<unsigned>(fault.title.size()));
        const std::string id = announce({"IMG_" + fault.title + ".jpg", bytes});
        ASSERT_EQ(send(id, 0, bytes.substr(0, 4000))->status, 204u);

        fault.break_it(temp_file(id));
        const Answer refused = send(id, 4000, bytes.substr(4000, 3000));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), ApiError::storage_unavailable(fault.text));
        ASSERT_TRUE(session(id));
        const ServerStatus status = state->hub.status_snapshot();
        const auto* error = std::get_if<ServerStatus::Error>(&status.value);
        ASSERT_NE(error, nullptr);
        ASSERT_TRUE(error->target_cause);
        // The cause is kept as an error number beside the English text, so that the desktop can
        // word it itself.
        EXPECT_EQ(error->target_cause->value(), fault.cause);
        // The refusal must not drop the session from the record either. One is right in both
        // rounds, because the first round's upload is finished before the second begins.
        EXPECT_EQ(load_sessions(data / "sessions.json")->sessions.size(), 1u);

        fault.mend_it(temp_file(id));
        // Offset 4000 is accepted again, so the refused request added nothing to the file.
        const Answer resumed = send(id, 4000, bytes.substr(4000, 3000));
        ASSERT_TRUE(resumed) << resumed.error().message;
        EXPECT_EQ(resumed->headers["upload-offset"], "7000");
        ASSERT_EQ(send(id, 7000, bytes.substr(7000))->status, 201u);
        EXPECT_FALSE(session(id));
    }
}

// Another data directory on the same target folder keeps this upload's file
// while it has changed more recently than any session can live: a request
// that keeps the session alive without a byte makes the file young again.
TEST_F(UploadChunk, ARequestWithoutBytesStillMarksTheFileAsInUse) {
    const std::string id = announce({"IMG_1.jpg", content});
    ASSERT_EQ(send(id, 0, content.substr(0, 4000))->status, 204u);
    // File times come from the real file system clock, not from the fixture's, so the file is aged
    // by hand.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 10);
    fs::last_write_time(temp_file(id), long_ago);
    ScriptedBody empty;
    empty.end();
    ASSERT_EQ(patch(id, "4000", empty)->status, 204u);
    // The file was set ten days back and must now be less than about one day old. The wide margin
    // keeps small differences between clocks from mattering.
    EXPECT_GT(fs::last_write_time(temp_file(id)), long_ago + std::chrono::hours(24 * 9));
}

TEST_F(UploadChunk, TheOffsetMustBeTheBytesOnDisk) {
    const std::string id = announce({"IMG_1.jpg", content});
    ASSERT_EQ(send(id, 0, content.substr(0, 5000))->status, 204u);

    // Too low, too high by a single byte, and the full size: none is corrected silently. Writing
    // at a lower offset would overwrite received bytes, a higher one would leave a gap.
    for (const std::uint64_t wrong : {std::uint64_t{0}, std::uint64_t{4000}, std::uint64_t{5001}, std::uint64_t{10000}}) {
        const Answer answer = send(id, wrong, content.substr(5000, 10));
        ASSERT_FALSE(answer);
        // The error carries the true offset, so a client that lost count can go on from there
        // without another request.
        EXPECT_EQ(answer.error(), ApiError::offset_mismatch(5000)) << wrong;
    }
    EXPECT_EQ(ApiError::offset_mismatch(5000).message, "Server ist bei Offset 5000.");

    const Answer right = send(id, 5000, content.substr(5000, 3000));
    ASSERT_TRUE(right);
    EXPECT_EQ(right->headers["upload-offset"], "8000");
}

TEST_F(UploadChunk, AChunkPastTheSizeCutsTheFileBackToWhereTheRequestBegan) {
    const std::string id = announce({"IMG_1.jpg", content});
    ASSERT_TRUE(send(id, 0, content.substr(0, 5000)));
    const std::uint64_t progress_before = session(id)->last_progress;
    // Moves time on so that a wrongly updated `last_progress` would differ from the value noted
    // before.
    clock.advance(100s);

    // The first two pieces fill the file to exactly 10000 bytes and are valid taken alone; the
    // surplus arrives in a piece of its own. The refusal therefore has to undo bytes that were
    // already accepted, back to 5000.
    ScriptedBody body;
    body.data(content.substr(5000, 3000)).data(content.substr(8000, 2000)).data("one byte too many").end();
    const Answer answer = patch(id, "5000", body);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), ApiError::chunk_too_large(10000));
    EXPECT_EQ(answer.error().message, "Chunk überschreitet die angekündigte Größe von 10000 Bytes");

    EXPECT_EQ(fs::file_size(temp_file(id)), 5000u);
    // Bytes that were cut away are no progress, so they do not extend the session's life.
    EXPECT_EQ(session(id)->last_progress, progress_before);
    EXPECT_EQ(state->hub.status_snapshot(), (ServerStatus{ServerStatus::Ready{8737}}));
    // The same bytes again, without the surplus, complete the file.
    ASSERT_EQ(send(id, 5000, content.substr(5000))->status, 201u);
}

TEST_F(UploadChunk, AStalledOrBrokenBodyKeepsItsBytesAndTheSession) {
    const std::string id = announce({"IMG_1.jpg", content});
    const std::uint64_t created = session(id)->last_progress;

    clock.advance(60s);
    // A body that stalls is answered like one that ends early: 204 with the offset reached, so the
    // client can resume instead of starting over.
    ScriptedBody stalled;
    stalled.data(content.substr(0, 2000)).stall();
    const Answer first = patch(id, "0", stalled);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 204u);
    EXPECT_EQ(first->headers["upload-offset"], "2000");
    EXPECT_EQ(session(id)->last_progress, created + 60);
    // The transfer stays shown until the status sweep finds it stalled.
    EXPECT_EQ(state->hub.status_snapshot(), (ServerStatus{ServerStatus::Receiving{"Anna", "IMG_1.jpg", 8737, 20}}));
    // Saved, not only changed in memory.
    EXPECT_EQ(load_sessions(data / "sessions.json")->sessions.at(0).last_progress, created + 60);

    ScriptedBody broken;
    // 2000 bytes were there and 1500 arrive before the stream breaks, hence 3500. The read error
    // itself does not reach the client as a failure.
    broken.data(content.substr(2000, 1500)).fail("stream reset by peer");
    const Answer second = patch(id, "2000", broken);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->headers["upload-offset"], "3500");
    EXPECT_EQ(testing::read_file(temp_file(id)), content.substr(0, 3500));

    ASSERT_EQ(send(id, 3500, content.substr(3500))->status, 201u);
}

TEST_F(UploadChunk, ALongUploadInManyRequestsIsHashedRightWhicheverWayTheyEnd) {
    // Long enough to be hashed behind the writer, each request going on
    // from where the previous one left the hash: a broken request keeps its
    // bytes, a refused one has them cut back after the hash has read them.
    const std::string big = testing::sample_bytes(24 * 1024 * 1024 + 7);
    const std::string id = announce({"VID_1.mp4", big});
    constexpr std::size_t kPiece = 64 * 1024;
    constexpr std::uint64_t kMiB = 1024 * 1024;

    ASSERT_EQ(send(id, 0, std::string_view(big).substr(0, 6 * kMiB), kPiece)->status, 204u);

    // 80 pieces of 64 KiB take the file from 6 to 11 MiB before the stream breaks.
    ScriptedBody broken;
    for (std::uint64_t at = 6 * kMiB; at < 11 * kMiB; at += kPiece) broken.data(big.substr(at, kPiece));
    broken.fail("stream reset by peer");
    const Answer second = patch(id, std::to_string(6 * kMiB), broken);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->headers["upload-offset"], std::to_string(11 * kMiB));

    ScriptedBody too_long;
    // Not the file's bytes: none of them may count towards its hash.
    for (std::uint64_t at = 11 * kMiB; at < big.size(); at += kPiece) {
        // The last piece has just 7 bytes, so the filler ends exactly at the announced size and
        // the surplus is what goes over it.
        too_long.data(std::string(std::min<std::uint64_t>(kPiece, big.size() - at), 'x'));
    }
    // The surplus comes once the hash behind the writer has had time to
    // read what the file held by then.
    std::optional<std::chrono::steady_clock::time_point> all_written;
    // The body holds back its next piece until this returns true: first the file must have reached
    // full size, then 100 ms must pass. It uses the steady clock because the hashing runs in real
    // time, which the fixture's clock does not move.
    too_long.quiet_until([&] {
        if (fs::file_size(temp_file(id)) < big.size()) return false;
        if (!all_written) all_written = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - *all_written > std::chrono::milliseconds(100);
    });
    too_long.data("one byte too many").end();
    EXPECT_EQ(patch(id, std::to_string(11 * kMiB), too_long).error(), ApiError::chunk_too_large(big.size()));
    EXPECT_EQ(fs::file_size(temp_file(id)), 11 * kMiB);

    // The real bytes now go where the filler was. Had the hash kept any of the filler, this would
    // end in a hash mismatch instead of 201.
    const Answer last = send(id, 11 * kMiB, std::string_view(big).substr(11 * kMiB), kPiece);
    ASSERT_TRUE(last) << last.error().message;
    EXPECT_EQ(last->status, 201u);
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 24 MiB.
    EXPECT_TRUE(testing::read_file(target / "Anna" / receiving_day_folder() / "VID_1.mp4") == big);
}

TEST_F(UploadChunk, ARequestEndingInTheSecondTheRecordAlreadyHoldsDoesNotRewriteTheSessions) {
    const std::string id = announce({"IMG_1.jpg", content});
    const auto record = data / "sessions.json";
    // The first request that leaves the upload unfinished writes the session.
    ASSERT_EQ(send(id, 0, content.substr(0, 1000))->status, 204u);
    // A save writes sessions.json.tmp and puts it in the record's place, so a rewritten record has
    // another inode. An unchanged one shows that no save took place, even if the content would
    // have been the same.
    const auto inode = testing::inode_of(record);
    ASSERT_NE(inode, 0u);
    ASSERT_EQ(load_sessions(record)->sessions.size(), 1u);

    // Same second as that: nothing new to save.
    ASSERT_EQ(send(id, 1000, content.substr(1000, 500))->status, 204u);
    EXPECT_EQ(testing::inode_of(record), inode);

    // A later second is saved as before.
    clock.advance(1s);
    ASSERT_EQ(send(id, 1500, content.substr(1500, 500))->status, 204u);
    EXPECT_NE(testing::inode_of(record), inode);
    EXPECT_EQ(load_sessions(record)->sessions.at(0).last_progress, session(id)->last_progress);
    EXPECT_EQ(session(id)->last_progress, unix_seconds(clock.now()));
}

TEST_F(UploadChunk, ASessionReachesItsRecordOnlyWhenARequestEndsWithoutFinishingIt) {
    const auto record = data / "sessions.json";
    // Announced and finished in one request: never written.
    const std::string whole = announce({"IMG_1.jpg", content});
    ASSERT_EQ(send(whole, 0, content)->status, 201u);
    // Not merely empty: the file was never created, which spares short uploads the write.
    EXPECT_FALSE(fs::exists(record));

    // Any other end writes it before the answer, refusals included.
    const std::string other = testing::sample_bytes(3000, 7);
    const std::string refused = announce({"IMG_2.jpg", other});
    EXPECT_FALSE(fs::exists(record));
    // Offset 5 does not match the empty temporary file, so this is a 409 that stores nothing. That
    // is why the upload can later be sent from 0.
    const Answer mismatch = send(refused, 5, other.substr(5));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().status, 409u);
    ASSERT_EQ(load_sessions(record)->sessions.size(), 1u);
    EXPECT_EQ(load_sessions(record)->sessions.at(0).id, refused);

    // Finishing it takes it out of the file again.
    ASSERT_EQ(send(refused, 0, other)->status, 201u);
    EXPECT_TRUE(load_sessions(record)->sessions.empty());
}

// An acknowledged offset is a promise that the upload can go on from there, also after a restart.
// If the session can not be saved, the answer is an error, although the bytes may already be in
// the file.
TEST_F(UploadChunk, NoOffsetIsAcknowledgedWhileTheSessionCanNotBeSaved) {
    const auto record = data / "sessions.json";
    // A folder where the record's temporary file goes makes every save fail.
    const auto block_saves = [&] { fs::create_directories(data / "sessions.json.tmp"); };
    const auto allow_saves = [&] { fs::remove(data / "sessions.json.tmp"); };
    constexpr std::uint64_t kMiB = 1024 * 1024;
    const std::string big = testing::sample_bytes(5 * kMiB, 3);
    struct Case {
        std::string title;
        std::string content;
        std::uint64_t first;  // bytes acknowledged before the saves fail; 0: none
        std::uint64_t sent;   // bytes sent while they fail
        std::uint64_t kept;   // the file's length after that request
        bool read_again;      // the next request still reads its body
    };
    // In the second case 3000 bytes are acknowledged and 4000 more are written before the save
    // fails, so the file holds 7000. The third keeps 0, as its body is not read. The fourth does
    // read its body, because the first MiB had already brought the session into the record, but
    // the failed save then makes the following request stop before reading.
    const std::vector<Case> cases = {
        // The first record of a small upload is due before its first 204.
        {"small, first save", content, 0, 4000, 4000, true},
        // A later one, for a newer last progress.
        {"small, later save", content, 3000, 4000, 7000, true},
        // A long upload's session is due before its body is read at all.
        {"long, first save", big, 0, kMiB, 0, false},
        {"long, later save", big, kMiB, kMiB, 2 * kMiB, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // The content repeats between rounds and earlier uploads stay unfinished, so a new name
        // keeps the rounds apart.
        const std::string id = announce({"IMG_" + std::to_string(++n) + ".jpg", c.content});
        if (c.first > 0) {
            ASSERT_EQ(send(id, 0, std::string_view(c.content).substr(0, c.first), 64 * 1024)->status, 204u);
            // Without a later second the record would still be up to date, no save would be due
            // and nothing could fail.
            clock.advance(1s);
        }
        block_saves();
        const Answer refused = send(id, c.first, std::string_view(c.content).substr(c.first, c.sent), 64 * 1024);
        // Sent at the length the file really has, so that the error can come from the save and not
        // from a wrong offset.
        const Answer again = send(id, c.kept, std::string_view(c.content).substr(c.kept, 100));
        allow_saves();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().status, 500u);
        EXPECT_EQ(refused.error().key, "internal");
        // A failed save is no success the next time either.
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().key, "internal");
        // A small upload's second request writes its 100 bytes before failing, 4000 + 100 = 4100
        // in the first case; a long one's leaves the file as it was.
        const std::uint64_t length = c.kept + (c.read_again ? 100 : 0);
        EXPECT_EQ(fs::file_size(temp_file(id)), length);
        // Finding the id is not enough: after a failed later save the record still lists the
        // session, but with an older `last_progress`. A record that can not be loaded counts as
        // not saved.
        const auto in_file = [&] {
            const auto loaded = load_sessions(record);
            if (!loaded) return false;
            for (const auto& s : loaded->sessions)
                if (s.id == id) return s.last_progress == session(id)->last_progress;
            return false;
        };
        EXPECT_EQ(in_file(), false);

        // Once the disk takes the record again, the bytes are acknowledged.
        const Answer kept = send(id, length, std::string_view(c.content).substr(length, 100));
        ASSERT_TRUE(kept) << kept.error().message;
        EXPECT_EQ(kept->status, 204u);
        EXPECT_TRUE(in_file());
        clock.advance(1s);
    }
}

TEST_F(UploadChunk, AnEmptyFileCompletesWithAnEmptyBody) {
    const std::string id = announce({"empty.txt", ""});
    // Offset 0 already equals the announced size, so the upload completes without a byte; the
    // client still has to send this one request.
    ScriptedBody body;
    body.end();
    const Answer answer = patch(id, "0", body);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 201u);
    EXPECT_TRUE(fs::exists(target / "Anna" / receiving_day_folder() / "empty.txt"));
    EXPECT_EQ(fs::file_size(target / "Anna" / receiving_day_folder() / "empty.txt"), 0u);
}

TEST_F(UploadChunk, AWrongHashDiscardsTheUpload) {
    auto events = state->hub.subscribe_events();
    // The hash belongs to other bytes, so the content can never match. The first part is accepted
    // all the same, as the check has to wait for the whole file.
    const std::string id = announce({"IMG_1.jpg", content, std::nullopt, std::nullopt, content_hash("other bytes")});
    ASSERT_TRUE(send(id, 0, content.substr(0, 4000)));
    const Answer answer = send(id, 4000, content.substr(4000));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), ApiError::hash_mismatch());
    // Unlike a storage error, a mismatch can not be cured by resuming, since nobody knows which
    // bytes are wrong. File and session go, and the client has to announce the upload anew.
    EXPECT_FALSE(fs::exists(temp_file(id)));
    EXPECT_FALSE(session(id));
    EXPECT_TRUE(index_entries().empty());
    Request status = request(http::verb::get, id);
    EXPECT_EQ(call(upload_status, status).error(), ApiError::unknown_upload());
    EXPECT_EQ(events.try_receive(), (ServerEvent{ServerEvent::UploadFailed{"Anna", "IMG_1.jpg", "hash_mismatch"}}));
    EXPECT_EQ(state->hub.status_snapshot(), (ServerStatus{ServerStatus::Ready{8737}}));
}

TEST_F(UploadChunk, TheHashIsTakenFromTheFileOnDisk) {
    const std::string id = announce({"IMG_1.jpg", content});
    ASSERT_TRUE(send(id, 0, content.substr(0, 5000)));
    // Something changes the received bytes between two requests.
    std::string tampered = content.substr(0, 5000);
    // XOR with a value other than 0 is certain to change the byte, while the length stays 5000.
    // The offset check therefore passes and just the hash can notice.
    tampered[100] = static_cast<char>(tampered[100] ^ 0x55);
    testing::write_file(temp_file(id), tampered);

    EXPECT_EQ(send(id, 5000, content.substr(5000)).error(), ApiError::hash_mismatch());
}

TEST_F(UploadChunk, ATemporaryFileLongerThanAnnouncedCanNotComplete) {
    const std::string id = announce({"IMG_1.jpg", content});
    // "surplus" has 7 letters, so the file is 10007 bytes long and that is the offset a request
    // must name.
    testing::write_file(temp_file(id), content + "surplus");
    ScriptedBody one_byte;
    one_byte.data("x").end();
    EXPECT_EQ(patch(id, "10007", one_byte).error(), ApiError::chunk_too_large(10000));
    // Cut back to where this request began, not to the announced size.
    EXPECT_EQ(fs::file_size(temp_file(id)), 10007u);
    ScriptedBody empty;
    empty.end();
    // Without new bytes nothing exceeds the size, so the request gets as far as verification and
    // fails there.
    EXPECT_EQ(patch(id, "10007", empty).error(), ApiError::hash_mismatch());
}

TEST_F(UploadChunk, AnIdenticalFileAlreadyInPlaceIsADuplicate) {
    auto events = state->hub.subscribe_events();
    const fs::path existing = target / "Anna" / receiving_day_folder() / "IMG_1.jpg";
    // Put there without an index entry, so the announcement can not recognise it and the upload
    // runs in full. The duplicate is found when the file is to be placed.
    testing::write_file(existing, content);
    const std::string id = announce({"IMG_1.jpg", content});
    const Answer answer = send(id, 0, content);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 201u);
    EXPECT_EQ(answer->body, R"({"stored":true,"duplicate":true})");
    EXPECT_FALSE(fs::exists(temp_file(id)));
    // The index points to the file that was already there; no second copy is stored under another
    // name.
    EXPECT_EQ(index_entries().at(0).stored_path, existing);
    EXPECT_EQ(events.try_receive(), (ServerEvent{ServerEvent::FileStored{"Anna", "IMG_1.jpg", existing.string(), true}}));
    // Announced again: known from the index now.
    Request r = request(http::verb::post);
    r.collected_body = nlohmann::json{{"name", "IMG_1.jpg"}, {"size", content.size()}, {"hash", content_hash(content)}}.dump();
    EXPECT_EQ(call(create_upload, r)->body, R"({"duplicate":true})");
}

TEST_F(UploadChunk, AFailedPlacementKeepsTheSessionForARetry) {
    const std::string id = announce({"IMG_1.jpg", content});
    // A plain file named like the device folder keeps that folder from being created, so placing
    // fails after the hash has been verified.
    testing::write_file(target / "Anna", "a file where the device folder should be");
    const Answer failed = send(id, 0, content);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status, 500);
    EXPECT_EQ(failed.error().key, "storage_unavailable");
    // Checks just the beginning, since the system's own error text may follow.
    EXPECT_TRUE(failed.error().message.starts_with("Zielordner nicht beschreibbar: " + (target / "Anna").string()))
        << failed.error().message;
    EXPECT_TRUE(session(id));
    EXPECT_EQ(fs::file_size(temp_file(id)), content.size());
    EXPECT_TRUE(std::holds_alternative<ServerStatus::Error>(state->hub.status_snapshot().value));

    fs::remove(target / "Anna");
    ScriptedBody empty;
    empty.end();
    // All 10000 bytes are still in the temporary file, so an empty body at the full offset is
    // enough to repeat verification and placement.
    const Answer retried = patch(id, std::to_string(content.size()), empty);
    ASSERT_TRUE(retried) << retried.error().message;
    EXPECT_EQ(retried->status, 201u);
    // A successful retry also clears the error that the failed placement had left in the status.
    EXPECT_EQ(state->hub.status_snapshot(), (ServerStatus{ServerStatus::Ready{8737}}));
}

TEST_F(UploadChunk, AFileStoredButNotRecordedKeepsItsSessionAndTemporaryFileForARetry) {
    // The index can not be written: the stored file stays where it is, and
    // so do the session and its file, as after a stop between the two.
    const std::string id = announce({"IMG_1.jpg", content});
    ASSERT_TRUE(index_entries().empty());
    fs::remove_all(data / kIndexFolderName);
    // A plain file in place of the index folder makes recording fail, while the target folder
    // still works.
    testing::write_file(data / kIndexFolderName, "a file where the index folder belongs");
    const Answer failed = send(id, 0, content);
    ASSERT_FALSE(failed);
    const fs::path stored = target / "Anna" / receiving_day_folder() / "IMG_1.jpg";
    EXPECT_EQ(testing::read_file(stored), content);
    EXPECT_TRUE(session(id));
    // The temporary file must outlive placement until the index entry is written; without it the
    // retry would have nothing to complete.
    EXPECT_EQ(testing::read_file(temp_file(id)), content);

    fs::remove(data / kIndexFolderName);
    ScriptedBody empty;
    empty.end();
    // The retry meets the file that the first attempt stored. It has to record that same path
    // instead of storing the content a second time.
    const Answer retried = patch(id, std::to_string(content.size()), empty);
    ASSERT_TRUE(retried) << retried.error().message;
    EXPECT_EQ(retried->status, 201u);
    EXPECT_FALSE(fs::exists(temp_file(id)));
    EXPECT_FALSE(session(id));
    EXPECT_EQ(testing::read_file(stored), content);
    EXPECT_EQ(index_entries().at(0).stored_path, stored);
}

}  // namespace
}  // namespace lumidock
