/*
 * Checks how log text is prepared for the systemd journal: a priority such as <4> before each
 * line, and only on a stream that JOURNAL_STREAM names by device and inode. The format tests
 * compare complete output held in memory, while the stream tests use real files, whose numbers
 * come from fstat. JournalLog and ScopedVariable change state of the whole process, the default
 * logger and the environment, and put it back when they go out of scope, so these tests must not
 * run side by side in one process.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "platform/journal.h"
#include "temp_folder.h"

namespace lumidock {
namespace {

// The process's logger for the test's life, writing through the journal's
// formatter into memory as a console sink would.
class JournalLog {
public:
    // The old logger is kept first, as it can no longer be asked for once the new one is the
    // default.
    JournalLog() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
        auto logger = std::make_shared<spdlog::logger>("lumidock", sink);
        logger->set_formatter(std::make_unique<log::JournalFormatter>());
        // The default level of spdlog is info, which would drop the trace and debug lines that the
        // tests expect.
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    // Runs before the members are destroyed, so the default logger stops pointing at the sink
    // while the stream under it still exists.
    ~JournalLog() { spdlog::set_default_logger(previous_); }
    JournalLog(const JournalLog&) = delete;
    JournalLog& operator=(const JournalLog&) = delete;

    std::string str() const { return text_.str(); }

private:
    // The sink holds only a reference to this stream, so it has to live as long as the logger can
    // write.
    std::ostringstream text_;
    std::shared_ptr<spdlog::logger> previous_;
};

TEST(JournalFormat, EachLevelGetsItsPriorityAndNoStampOrSourcePosition) {
    JournalLog journal;
    log::event(spdlog::level::trace, "tracing", {{"step", "1"}});
    log::debug("service status", {{"status", "receiving"}});
    log::info("device paired", {{"device", log::quoted(std::string_view("Anna's Pixel"))}});
    log::warn("service status", {{"status", "error"}});
    log::error("server start failed", {{"error", "Address in use"}});
    log::event(spdlog::level::critical, "out of memory");
    // Trace shares 7 with debug, and critical shares 3 with error. Comparing the whole text also
    // catches a time stamp or source position. Only the value passed through log::quoted has
    // quotes; "Address in use" stays bare despite its spaces.
    EXPECT_EQ(journal.str(),
              "<7>tracing step=1\n"
              "<7>service status status=receiving\n"
              "<6>device paired device=\"Anna's Pixel\"\n"
              "<4>service status status=error\n"
              "<3>server start failed error=Address in use\n"
              "<3>out of memory\n");
}

// A text of several lines: the journal reads each on its own.
TEST(JournalFormat, EveryLineInsideTheTextCarriesThePriority) {
    // A line break at the very end starts no further line and so gets no second prefix, while an
    // empty line in the middle does, and so does an empty text.
    const struct {
        const char* text;
        const char* line;
    } cases[] = {
        {"one", "<4>one"},
        {"one\ntwo", "<4>one\n<4>two"},
        {"one\n", "<4>one\n"},
        {"one\n\ntwo", "<4>one\n<4>\n<4>two"},
        {"", "<4>"},
    };
    for (const auto& c : cases) EXPECT_EQ(log::journal_line(spdlog::level::warn, c.text), c.line) << c.text;
}

// A formatter set on a logger with several sinks reaches some of them as a clone, so a clone has
// to add the same prefix. Here it is set on the sink directly.
TEST(JournalFormat, AClonedFormatterWritesTheSame) {
    std::ostringstream text;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
    sink->set_formatter(log::JournalFormatter().clone());
    spdlog::logger logger("lumidock", sink);
    logger.warn("low disk");
    EXPECT_EQ(text.str(), "<4>low disk\n");
}

TEST(JournalStream, VariableNamesOneDeviceAndInode) {
    // Each false case differs from device 2049 and inode 131 in one way: another number, a missing
    // or extra part, a space, a sign, hex digits (0x801 is 2049), or a number too large for 64
    // bits.
    const struct {
        const char* variable;
        bool names;
    } cases[] = {
        {"2049:131", true},
        {"2049:132", false},
        {"2048:131", false},
        {"2049:131:0", false},
        {"2049", false},
        {":131", false},
        {"2049:", false},
        {" 2049:131", false},
        {"2049:131 ", false},
        {"-2049:131", false},
        {"0x801:131", false},
        {"", false},
        {"99999999999999999999999:131", false},
    };
    for (const auto& c : cases) EXPECT_EQ(log::journal_stream_names(c.variable, 2049, 131), c.names) << c.variable;
}

// Sets or clears a variable for the test's life.
class ScopedVariable {
public:
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
        // Copied into a string, since the setenv below may make the pointer from getenv invalid.
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable() {
        // A variable that was set but empty comes back empty, while one that did not exist is
        // removed again.
        if (previous_)
            ::setenv(name_, previous_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* name_;
    std::optional<std::string> previous_;
};

// A program's own sentences (the overview, a reason to stop) are ranked in
// the journal line by line, and left as they are anywhere else.
TEST(JournalStream, AProgramsOwnLinesCarryTheirPriorityThere) {
    testing::TempFolder temp;
    // The second line starts with spaces, which have to stay behind the prefix, and the final line
    // break must not bring a third prefix.
    const std::string text = "Received files go to:   /p\n  Files cannot be stored there now: why.\n";
    for (const bool journal : {true, false}) {
        SCOPED_TRACE(journal);
        const std::filesystem::path path = temp / (journal ? "journal" : "file");
        std::FILE* stream = std::fopen(path.c_str(), "w");
        ASSERT_NE(stream, nullptr);
        struct stat info{};
        // The file must exist before the variable can name it, so its device and inode are read
        // from the open stream.
        ASSERT_EQ(::fstat(::fileno(stream), &info), 0);
        {
            // With the variable unset in the second round, the same call has to write the text
            // unchanged.
            ScopedVariable variable("JOURNAL_STREAM", journal ? std::optional(std::to_string(info.st_dev) + ":" +
                                                                             std::to_string(info.st_ino))
                                                              : std::nullopt);
            platform::write_lines(stream, text, spdlog::level::warn);
        }
        // Closing flushes the buffered text; read earlier, the file could still look empty.
        std::fclose(stream);
        EXPECT_EQ(testing::read_file(path),
                  journal ? "<4>Received files go to:   /p\n<4>  Files cannot be stored there now: why.\n" : text);
    }
}

TEST(JournalStream, OnlyTheStreamTheVariableNamesIsTheJournal) {
    testing::TempFolder temp;
    const int journal = ::open((temp / "journal").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // Made in the same folder as the first file, so the inode is what tells the two apart.
    const int other = ::open((temp / "other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(journal, 0);
    ASSERT_GE(other, 0);
    struct stat info{};
    ASSERT_EQ(::fstat(journal, &info), 0);
    const std::string names = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    {
        ScopedVariable variable("JOURNAL_STREAM", names);
        EXPECT_TRUE(platform::stream_is_journal(journal));
        // A child's stream redirected to a file keeps the variable it
        // inherited, but is not the journal.
        EXPECT_FALSE(platform::stream_is_journal(other));
        // No open file has descriptor -1, so there is nothing to compare and the answer has to be
        // no.
        EXPECT_FALSE(platform::stream_is_journal(-1));
    }
    {
        // The same descriptor that matched above is no journal once the variable is gone.
        ScopedVariable variable("JOURNAL_STREAM", std::nullopt);
        EXPECT_FALSE(platform::stream_is_journal(journal));
    }
    ::close(journal);
    ::close(other);
}

}  // namespace
}  // namespace lumidock
