/*
 * Feeds scripted request bodies to stream_body_to_file and compares the resulting file, the byte
 * count and the reported ending with what was sent. A body is a queue of chunks with an ending,
 * and a test runtime runs the streaming operation to its result. The file is closed before its
 * contents are read back. The last tests use AppendFile directly, for the properties the streaming
 * relies on: it opens existing files only and appends a whole block.
 */
#include "service/handlers/chunk_stream.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handler_test_support.h"
#include "temp_folder.h"

namespace lumidock {
namespace {

using testing::ScriptedBody;
using testing::TempFolder;
using testing::TestRuntime;
using End = ChunkStreamResult::End;

// Repeats every 23 bytes, a period that does not divide the block sizes used here, so shifted or
// swapped blocks change the contents. pattern(30, 'b') runs from b to x and then again from b to
// h.
std::string pattern(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 23));
    return s;
}

struct StreamCase {
    std::string label;
    std::vector<std::string> chunks;
    // How the body ends after the chunks.
    BodyEvent::Kind ending;
    // The most bytes the body may bring; a chunk that would pass this limit ends the stream as an
    // overflow.
    std::uint64_t room;
    // How many bytes are gathered before a write. Small values force several writes for a short
    // body.
    std::size_t block;
    End expected_end;
    // Bytes the file must hold afterwards (for the endings that keep them).
    std::size_t expected_written;
};

class ChunkStreamTable : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ChunkStreamTable, AppendsInOrderAndReportsHowTheBodyEnded) {
    const StreamCase& c = GetParam();
    TempFolder dir;
    const auto path = dir / "upload";
    // The existing text shows that the stream appends to the file. It is not part of `written`,
    // which counts the bytes of the body.
    testing::write_file(path, "head:");
    auto file = platform::AppendFile::open_existing(path);
    ASSERT_TRUE(file);

    ScriptedBody body;
    std::string sent;
    for (const auto& chunk : c.chunks) {
        body.data(chunk);
        sent += chunk;
    }
    switch (c.ending) {
        case BodyEvent::Kind::End: body.end(); break;
        case BodyEvent::Kind::Stalled: body.stall(); break;
        case BodyEvent::Kind::Failed: body.fail("connection reset"); break;
        case BodyEvent::Kind::Data: break;
    }

    std::vector<std::uint64_t> progress;
    TestRuntime rt;
    const ChunkStreamResult result = rt.run(stream_body_to_file(
        body, *file, c.room, rt.blocking(), [&](std::uint64_t taken) { progress.push_back(taken); }, c.block));
    file->close();

    EXPECT_EQ(result.end, c.expected_end);
    // How much reached the file before an overflow depends on which blocks were already full, so
    // neither the count nor the contents are checked.
    if (c.expected_end == End::Overflow) return;
    EXPECT_EQ(result.written, c.expected_written);
    EXPECT_EQ(testing::read_file(path), "head:" + sent.substr(0, c.expected_written));
    // Told as the bytes come, never backwards, and the whole at the end.
    EXPECT_TRUE(std::ranges::is_sorted(progress));
    EXPECT_EQ(progress.empty(), c.chunks.empty());
    if (!progress.empty()) {
        EXPECT_EQ(progress.back(), sent.size());
    }
    if (c.ending == BodyEvent::Kind::Failed) {
        EXPECT_EQ(result.transport_error, "connection reset");
    }
}

