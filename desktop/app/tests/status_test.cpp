// The status rules over a table of what the shell knows.

#include "lib/status.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "english.h"
#include "lib/texts.h"
#include "temp_folder.h"

namespace lumidock::shell {
namespace {

UiStatus receiving(std::string device, std::string file, std::uint8_t percent) {
    return UiStatus{UiStatus::Receiving{std::move(device), std::move(file), percent}};
}
UiStatus warning(std::string text) { return UiStatus{UiStatus::Warning{std::move(text)}}; }

TEST(StatusFromService, TheServiceDecidesUnlessItIsReady) {
    // No status at all means there is no backend: that reads as starting, or as an error once a
    // start has failed. A backend that does answer outweighs the old start error, as the Starting
    // row below shows.
    EXPECT_EQ(status_from_service(std::nullopt), UiStatus{UiStatus::Starting{}}) << "no backend";
    EXPECT_EQ(status_from_service(std::nullopt, "the folder is held"),
              UiStatus{UiStatus::Error{format_text("error.server_start", {{"error", "the folder is held"}})}})
        << "no backend after a failed start";
    EXPECT_EQ(status_from_service(ServerStatus{ServerStatus::Starting{}}, "the folder is held"),
              UiStatus{UiStatus::Starting{}});
    EXPECT_EQ(status_from_service(ServerStatus{ServerStatus::Starting{}}), UiStatus{UiStatus::Starting{}});
    EXPECT_EQ(status_from_service(ServerStatus{ServerStatus::Error{"target folder not available: x"}}),
              UiStatus{UiStatus::Error{"target folder not available: x"}});
    EXPECT_EQ(status_from_service(ServerStatus{ServerStatus::Receiving{"Pixel", "a.jpg", 8737, 42}}),
              receiving("Pixel", "a.jpg", 42));
    // An empty result leaves the decision open: a ready service alone does not say whether a phone
    // is paired or the disk is nearly full, which derive_idle_status works out.
    EXPECT_EQ(status_from_service(ServerStatus{ServerStatus::Ready{8737}}), std::nullopt);
}

// A target folder that takes no files is said in plain words, whatever the
// system's error; any other error of the service is shown as it is.
TEST(StatusFromService, ATargetFolderThatTakesNoFilesIsSaidWhy) {
    const std::string start = "Files cannot be stored in the target folder now: ";
    // The missing folder comes in the generic category and the other errno values in the system
    // one, so the mapping has to recognise both.
    const struct {
        // A known cause picks a plain sentence, a cause without one falls back to the system's own
        // message (ENOTCONN), and an error_code holding no error gives the general sentence.
        // Without a cause, std::nullopt, the service's text is shown untouched.
        std::optional<std::error_code> cause;
        std::string shown;
    } cases[] = {
        {std::error_code(EACCES, std::system_category()), start + "this user has no permission to write there"},
        {std::error_code(EPERM, std::system_category()), start + "this user has no permission to write there"},
        {std::make_error_code(std::errc::no_such_file_or_directory),
         start + "the folder is missing and cannot be made \u2013 is the drive it is on connected?"},
        {std::error_code(EROFS, std::system_category()), start + "the drive it is on is read-only"},
        {std::error_code(ENOSPC, std::system_category()), start + "the drive it is on is full"},
        {std::error_code(ENOTDIR, std::system_category()), start + "a file stands where the folder should be"},
        {std::error_code(EIO, std::system_category()), start + "the drive it is on reports an error"},
        {std::error_code(ENOTCONN, std::system_category()), start + std::error_code(ENOTCONN, std::system_category()).message()},
        {std::error_code(), start + "the folder cannot be written"},
        {std::nullopt, "target folder not available: /x: Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const auto status = status_from_service(
            ServerStatus{ServerStatus::Error{"target folder not available: /x: Permission denied (os error 13)", c.cause}});
        EXPECT_EQ(status, UiStatus{UiStatus::Error{c.shown}});
        EXPECT_EQ(status_text(*status), "Error: " + c.shown);
    }
}

// One row of facts with the status they must give, and whether each of the two lookups is to run
// on the way there.
struct IdleCase {
    const char* what;
    std::optional<RunProgress> held;
    std::uint32_t last_failed;
    bool firewall_blocked;
    // Empty when the backend could not be asked; the paired rule is then passed over rather than
    // read as unpaired.
    std::optional<bool> paired;
    // Empty when the volume's free space is unknown, which does not count as low.
    std::optional<std::uint64_t> available;
    UiStatus expected;
    bool asks_paired;
    bool asks_disk;
};

TEST(DeriveIdleStatus, RulesApplyInTheirOrder) {
    const RunProgress held{"Pixel", "b.jpg", 100};
    const std::uint64_t plenty = 100ull << 30;
    // Rows make several rules true at once to prove the order: held progress, firewall, unpaired,
    // failed files, low disk, ready. The limit is 5 * 1,073,741,824 = 5,368,709,120 bytes and only
    // less than that warns, so one byte below it warns although the rounded text still says 5.0.
    const IdleCase cases[] = {
        {"held receiving beats everything", held, 3, true, false, 1, receiving("Pixel", "b.jpg", 100), false, false},
        {"firewall beats unpaired", {}, 3, true, false, 1,
         warning("The firewall is blocking incoming connections"), false, false},
        {"unpaired beats failed files", {}, 3, false, false, 1, UiStatus{UiStatus::Unpaired{}}, true, false},
        {"backend gone: paired rule passed over", {}, 0, false, std::nullopt, plenty, UiStatus{UiStatus::Ready{}}, true, true},
        {"one failed file", {}, 1, false, true, 1, warning("1 file could not be backed up – it will retry next run"), true,
         false},
        {"three failed files beat low disk", {}, 3, false, true, 1,
         warning("3 files could not be backed up – they will retry next run"), true, false},
        {"exactly 5 GiB is not low", {}, 0, false, true, 5368709120ull, UiStatus{UiStatus::Ready{}}, true, true},
        {"one byte less is low", {}, 0, false, true, 5368709119ull,
         warning("Low disk space at the target: only 5.0 GB free"), true, true},
        {"2.5 GiB", {}, 0, false, true, 2684354560ull, warning("Low disk space at the target: only 2.5 GB free"), true, true},
        {"nothing free", {}, 0, false, true, 0, warning("Low disk space at the target: only 0.0 GB free"), true, true},
        {"volume unknown", {}, 0, false, true, std::nullopt, UiStatus{UiStatus::Ready{}}, true, true},
        {"ready", {}, 0, false, true, plenty, UiStatus{UiStatus::Ready{}}, true, true},
    };
    for (const auto& c : cases) {
        int paired_asked = 0;
        int disk_asked = 0;
        IdleFacts facts;
        facts.held_progress = c.held;
        facts.last_failed = c.last_failed;
        facts.firewall_blocked = c.firewall_blocked;
        // The two lookups are callbacks, so a rule decided earlier spares them. The counters also
        // catch a second call within one derivation.
        facts.paired = [&] {
            ++paired_asked;
            return c.paired;
        };
        facts.available_bytes = [&] {
            ++disk_asked;
            return c.available;
        };
        EXPECT_EQ(derive_idle_status(facts), c.expected) << c.what;
        EXPECT_EQ(paired_asked, c.asks_paired ? 1 : 0) << c.what;
        EXPECT_EQ(disk_asked, c.asks_disk ? 1 : 0) << c.what;
    }
}

TEST(FormatGib, OneDigitAfterAPointUnderAnyLocale) {
    // GTK sets the process locale from the environment; under a German one
    // printf writes "4,2". A German locale is compiled for this test alone.
    lumidock::testing::TempFolder locales;
    const std::string compile = "localedef -i de_DE -f UTF-8 '" + (locales / "de_DE.UTF-8").string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(compile.c_str()), 0) << "localedef (package locales) is needed";
    ::setenv("LOCPATH", locales.path().c_str(), 1);
    // LOCPATH has to be set before this call, because glibc looks there when it loads the locale.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    char printed[16];
    // A check on the test itself: without the comma here, the points found below would prove
    // nothing about the locale.
    std::snprintf(printed, sizeof printed, "%.1f", 4.2);
    EXPECT_STREQ(printed, "4,2") << "the locale is in force";

