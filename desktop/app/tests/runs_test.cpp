// The run tracker over a virtual clock.

#include "lib/runs.h"

#include <gtest/gtest.h>

namespace lumidock::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Clock::time_point t0 = Clock::time_point(1000h);
const RunProgress pixel{"Pixel", "a.jpg", 10};

TEST(RunTracker, TheFirstReceivingBeginsARunAndClearsTheCounts) {
    RunTracker tracker;
    tracker.stored = 4;
    tracker.failed = 2;
    tracker.last_failed = 5;
    EXPECT_TRUE(tracker.note_receiving(pixel, t0));
    EXPECT_TRUE(tracker.active);
    EXPECT_EQ(tracker.stored, 0u);
    EXPECT_EQ(tracker.failed, 0u);
    EXPECT_EQ(tracker.last_failed, 0u);
    EXPECT_EQ(tracker.device, "Pixel");

    tracker.note_file_stored(false, t0 + 1s);
    const RunProgress later{"Pixel", "b.jpg", 50};
    EXPECT_FALSE(tracker.note_receiving(later, t0 + 2s)) << "the same run goes on";
    EXPECT_EQ(tracker.stored, 1u);
    EXPECT_EQ(tracker.progress, later);
    EXPECT_EQ(tracker.last_activity, t0 + 2s);
}

TEST(RunTracker, ReceivingIsHeldForFiveWholeSeconds) {
    RunTracker tracker;
    EXPECT_EQ(tracker.held_progress(t0), std::nullopt);
    tracker.note_receiving(pixel, t0);
    const struct {
        Clock::duration after;
        bool held;
    } cases[] = {{0s, true}, {4900ms, true}, {4999ms, true}, {5s, false}, {6s, false}, {-1s, true}};
    for (const auto& c : cases)
        EXPECT_EQ(tracker.held_progress(t0 + c.after).has_value(), c.held) << c.after.count();
    // A stored file is activity too, and keeps the last transfer shown.
    tracker.note_file_stored(false, t0 + 10s);
    EXPECT_EQ(tracker.held_progress(t0 + 14s), pixel);
}

TEST(RunTracker, ARunEndsAtTheFirstCheck120WholeSecondsAfterItsLastActivity) {
    RunTracker tracker;
    tracker.note_receiving(pixel, t0);
    tracker.note_file_stored(false, t0 + 1s);
    tracker.note_file_stored(true, t0 + 2s);  // duplicate: activity only
    tracker.note_file_stored(false, t0 + 3s);
    tracker.note_upload_failed(t0 + 4s);

    EXPECT_EQ(tracker.end_if_due(t0 + 4s + 119s), std::nullopt);
    EXPECT_EQ(tracker.end_if_due(t0 + 4s + 119999ms), std::nullopt);
    const auto ended = tracker.end_if_due(t0 + 4s + 120s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, (EndedRun{"Pixel", 2}));
    EXPECT_FALSE(tracker.active);
    EXPECT_EQ(tracker.last_failed, 1u);
    EXPECT_EQ(tracker.stored, 0u);
    EXPECT_EQ(tracker.failed, 0u);
    EXPECT_EQ(tracker.last_activity, std::nullopt);
    EXPECT_EQ(tracker.progress, std::nullopt);
    EXPECT_EQ(tracker.device, "Pixel") << "kept for a later run without a receiving status";
    EXPECT_EQ(tracker.end_if_due(t0 + 1h), std::nullopt) << "ended once";
}

TEST(RunTracker, ARunWithoutStoredFilesStillEnds) {
    // Only failures: it ends with count 0 (no notification, but a LastRun).
    RunTracker tracker;
    tracker.note_receiving(pixel, t0);
    tracker.note_upload_failed(t0 + 1s);
    tracker.note_upload_failed(t0 + 2s);
    EXPECT_EQ(tracker.end_if_due(t0 + 122s), (EndedRun{"Pixel", 0}));
    EXPECT_EQ(tracker.last_failed, 2u);

    // Only duplicates while a run was active: ends with count 0 as well.
    tracker.note_receiving(pixel, t0 + 200s);
    tracker.note_file_stored(true, t0 + 201s);
    EXPECT_EQ(tracker.end_if_due(t0 + 321s), (EndedRun{"Pixel", 0}));
    EXPECT_EQ(tracker.last_failed, 0u);
}

TEST(RunTracker, OnlyDuplicatesOutsideARunEndNothing) {
    RunTracker tracker;
    tracker.note_file_stored(true, t0);
    EXPECT_EQ(tracker.end_if_due(t0 + 1h), std::nullopt);
    EXPECT_EQ(tracker.last_activity, t0) << "stays until the next run begins";
    EXPECT_EQ(tracker.held_progress(t0 + 1s), std::nullopt) << "nothing to hold without a transfer";
}

TEST(RunTracker, FilesWithoutAReceivingStatusFormARunOfTheirOwn) {
    RunTracker tracker;
    tracker.device = "Older";
    tracker.note_file_stored(false, t0);
    tracker.note_upload_failed(t0 + 1s);
    EXPECT_FALSE(tracker.active);
    EXPECT_EQ(tracker.end_if_due(t0 + 121s), (EndedRun{"Older", 1}));

    RunTracker fresh;
    fresh.note_file_stored(false, t0);
    EXPECT_EQ(fresh.end_if_due(t0 + 120s), (EndedRun{"", 1})) << "no device ever seen";
}

TEST(UnixMillis, WholeMillisecondsAndZeroBeforeTheEpoch) {
    using std::chrono::system_clock;
    EXPECT_EQ(unix_millis(system_clock::time_point(std::chrono::microseconds(1765432109876999))), 1765432109876u);
    EXPECT_EQ(unix_millis(system_clock::time_point(-5s)), 0u);
}

}  // namespace
}  // namespace lumidock::shell