// ManyBlocks sends 7+30+1+16+40+5 = 99 bytes, which is six blocks of 16 and a rest of 3. The stall
// and the failure leave part-filled blocks too, 40 = 2*16+8 and 50 = 3*16+2, and those rests must
// still be written. The limit is tested from both sides: 60+40 fills the room of 100 and is
// accepted, 60+41 is one byte too many. In the later overflow 80 bytes fit and the third chunk
// would make 120.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ChunkStreamTable,
    ::testing::Values(
        StreamCase{"EmptyBody", {}, BodyEvent::Kind::End, 100, 16, End::Ended, 0},
        StreamCase{"OneSmallChunk", {"abc"}, BodyEvent::Kind::End, 100, 16, End::Ended, 3},
        // Many blocks: the file is written while later blocks are received,
        // and the order must still hold.
        StreamCase{"ManyBlocks",
                   {pattern(7, 'a'), pattern(30, 'b'), pattern(1, 'c'), pattern(16, 'd'), pattern(40, 'e'),
                    pattern(5, 'f')},
                   BodyEvent::Kind::End, 1000, 16, End::Ended, 99},
        StreamCase{"ExactlyTheRoom", {pattern(60, 'a'), pattern(40, 'b')}, BodyEvent::Kind::End, 100, 32, End::Ended,
                   100},
        StreamCase{"StallKeepsWhatArrived", {pattern(20, 'a'), pattern(20, 'b')}, BodyEvent::Kind::Stalled, 100, 16,
                   End::Stalled, 40},
        StreamCase{"FailureKeepsWhatArrived", {pattern(50, 'x')}, BodyEvent::Kind::Failed, 100, 16, End::Failed, 50},
        StreamCase{"OverflowInFirstBlock", {pattern(60, 'a'), pattern(41, 'b')}, BodyEvent::Kind::End, 100, 1000,
                   End::Overflow, 0},
        StreamCase{"OverflowAfterBlocksWereWritten", {pattern(40, 'a'), pattern(40, 'b'), pattern(40, 'c')},
                   BodyEvent::Kind::End, 100, 16, End::Overflow, 0},
        StreamCase{"NoRoomAtAll", {"x"}, BodyEvent::Kind::End, 0, 16, End::Overflow, 0}),
    [](const auto& info) { return info.param.label; });

TEST(ChunkStream, OverflowStopsReadingAndLeavesTheRestOfTheChunkOut) {
    TempFolder dir;
    const auto path = dir / "upload";
    testing::write_file(path, "");
    auto file = platform::AppendFile::open_existing(path);
    ASSERT_TRUE(file);
    ScriptedBody body;
    // The room is 10: the first chunk takes 5 and the second would bring the total to 11. It is
    // refused as a whole, although five of its bytes would fit, and the third chunk must stay
    // unread, hence two reads.
    body.data("12345").data("678901").data("never read").end();
    TestRuntime rt;
    const auto result = rt.run(stream_body_to_file(body, *file, 10, rt.blocking(), nullptr, 1024));
    file->close();
    EXPECT_EQ(result.end, End::Overflow);
    EXPECT_EQ(body.reads, 2);
    // Nothing of the refused chunk is in the file.
    EXPECT_EQ(testing::read_file(path).find('6'), std::string::npos);
}

TEST(ChunkStream, ASlowSendersBytesReachTheFileWhileTheBodyIsStillOpen) {
    TempFolder dir;
    const auto path = dir / "upload";
    // Returns a condition that is evaluated later, while the body is being streamed. It refers to
    // `path`, which outlives the streaming, and keeps its own copy of `n`.
    const auto length_is = [&](std::uintmax_t n) { return [&path, n] { return std::filesystem::file_size(path) == n; }; };

    // A few bytes, then silence: they must not wait for a block to fill.
    // Also with the default block and delay, as the handler uses them.
    for (const std::size_t block : {std::size_t{1024}, kChunkWriteBlock}) {
        testing::write_file(path, "head:");
        auto file = platform::AppendFile::open_existing(path);
        ASSERT_TRUE(file);
        ScriptedBody body;
        // The body stays silent until the file has grown: 5 bytes of "head:" plus 3 make 8, and 4
        // more make 12. If the bytes waited for a full block the silence would run into its
        // timeout, which the count of quiet timeouts would show.
        body.data("abc").quiet_until(length_is(8)).data("defg").quiet_until(length_is(12)).end();
        TestRuntime rt;
        const auto result = rt.run(stream_body_to_file(body, *file, 100, rt.blocking(), nullptr, block));
        EXPECT_EQ(body.quiet_timeouts, 0) << block;
        EXPECT_EQ(result.end, End::Ended) << block;
        EXPECT_EQ(result.written, 7u) << block;
        file->close();
        EXPECT_EQ(testing::read_file(path), "head:abcdefg") << block;
    }
}