    // 4,509,715,660 / 1,073,741,824 is just under 4.2 and is rounded to one digit; 1234.0 shows
    // that no thousands separator is put in.
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0.0"},
        {5368709119ull, "5.0"},
        {2684354560ull, "2.5"},
        {4509715660ull, "4.2"},
        {1073741824ull * 1234, "1234.0"},
        {107374182ull, "0.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_gib(c.bytes), c.text) << c.bytes;
    // The locale is shared by the whole process, so the following tests need it put back.
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
}

// A warning is shown as its bare text, while an error gets a prefix in front of its message.
TEST(StatusText, TheTrayTextOfEachKind) {
    EXPECT_EQ(status_text(UiStatus{UiStatus::Starting{}}), "Starting …");
    EXPECT_EQ(status_text(UiStatus{UiStatus::Unpaired{}}), "No phone connected yet");
    EXPECT_EQ(status_text(UiStatus{UiStatus::Ready{}}), "Ready");
    EXPECT_EQ(status_text(receiving("Pixel", "a.jpg", 42)), "Receiving from Pixel … 42 %");
    EXPECT_EQ(status_text(warning("Careful")), "Careful");
    EXPECT_EQ(status_text(UiStatus{UiStatus::Error{"io error: x"}}), "Error: io error: x");
}

TEST(VolumeFreeSpace, AnExistingFolderHasFiguresAMissingOneAnError) {
    lumidock::testing::TempFolder temp;
    auto stats = volume_free_space(temp.path());
    // ASSERT ends the test here on failure, before stats is dereferenced.
    ASSERT_TRUE(stats) << stats.error().text();
    // Both fields must carry the same figure, even on a volume that keeps blocks back for root.
    EXPECT_EQ(stats->free, stats->available);
    EXPECT_GE(stats->total, stats->available);
    EXPECT_GT(stats->cluster_size, 0u);
    EXPECT_FALSE(volume_free_space(temp / "missing"));
}

}  // namespace
}  // namespace lumidock::shell