TEST(ChunkStream, ABodyLongerThanTheUnsyncedLimitArrivesWholeAndInOrder) {
    // Long enough that the writer has to wait for the syncs behind it, in
    // pieces copied into blocks and in pieces written where they lie.
    const std::uint64_t total = 3 * kChunkUnsyncedLimit + 12345;
    for (const std::size_t piece : {std::size_t{300 * 1024}, 2 * kChunkWriteBlock}) {
        TempFolder dir;
        const auto path = dir / "upload";
        testing::write_file(path, "");
        auto file = platform::AppendFile::open_existing(path);
        ASSERT_TRUE(file);
        ScriptedBody body;
        std::string sent;
        for (std::uint64_t left = total; left > 0;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, left));
            // The seed letter moves on with each piece and starts over after seven, so
            // neighbouring pieces begin differently and a swap would show. The third piece, for
            // example, starts at 2 * piece and gets 'c'.
            sent += pattern(n, static_cast<char>('a' + sent.size() / piece % 7));
            body.data(sent.substr(sent.size() - n));
            left -= n;
        }
        body.end();
        TestRuntime rt;
        // The room equals the length of the body, so this also covers a long body that uses its
        // limit to the last byte.
        const auto result = rt.run(stream_body_to_file(body, *file, total, rt.blocking(), nullptr));
        file->close();
        EXPECT_EQ(result.end, End::Ended) << piece;
        EXPECT_EQ(result.written, total) << piece;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both long strings on a
        // mismatch.
        EXPECT_TRUE(testing::read_file(path) == sent) << piece;
    }
}

TEST(ChunkStream, WriteFailureIsReported) {
    // Every write to /dev/full fails with "no space left on device".
    auto file = platform::AppendFile::open_existing("/dev/full");
    ASSERT_TRUE(file);
    // A block of 4 is full with the first chunk, so a write fails while the body is still coming.
    // The 20 bytes do not fill a block of 1024, so there the failure has to come from writing a
    // part-filled block.
    for (const std::size_t block : {std::size_t{4}, std::size_t{1024}}) {
        ScriptedBody body;
        body.data("0123456789").data("abcdefghij").end();
        TestRuntime rt;
        const auto result = rt.run(stream_body_to_file(body, *file, 100, rt.blocking(), nullptr, block));
        EXPECT_EQ(result.end, End::WriteFailed) << block;
        ASSERT_TRUE(result.write_error) << block;
        EXPECT_EQ(result.write_error->code(), std::errc::no_space_on_device) << block;
    }
}

TEST(AppendFile, RefusesToCreateAMissingFile) {
    TempFolder dir;
    // An upload continues a file that already holds its earlier bytes. Creating the file here
    // would hide that they are gone, so a missing file has to be an error and must not appear on
    // disk.
    const auto opened = platform::AppendFile::open_existing(dir / "missing");
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().is_not_found());
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(AppendFile, WritesABlockLargerThanOneWriteWholeAfterWhatTheFileHeld) {
    TempFolder dir;
    const auto path = dir / "upload";
    testing::write_file(path, "head");
    // Not a multiple of the kernel-sized pieces, so the last piece is short.
    const std::string block = pattern(3 * 1024 * 1024 + 12345, 'a');
    auto file = platform::AppendFile::open_existing(path);
    ASSERT_TRUE(file);
    // A single write call may take fewer bytes than it was given, so write_all has to go on until
    // the block is used up. The comparison below would show a piece that was lost, repeated or out
    // of place.
    ASSERT_TRUE(file->write_all({reinterpret_cast<const std::uint8_t*>(block.data()), block.size()}));
    file->close();
    EXPECT_EQ(testing::read_file(path), "head" + block);
}

}  // namespace
}  // namespace lumidock
