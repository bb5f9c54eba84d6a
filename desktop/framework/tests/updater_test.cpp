#include "lumidock/framework/updater.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "lumidock/framework/process_end.h"
#include "updater_test_support.h"

namespace lumidock::framework {
namespace {

namespace fs = std::filesystem;
using lumidock::testing::FeedServer;
using lumidock::testing::MinisignKeys;
using lumidock::testing::read_text;
using lumidock::testing::TempFolder;
using lumidock::testing::TestCa;
using lumidock::testing::write_file;

TEST(UpdaterVersion, SemanticPrecedence) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // Results are exactly -1, 0 or 1. Numbers compare as numbers, so 0.10.0 is above 0.9.9 and
    // beta.2 below beta.11. A pre-release is below its release, a shorter identifier list below a
    // longer one with the same start, and a number below a word. Build metadata does not count:
    // +build.5 equals +other.
    const Case cases[] = {
        {"0.2.23", "0.2.23", 0},         {"0.2.24", "0.2.23", 1},         {"0.10.0", "0.9.9", 1},
        {"1.0.0", "0.99.99", 1},         {"1.0.0-alpha", "1.0.0", -1},    {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1}, {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-rc.1", "1.0.0-beta.11", 1}, {"1.0.0+build.5", "1.0.0+other", 0}, {"2.0.0", "10.0.0", -1},
    };
    for (const auto& c : cases) {
        auto result = compare_versions(c.a, c.b);
        ASSERT_TRUE(result.has_value()) << c.a << " " << c.b;
        EXPECT_EQ(*result, c.expected) << c.a << " vs " << c.b;
    }
    // Besides missing or extra numbers, a "v" in front and a leading zero are refused, also within
    // a numeric pre-release part as in "1.2.3-01".
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "v1.2.3", "1.2.3-", "1.2.3-01", "1.2.3+"})
        EXPECT_FALSE(compare_versions(bad, "1.0.0").has_value()) << bad;
}

TEST(UpdaterUrl, AbsoluteUrlCheck) {
    EXPECT_TRUE(check_absolute_url("https://example.org/feed.json").has_value());
    // An address without a scheme gets this one text, whether it looks like a host, is empty or is
    // only a path.
    EXPECT_EQ(check_absolute_url("example.org/feed.json").error(), "relative URL without a base");
    EXPECT_EQ(check_absolute_url("").error(), "relative URL without a base");
    EXPECT_EQ(check_absolute_url("/feed.json").error(), "relative URL without a base");
    EXPECT_FALSE(check_absolute_url("https://exa mple.org/").has_value());
}

// The members depend on their order: both key pairs are created inside temp_, so it has to be
// declared first. The two names keep their files apart in the one folder.
class MinisignTest : public ::testing::Test {
protected:
    TempFolder temp_;
    MinisignKeys keys_ = MinisignKeys::create(temp_.path(), "release");
    MinisignKeys other_ = MinisignKeys::create(temp_.path(), "other");
};

TEST_F(MinisignTest, PublicKeyForms) {
    const auto setting = keys_.pubkey_setting();
    // The configured form is the whole public key file in base64, the same length that the
    // application's own setting is checked for.
    EXPECT_EQ(setting.size(), 152u);
    auto from_setting = parse_minisign_public_key(setting);
    ASSERT_TRUE(from_setting.has_value()) << from_setting.error();
    const auto file = read_text(keys_.public_file);
    // The second accepted form is the bare key line of 56 characters, which follows the comment
    // line. Both forms must give the same key and key id.
    const auto line = file.substr(file.find('\n') + 1, 56);
    auto from_line = parse_minisign_public_key(line);
    ASSERT_TRUE(from_line.has_value());
    EXPECT_EQ(0, std::memcmp(from_line->key, from_setting->key, 32));
    EXPECT_EQ(0, std::memcmp(from_line->key_id, from_setting->key_id, 8));
    for (const char* bad : {"", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKYWJj"})
        EXPECT_FALSE(parse_minisign_public_key(bad).has_value()) << bad;
}

// Both algorithms verify; a changed byte, a changed trusted comment and
// another key fail.
TEST_F(MinisignTest, VerifiesWhatMinisignSigned) {
    const auto key = *parse_minisign_public_key(keys_.pubkey_setting());
    const auto package = temp_.path() / "package";
    std::string content(300000, '\0');
    // Gives varied bytes, which repeat every 256, so the package is neither constant nor random
    // from run to run.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    // Minisign has two algorithms: the legacy one signs the file itself, the current one signs a
    // BLAKE2b hash of it. The verifier has to read from the signature which was used, as it is
    // given no flag.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "Ed" : "ED");
        write_file(package, content);
        const auto signature = keys_.sign(package, legacy);
        // The signature line starts with the algorithm's two letters in base64. "Ed" is 0x45 0x64,
        // whose first two groups of six bits are 17 and 22, so "RW"; "ED" is 0x45 0x44, giving 17
        // and 20, so "RU". This makes sure that each round really tests its own algorithm.
        ASSERT_EQ(signature.substr(signature.find('\n') + 1, 2), legacy ? "RW" : "RU");  // "Ed" / "ED"
        EXPECT_TRUE(verify_minisign_file(package, signature, key).has_value());

        auto tampered = content;
        // One flipped bit with the length unchanged, so only the contents can give it away.
        tampered[123456] ^= 1;
        write_file(package, tampered);
        EXPECT_EQ(verify_minisign_file(package, signature, key).error(), "the package's signature does not match");

        // The good contents are put back first, so that the trusted comment is the only thing
        // wrong in the next check.
        write_file(package, content);
        auto changed_comment = signature;
        // Replaces 8 characters by 8 and touches nothing else. If the comment's text were not
        // there, replace() would throw and the test would not pass by accident.
        changed_comment.replace(changed_comment.find("lumidock test package"), 8, "LUMIDOCK");
        // Has its own text because the package's signature still matches; the trusted comment is
        // covered by a second signature.
        EXPECT_EQ(verify_minisign_file(package, changed_comment, key).error(),
                  "the signature's trusted comment does not match");

        const auto other_signature = other_.sign(package, legacy);
        auto wrong_key = verify_minisign_file(package, other_signature, key);
        ASSERT_FALSE(wrong_key.has_value());
        // Told apart by the key id in the signature, so a package signed with another key is not
        // reported as a damaged one.
        EXPECT_NE(wrong_key.error().find("not with the configured key"), std::string::npos) << wrong_key.error();

        // Another key that claims our key id still fails the signature.
        auto impostor = *parse_minisign_public_key(other_.pubkey_setting());
        // With the ids made equal, the id comparison passes and only the signature itself can
        // refuse the key.
        std::memcpy(impostor.key_id, key.key_id, 8);
        EXPECT_FALSE(verify_minisign_file(package, signature, impostor).has_value());
    }
    // An empty package is valid when it is signed as such; text that is no signature file is
    // refused even then.
    write_file(package, "");
    EXPECT_TRUE(verify_minisign_file(package, keys_.sign(package), key).has_value());
    EXPECT_FALSE(verify_minisign_file(package, "garbage", key).has_value());
}

// The feed and the package over HTTPS from 127.0.0.1, with a CA that only
// this test trusts.
class UpdaterFeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server member has been constructed before this runs, so the folder it serves is made
        // only now and filled test by test.
        fs::create_directories(root_);
        fs::create_directories(install_dir_);
        write_file(exe_, kOld);
        ::chmod(exe_.c_str(), 0755);
        package_ = root_ / "lumidock-0.3.0";
        // A program of this machine that answers "--version" as 0.3.0.
        write_file(package_, release("0.3.0"));
    }

    // The release stub answering `version`.
    static std::string release(const std::string& version) {
        // The stub reads its version from the last line of its own file. Bytes after the ELF image
        // do not keep a program from running, so one build can answer for any version. The line
        // must be last and end with a line feed, or the stub exits with 3.
        return read_text(LUMIDOCK_RELEASE_STUB) + "\nLUMIDOCK-VERSION " + version + "\n";
    }

    // Signed as the release steps sign: the trusted comment names the version.
    std::string sign(const fs::path& file, const std::string& version = "0.3.0") const {
        // The updater accepts an offer only if this trusted comment names the feed's version
        // exactly. A feed with another version therefore needs the matching argument here.
        return keys_.sign(file, false, "lumidock " + version);
    }

    // Writes a feed with one platform entry. The download address is the same for every version,
    // and the signature file's text goes in as base64. A platform other than the one in options()
    // makes a feed without a usable package.
    void write_feed(const std::string& version, const std::string& signature_text,
                    const std::string& platform = "linux-test") {
        Json feed = {{"version", version},
                     {"platforms",
                      {{platform,
                        {{"url", server_.url("/lumidock-0.3.0")},
                         {"signature", lumidock::testing::base64_of(signature_text)}}}}}};
        write_file(root_ / "feed.json", feed.dump(2));
    }

    // Settings under which an install can run inside the test process: nothing is relaunched, and
    // the end of the process only sets ended_. Tests change single fields of the result before
    // building.
    UpdaterOptions options(std::vector<std::string> endpoints) {
        UpdaterOptions o;
        o.settings.endpoints = std::move(endpoints);
        o.settings.pubkey = keys_.pubkey_setting();
        o.current_version = "0.2.23";
        o.platform = "linux-test";
        o.executable = exe_;
        // The server's certificate comes from the test's own CA. Clearing this field makes the
        // updater fall back on the system's store, which does not know that CA.
        o.ca_file = ca_.ca_cert.string();
        o.relaunch = false;
        // Selects the path that replaces the executable itself, whatever the machine running the
        // tests has installed.
        o.installed_package = false;
        // Refers to the fixture, so an updater built from these options must not outlive it.
        o.end_process = [this] { ended_ = true; };
        return o;
    }

    // Meant for options that are expected to build. A test of refused settings calls the builder
    // itself and looks at its error.
    std::unique_ptr<Updater> build(UpdaterOptions o) {
        auto builder = make_updater_builder(std::move(o));
        auto updater = builder->build();
        EXPECT_TRUE(updater.has_value()) << updater.error();
        return std::move(*updater);
    }

    // Lists bare names in the order the folder gives them, so a comparison with more than one
    // entry has to sort first. Tests use it to show that no temporary or previous file was left
    // beside the program.
    std::vector<std::string> install_dir_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(install_dir_)) names.push_back(entry.path().filename());
        return names;
    }

    static constexpr const char* kOld = "#!/bin/sh\necho old\n";
    // The order of the members is their order of construction: the paths need temp_, and the
    // server needs root_ and the CA. Destruction runs the other way, so the server is gone before
    // the folder is removed.
    TempFolder temp_;
    fs::path root_ = temp_.path() / "www";
    fs::path install_dir_ = temp_.path() / "opt";
    fs::path exe_ = install_dir_ / "lumidock";
    fs::path package_;
    MinisignKeys keys_ = MinisignKeys::create(temp_.path(), "release");
    TestCa ca_ = TestCa::create(temp_.path());
    FeedServer server_{root_, ca_};
    bool ended_ = false;
};

TEST_F(UpdaterFeedTest, CheckComparesWithTheRunningVersion) {
    // Running is 0.2.23. The same version, an older one and a pre-release of the running one offer
    // nothing; 0.2.24-rc.1 is offered, since a pre-release of a later version still ranks above
    // the running one.
    for (const auto& [offered, newer] : std::vector<std::pair<std::string, bool>>{
             {"0.3.0", true}, {"0.2.23", false}, {"0.2.22", false}, {"0.2.23-rc.1", false}, {"0.2.24-rc.1", true}}) {
        write_feed(offered, sign(package_, offered));
        auto found = build(options({server_.url("/feed.json")}))->check();
        // The outer layer tells whether the check worked, the inner one whether there is an
        // update. "Nothing newer" is a success with an empty inner value.
        ASSERT_TRUE(found.has_value()) << found.error();
        ASSERT_EQ(found->has_value(), newer) << offered;
        if (newer) {
            EXPECT_EQ((*found)->version, offered);
            EXPECT_EQ((*found)->current_version, "0.2.23");
            EXPECT_EQ((*found)->download_url, server_.url("/lumidock-0.3.0"));
        }
    }
}

// The feed is not signed: its version counts only when the signature's
// trusted comment names exactly that version, or else anyone who can change
// the feed could offer an older signed build as a newer one.
TEST_F(UpdaterFeedTest, TheSignatureBindsTheVersion) {
    const auto other = MinisignKeys::create(temp_.path(), "other");
    struct Case {
        const char* name;
        std::string offered;
        std::string signature;
        std::string error_part;  // empty: offered
    };
    // Only the first row is offered. The row with build metadata shows that binding compares the
    // text: +b1 and +b2 are equal in precedence and still do not match. The row signed by another
    // key names the right version and fails on its key id.
    const std::vector<Case> cases = {
        {"same version", "0.3.0", sign(package_, "0.3.0"), ""},
        {"an older build offered as newer", "9.9.9", sign(package_, "0.2.20"),
         "is for \"lumidock 0.2.20\", not for version 9.9.9"},
        {"the running version offered as newer", "0.3.0", sign(package_, "0.2.23"), "not for version 0.3.0"},
        {"build metadata differs", "0.3.0+b2", sign(package_, "0.3.0+b1"), "not for version 0.3.0+b2"},
        {"no version in the comment", "0.3.0", keys_.sign(package_), "not for version 0.3.0"},
        {"another key", "0.3.0", other.sign(package_, false, "lumidock 0.3.0"), "not with the configured key"},
        {"not a signature", "0.3.0", "hello", "not a minisign signature file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_feed(c.offered, c.signature);
        // These signatures are refused by check() already, before any package is downloaded.
        auto found = build(options({server_.url("/feed.json")}))->check();
        if (c.error_part.empty()) {
            ASSERT_TRUE(found.has_value()) << found.error();
            EXPECT_EQ((*found)->version, c.offered);
        } else {
            ASSERT_FALSE(found.has_value());
            EXPECT_NE(found.error().find(c.error_part), std::string::npos) << found.error();
        }
    }
    // A version that is not newer offers nothing, whatever its signature.
    write_feed("0.2.23", sign(package_, "9.9.9"));
    auto found = build(options({server_.url("/feed.json")}))->check();
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_FALSE(found->has_value());

    // An update whose version was changed after the check is not installed.
    write_feed("0.3.0", sign(package_, "0.3.0"));
    auto updater = build(options({server_.url("/feed.json")}));
    auto offered = updater->check();
    ASSERT_TRUE(offered.has_value() && offered->has_value());
    // A changed copy of a valid offer, as a caller could pass it in. The binding is therefore
    // checked again at install time and not taken over from check(). The callbacks are optional
    // and may be null.
    auto changed = **offered;
    changed.version = "9.9.9";
    auto installed = updater->download_and_install(changed, nullptr, nullptr, nullptr, nullptr);
    ASSERT_FALSE(installed.has_value());
    EXPECT_NE(installed.error().error.find("not for version 9.9.9"), std::string::npos) << installed.error().error;
    EXPECT_EQ(read_text(exe_), kOld);
}

TEST_F(UpdaterFeedTest, CheckFailures) {
    const auto signature = sign(package_);
    // The feed is sound apart from its platform name, so the first row below fails on the missing
    // package alone.
    write_feed("0.3.0", signature, "linux-other");
    write_file(root_ / "not-json", "<html>");
    write_file(root_ / "no-version", R"({"platforms": {}})");
    // 2002 bytes of valid JSON: the spaces before "{}" are allowed, so within the limit it would
    // be read. With a limit of 1000 the size is the only thing that can be reported.
    write_file(root_ / "big", std::string(2000, ' ') + "{}");

    struct Case {
        const char* name;
        std::string url;
        std::string error_part;
        // 1 << 20 bytes are 1 MiB, ample for the other rows; only the row about the limit sets a
        // smaller one.
        std::uint64_t max_feed = 1 << 20;
        bool trust_test_ca = true;
    };
    // The expected parts are kept short where the wording may come from the transfer or TLS
    // library, and name only the status, the protocol or the address.
    const std::vector<Case> cases = {
        {"no package for this platform", server_.url("/feed.json"), "without a package for linux-test"},
        {"not found", server_.url("/missing.json"), "404"},
        {"not JSON", server_.url("/not-json"), "is not a JSON object"},
        {"no version", server_.url("/no-version"), "names no version"},
        {"larger than the limit", server_.url("/big"), "is larger than 1000 bytes", 1000},
        {"redirect to plain http", server_.url("/redirect-to-http"), "http"},
        {"server not trusted by the system store", server_.url("/feed.json"), "SSL", 1 << 20, false},
        {"nobody listening", "https://127.0.0.1:9/feed.json", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options({c.url});
        o.max_feed_bytes = c.max_feed;
        // Uses the same feed address as the first row, so that the missing trust is reported
        // before the feed's contents can be.
        if (!c.trust_test_ca) o.ca_file.clear();
        auto found = build(std::move(o))->check();
        ASSERT_FALSE(found.has_value());
        EXPECT_NE(found.error().find(c.error_part), std::string::npos) << found.error();
    }
}

TEST_F(UpdaterFeedTest, EndpointsMustBeAbsoluteHttps) {
    auto builder = make_updater_builder(options({server_.url("/feed.json")}));
    // The message carries the address as it was given, followed by the reason check_absolute_url
    // returns.
    EXPECT_EQ(builder->set_endpoints({"example.org/feed.json"}).error(),
              "invalid update feed address example.org/feed.json: relative URL without a base");
    // An absolute address is not enough, it has to be HTTPS, even on the local host. An empty list
    // is refused too. None of the refusals spoils the builder: the valid list below is still
    // accepted.
    EXPECT_FALSE(builder->set_endpoints({"http://127.0.0.1/feed.json"}).has_value());
    EXPECT_FALSE(builder->set_endpoints({}).has_value());
    EXPECT_TRUE(builder->set_endpoints({server_.url("/feed.json")}).has_value());

    auto o = options({server_.url("/feed.json")});
    o.settings.pubkey = "bad";
    // The key is parsed only by build(), so making the builder from a bad one does not fail yet.
    EXPECT_FALSE(make_updater_builder(std::move(o))->build().has_value());
}

TEST_F(UpdaterFeedTest, InstallReplacesTheExecutable) {
    write_feed("0.3.0", sign(package_));
    auto updater = build(options({server_.url("/feed.json")}));
    auto found = updater->check();
    ASSERT_TRUE(found.has_value() && found->has_value());

    // Chunk sizes are added up, so the sum must equal the file size however the transfer was cut.
    // The total is the announced length passed with each chunk.
    std::size_t chunk_bytes = 0;
    std::optional<std::uint64_t> total;
    int downloaded = 0;
    int handed_over = 0;
    // Told once the new version is in place, before the process ends.
    std::vector<bool> installed_before_end;
    // The callbacks come in this order of arguments: progress, downloaded, handed over, installed.
    // The last one notes whether the process had been ended by then.
    auto installed = updater->download_and_install(
        **found,
        [&](std::size_t n, std::optional<std::uint64_t> t) {
            chunk_bytes += n;
            total = t;
        },
        [&] { ++downloaded; }, [&] { ++handed_over; }, [&] { installed_before_end.push_back(!ended_); });
    ASSERT_TRUE(installed.has_value()) << installed.error().error;
    EXPECT_TRUE(ended_);
    // One entry means that it was called once, and true that it ran before end_process.
    EXPECT_EQ(installed_before_end, std::vector<bool>{true});
    EXPECT_EQ(downloaded, 1);
    EXPECT_EQ(handed_over, 1);
    EXPECT_EQ(chunk_bytes, fs::file_size(package_));
    EXPECT_EQ(total, fs::file_size(package_));
    EXPECT_EQ(read_text(exe_), read_text(package_));
    // The new file must have the old program's mode, 0755; a downloaded file does not get the
    // execute bits by itself.
    EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, fs::perms(0755));
    // Neither the download nor a copy of the old program may stay beside the new one.
    EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"lumidock"});
}

// Without a caller's own end, the install ends the process through the
// application's drain: the line "installed" that the caller logs last
// reaches its log first.
TEST_F(UpdaterFeedTest, InstallEndsTheProcessThroughTheDrain) {
    write_feed("0.3.0", sign(package_));
    const fs::path drained = temp_.path() / "drained";
    const pid_t child = ::fork();
    // The install really ends its process here, so it runs in a child. The child leaves with 1
    // through _exit if the install returns or nothing is offered; that also keeps it from going on
    // as a second copy of the test run and removing the shared folder.
    if (child == 0) {
        std::string last_line;
        // Writes what last_line holds when the drain runs. The installed callback sets it, so the
        // file has the text only if the callback came before the drain.
        set_process_end_drain([&](std::chrono::milliseconds) { std::ofstream(drained) << last_line; });
        UpdaterOptions o = options({server_.url("/feed.json")});
        o.end_process = nullptr;
        auto updater = build(std::move(o));
        auto found = updater->check();
        if (found && *found)
            (void)updater->download_and_install(**found, nullptr, nullptr, nullptr, [&] { last_line = "installed"; });
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Zero comes from the updater's own end; the child's fallback would give 1.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_text(drained), "installed");
    // Read by the parent, so the replacement is really on disk and not just seen inside the child.
    EXPECT_EQ(read_text(exe_), read_text(package_));
}

// A valid signature of another file: nothing is installed, no temporary
// file stays behind, and "downloaded" is not reported before the check.
TEST_F(UpdaterFeedTest, BadSignatureInstallsNothing) {
    const auto wrong_file = temp_.path() / "wrong";
    write_file(wrong_file, "something else");
    // The signature is genuine and names 0.3.0, so check() accepts it. That it belongs to other
    // bytes can only show once the package has been downloaded.
    write_feed("0.3.0", sign(wrong_file));
    auto updater = build(options({server_.url("/feed.json")}));
    auto found = updater->check();
    ASSERT_TRUE(found.has_value() && found->has_value());
    int downloaded = 0;
    int handed_over = 0;
    auto installed = updater->download_and_install(**found, nullptr, [&] { ++downloaded; }, [&] { ++handed_over; }, nullptr);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().error, "the package's signature does not match");
    EXPECT_EQ(installed.error().cause, InstallFailure::Cause::Download);
    // No "downloaded" although all bytes arrived: the callback stands for a verified package, not
    // for the end of the transfer.
    EXPECT_EQ(downloaded, 0);
    EXPECT_EQ(handed_over, 0);
    EXPECT_FALSE(ended_);
    EXPECT_EQ(read_text(exe_), kOld);
    EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"lumidock"});

    // A package over the size limit is cut off before it is complete.
    write_feed("0.3.0", sign(package_));
    auto o = options({server_.url("/feed.json")});
    // The package and its signature are good this time, so the limit is the only reason to fail.
    o.max_package_bytes = 8;
    auto limited = build(std::move(o));
    auto offered = limited->check();
    ASSERT_TRUE(offered.has_value() && offered->has_value());
    auto cut_off = limited->download_and_install(**offered, nullptr, nullptr, nullptr, nullptr);
    ASSERT_FALSE(cut_off.has_value());
    EXPECT_NE(cut_off.error().error.find("larger than 8 bytes"), std::string::npos) << cut_off.error().error;
    EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"lumidock"});
}

// A validly signed file that this machine cannot run never replaces the
// executable: an HTML page, a program of another architecture, class or
// byte order, a shared object's header with another type.
TEST_F(UpdaterFeedTest, SignedNonProgramInstallsNothing) {
    // A real program of this machine, so each patched copy differs from a runnable one in a single
    // header field.
    const std::string program = read_text("/bin/true");
    // Overwrites bytes in a copy and keeps the length. The offsets used below are fields of the
    // ELF header: 4 is the class, 5 the byte order, 16 the file type and 18 the machine. Strings
    // with a zero byte are given their length, as they would otherwise end at it.
    auto patched = [&](std::size_t offset, std::string bytes) {
        auto copy = program;
        copy.replace(offset, bytes.size(), bytes);
        return copy;
    };
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"html", "<!doctype html><title>Lumidock</title><p>Download Lumidock 9.9.9</p>\n"},
        {"empty", ""},
        {"shell script", "#!/bin/sh\necho new\n"},
        {"another architecture", patched(18, std::string("\xb7\x00", 2))},  // EM_AARCH64 / EM_X86_64
        {"32-bit", patched(4, std::string("\x01", 1))},
        {"big-endian", patched(5, std::string("\x02", 1))},
        {"relocatable object", patched(16, std::string("\x01\x00", 2))},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        // On an arm64 machine the patched value would equal the real one and leave the program
        // runnable, so there the case is written again with the x86-64 value.
        write_file(package_, content);
        // The tests run on x86-64 and arm64; the other one is "another".
        if (std::string(name) == "another architecture" && program.substr(18, 2) == std::string("\xb7\x00", 2))
            write_file(package_, patched(18, std::string("\x3e\x00", 2)));
        // Signed after the contents are final, so the signature matches and the header check alone
        // has to refuse the file.
        write_feed("0.3.0", sign(package_));
        auto updater = build(options({server_.url("/feed.json")}));
        auto found = updater->check();
        ASSERT_TRUE(found.has_value() && found->has_value());
        auto installed = updater->download_and_install(**found, nullptr, nullptr, nullptr, nullptr);
        ASSERT_FALSE(installed.has_value());
        EXPECT_NE(installed.error().error.find("is not a program for this machine"), std::string::npos) << installed.error().error;
        // A cause of its own: the download was complete and correctly signed, so trying again
        // would bring the same file.
        EXPECT_EQ(installed.error().cause, InstallFailure::Cause::NotRunnable);
        EXPECT_FALSE(ended_);
        EXPECT_EQ(read_text(exe_), kOld);
        EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"lumidock"});
    }
    // The counterpart: the unpatched program passes, so the refusals above come from the patched
    // fields.
    EXPECT_TRUE(check_runnable_here("/bin/true").has_value());
}

// A signed file with a good ELF header that does not run here, or is
// another version than the signature names, never replaces the
// executable: it is run with "--version" first.
TEST_F(UpdaterFeedTest, UnrunnableProgramsInstallNothing) {
    const std::string stub = release("0.3.0");
    // Replaces the first occurrence. Both texts must have the same length, since a shift would
    // move everything behind it and damage the ELF file in another way than intended. A text that
    // is not found throws, so that a case cannot quietly test an unchanged stub.
    auto replaced = [&](std::string content, const std::string& from, const std::string& to) {
        const auto at = content.find(from);
        if (at == std::string::npos) throw std::runtime_error("no " + from + " in the stub");
        return content.replace(at, from.size(), to);
    };
    // Any symbol version of the C library with two digits after "2.".
    auto glibc_version = [&] {
        // Takes the lowest minor version found. The zero byte after the number makes sure the
        // whole name was matched, so that GLIBC_2.99 replaces it character for character.
        for (int minor = 10; minor < 99; ++minor)
            if (stub.find("GLIBC_2." + std::to_string(minor) + std::string(1, '\0')) != std::string::npos)
                return "GLIBC_2." + std::to_string(minor);
        throw std::runtime_error("the stub names no two-digit GLIBC version");
    };
    struct Case {
        const char* name;
        std::string content;
        std::string error_part;
    };
    // The first two rows and the cut-off one break the loading of the program; the shared object
    // has a good header and still gives no version. The stub for 0.2.99 runs well but contradicts
    // the signature, which names 0.3.0. The last one starts and never prints.
    const std::vector<Case> cases = {
        {"needs GLIBC_2.99", replaced(stub, glibc_version() + std::string(1, '\0'), std::string("GLIBC_2.99") + '\0'),
         "version `GLIBC_2.99' not found"},
        {"needs a missing library", replaced(stub, "libstdc++.so.6", "libstdc++.so.9"),
         "libstdc++.so.9: cannot open shared object file"},
        {"a shared object", read_text(LUMIDOCK_RELEASE_STUB_SHARED) + "\nLUMIDOCK-VERSION 0.3.0\n", "--version"},
        {"cut off", stub.substr(0, std::min<std::size_t>(64 * 1024, stub.size() / 2)), "does not run on this machine"},
        {"another version", release("0.2.99"), "printed \"lumidock 0.2.99\", not \"lumidock 0.3.0\""},
        {"never answers", release("hang"), "did not end within 2 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(package_, c.content);
        write_feed("0.3.0", sign(package_));
        auto o = options({server_.url("/feed.json")});
        // Kept short for the stub that hangs; the expected text "2 s" follows this value.
        o.version_check_deadline = std::chrono::seconds(2);
        auto updater = build(std::move(o));
        auto found = updater->check();
        ASSERT_TRUE(found.has_value() && found->has_value());
        int handed_over = 0;
        auto installed = updater->download_and_install(**found, nullptr, nullptr, [&] { ++handed_over; }, nullptr);
        ASSERT_FALSE(installed.has_value());
        // Shared by all rows. The part after it says why, and is compared separately below.
        EXPECT_NE(installed.error().error.find("does not run on this machine"), std::string::npos) << installed.error().error;
        EXPECT_EQ(installed.error().cause, InstallFailure::Cause::NotRunnable);
        EXPECT_NE(installed.error().error.find(c.error_part), std::string::npos) << installed.error().error;
        // Running the program comes before the handover, so a failing one is never reported as
        // handed over.
        EXPECT_EQ(handed_over, 0);
        EXPECT_FALSE(ended_);
        EXPECT_EQ(read_text(exe_), kOld);
        EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"lumidock"});
    }
    // The stub itself passes.
    write_file(temp_.path() / "stub", stub);
    ::chmod((temp_.path() / "stub").c_str(), 0755);
    // Shows that the refusals are due to the changes made to the stub and not to the check itself.
    EXPECT_TRUE(check_answers_version(temp_.path() / "stub", "lumidock 0.3.0", std::chrono::seconds(10)).has_value());
}

// The floor speed is an average over the last window: bursts that are fast
// in themselves but far apart fail once a whole window has passed; a steady
// transfer at the floor holds.
TEST(UpdaterFloorSpeed, AveragedOverTheWindow) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::chrono::seconds step;
        std::uint64_t bytes_per_step;
        std::optional<std::chrono::seconds> fails_at;  // none: holds for 10 minutes
    };
    // A window of 60 s at 50 KiB/s needs 3000 KiB. 49 KiB/s brings 2940 and fails as soon as the
    // first window is full; 300 KiB every 50 s brings 300 by then. Exactly 3000 still holds, so
    // the floor itself is allowed.
    const Case cases[] = {
        {"steady at the floor", 1s, 50 * 1024, std::nullopt},
        {"steady above the floor", 1s, 80 * 1024, std::nullopt},
        {"300 KiB every 50 s", 50s, 300 * 1024, 60s},
        {"steady just below the floor", 1s, 49 * 1024, 60s},
        {"nothing at all", 1s, 0, 60s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Invented points in time: ten minutes are played through without waiting, and nothing
        // depends on the real clock.
        const auto start = std::chrono::steady_clock::time_point{} + 1000h;
        FloorSpeed floor(50 * 1024, 60s, start);
        std::uint64_t received = 0;
        std::optional<std::chrono::seconds> failed;
        // Asks once a second and stops at the first failure. With fails_at 60 s, the 59 answers
        // before it must all have been good, even with no byte received: there is no verdict
        // before a whole window has passed.
        for (auto t = 1s; t <= 600s && !failed; t += 1s) {
            // Bytes are added before the question for the same second, so a burst counts from the
            // moment it arrives.
            if (t.count() % c.step.count() == 0) received += c.bytes_per_step;
            if (!floor.held(start + t, received)) failed = t;
        }
        EXPECT_EQ(failed, c.fails_at);
    }
}

// A download must keep a floor speed and end within a deadline sized from
// its announced length; a failed one leaves nothing behind.
TEST_F(UpdaterFeedTest, SlowDownloadFails) {
    // One window plus the length divided by the floor speed, rounded up to whole seconds: 51200
    // bytes add 1 s, one byte more adds 2. For 100 MiB it is 104857600 / 51200 = 2048 s.
    EXPECT_EQ(download_deadline(0, 51200, std::chrono::seconds(60)), std::chrono::seconds(60));
    EXPECT_EQ(download_deadline(51200, 51200, std::chrono::seconds(60)), std::chrono::seconds(61));
    EXPECT_EQ(download_deadline(51201, 51200, std::chrono::seconds(60)), std::chrono::seconds(62));
    EXPECT_EQ(download_deadline(std::uint64_t{100} << 20, 51200, std::chrono::seconds(60)),
              std::chrono::seconds(60 + 2048));
    // Without a length: minutes, not the hours the size limit would give.
    EXPECT_EQ(download_deadline(std::nullopt, 51200, std::chrono::seconds(60)), std::chrono::seconds(600));

    write_feed("0.3.0", sign(package_));
    Json feed = Json::parse(read_text(root_ / "feed.json"));
    // A steady trickle with a length, bursts without one (each fast, far
    // apart), and a body without a length that outlasts its deadline.
    struct Case {
        const char* path;
        std::string error_part;
        // The last row lowers the floor to 1 KiB/s, which the bursts keep, so that the deadline
        // for a body of unknown length is what stops them.
        std::uint64_t min_speed = 50 * 1024;
        std::chrono::seconds unannounced_deadline{600};
    };
    const Case cases[] = {
        {"/trickle", "too slow"},
        {"/bursts", "too slow"},
        {"/bursts", "did not finish within 3 s", 1024, std::chrono::seconds(3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.error_part);
        // Only the address changes. The signature still names 0.3.0, so check() makes the offer,
        // and the transfer fails before the package could be compared with it.
        feed["platforms"]["linux-test"]["url"] = server_.url(c.path);
        write_file(root_ / "feed.json", feed.dump());
        auto o = options({server_.url("/feed.json")});
        // Shortens the window so that a slow transfer is noticed within seconds.
        o.download_speed_window = std::chrono::seconds(2);
        o.min_download_speed = c.min_speed;
        o.unannounced_deadline = c.unannounced_deadline;
        auto updater = build(std::move(o));
        auto found = updater->check();
        ASSERT_TRUE(found.has_value() && found->has_value());
        const auto started = std::chrono::steady_clock::now();
        auto installed = updater->download_and_install(**found, nullptr, nullptr, nullptr, nullptr);
        ASSERT_FALSE(installed.has_value());
        EXPECT_NE(installed.error().error.find(c.error_part), std::string::npos) << installed.error().error;
        // Far below the server's two minutes of sending.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
        EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"lumidock"});
    }
}

TEST_F(UpdaterFeedTest, LeftoversAreRemovedFromTheProgramFolder) {
    // Both the temporary name and the one ending in "-previous" have to go. The configuration file
    // shares the program's name but not the prefix with the leading dot, so it stays.
    for (const char* name : {".lumidock-update-AbC123", ".lumidock-update-AbC123-previous", "lumidock.conf"})
        write_file(install_dir_ / name, "x");
    remove_update_leftovers(install_dir_);
    auto entries = install_dir_entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"lumidock", "lumidock.conf"}));

    // The installed package's downloads in the cache folder; a link goes as
    // a link, what it points to stays.
    const auto cache = temp_.path() / "cache";
    // In the cache the leftovers are whole folders, named without the leading dot, with the
    // package inside. Another program's folder beside them must survive.
    fs::create_directories(cache / "lumidock-update-Q1w2E3");
    write_file(cache / "lumidock-update-Q1w2E3" / ".lumidock-update-R4t5Y6.deb", "x");
    fs::create_directories(cache / "fontconfig");
    // The link's name matches the pattern and it points at the program's folder. Following it
    // while removing would delete the installed program, which the last check rules out.
    fs::create_directory_symlink(install_dir_, cache / "lumidock-update-link");
    remove_package_download_leftovers(cache);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(cache)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"fontconfig"});
    EXPECT_TRUE(fs::exists(install_dir_ / "lumidock"));
}

TEST_F(UpdaterFeedTest, UnwritableFolderSaysToUseThePackageManager) {
    write_feed("0.3.0", sign(package_));
    auto o = options({server_.url("/feed.json")});
    // Root writes into any folder of a normal file system, but not into /sys.
    if (::geteuid() == 0) o.executable = "/sys/lumidock";
    auto updater = build(std::move(o));
    auto found = updater->check();
    // The offer is made while the folder can still be written; the missing permission is found by
    // the install and not by check().
    ASSERT_TRUE(found.has_value() && found->has_value());
    ::chmod(install_dir_.c_str(), 0555);
    // The folder is locked for this call alone. Its mode is restored before any assertion can
    // leave the test, as the temporary folder could not be emptied otherwise.
    auto installed = updater->download_and_install(**found, nullptr, nullptr, nullptr, nullptr);
    ::chmod(install_dir_.c_str(), 0755);
    ASSERT_FALSE(installed.has_value());
    EXPECT_NE(installed.error().error.find("is not writable"), std::string::npos) << installed.error().error;
    // Local separates a fault of this machine from one of the download or the package.
    EXPECT_EQ(installed.error().cause, InstallFailure::Cause::Local);
    EXPECT_NE(installed.error().error.find("package manager"), std::string::npos);
    EXPECT_EQ(read_text(exe_), kOld);
}

}  // namespace
}  // namespace lumidock::framework

namespace lumidock::framework {
namespace {

// A copy the user cannot replace, or one that dpkg installed, belongs to
// the system's package manager.
TEST(UpdaterInstallation, PackageManagerOrOwnCopy) {
    TempFolder temp;
    const auto own = temp.path() / "own";
    fs::create_directories(own);
    write_file(own / "lumidock", "x");
    // Stand-ins for dpkg-query: one that knows exactly our file, one that
    // knows nothing.
    const auto owner = temp.path() / "dpkg-query-owner";
    // The script ends with the status of its last test, so it succeeds only for the exact
    // arguments --search, -- and the path of our file. It thereby also checks how the query is
    // made.
    write_file(owner, "#!/bin/sh\n[ \"$1\" = --search ] && [ \"$2\" = -- ] && [ \"$3\" = '" +
                          (own / "lumidock").string() + "' ]\n");
    const auto stranger = temp.path() / "dpkg-query-stranger";
    write_file(stranger, "#!/bin/sh\nexit 1\n");
    ::chmod(owner.c_str(), 0755);
    ::chmod(stranger.c_str(), 0755);
    EXPECT_TRUE(installed_by_package_manager(own / "lumidock", owner.string()));
    EXPECT_FALSE(installed_by_package_manager(own / "lumidock", stranger.string()));
    // The same query program does not know this path, so the answer depends on the file asked for
    // and not on the folder.
    EXPECT_FALSE(installed_by_package_manager(own / "other", owner.string()));
    // A system without the query program is treated like one whose query finds nothing: the copy
    // counts as the user's own.
    EXPECT_FALSE(installed_by_package_manager(own / "lumidock", (temp.path() / "no-such-program").string()));
    // A folder this user cannot write (root can write every folder of a
    // file system mounted for writing: there dpkg decides).
    if (::geteuid() != 0) {
        const auto locked = temp.path() / "locked";
        fs::create_directories(locked);
        ::chmod(locked.c_str(), 0555);
        // The query denies the file here, so the folder that cannot be written decides alone.
        EXPECT_TRUE(installed_by_package_manager(locked / "lumidock", stranger.string()));
        ::chmod(locked.c_str(), 0755);
    }

    // The program's own path is dropped and the rest handed on. An empty list must give an empty
    // one, though there is no first element to drop.
    EXPECT_EQ(relaunch_arguments({"/usr/bin/lumidock", "--autostart"}), std::vector<std::string>{"--autostart"});
    EXPECT_EQ(relaunch_arguments({"/usr/bin/lumidock"}), std::vector<std::string>{});
    EXPECT_EQ(relaunch_arguments({}), std::vector<std::string>{});
}

}  // namespace
}  // namespace lumidock::framework

namespace lumidock::framework {
namespace {

using lumidock::testing::ChildProcess;
using lumidock::testing::PrivateSystemBus;

// The installed package's path: the signed .deb goes to PackageKit (a
// stand-in on a private system bus), which installs it or refuses it.
class UpdaterPackageTest : public UpdaterFeedTest {
protected:
    void SetUp() override {
        UpdaterFeedTest::SetUp();
        deb_ = root_ / "lumidock_0.3.0_amd64.deb";
        write_file(deb_, "!<arch>\ndebian-binary   a Debian package stands here\n");
        // Replaces the need for write_feed() with a feed of two entries. The one ending in "-deb"
        // is the one the updater looks for when PackageKit installs; each has a signature of its
        // own file.
        Json feed = {{"version", "0.3.0"},
                     {"platforms",
                      {{"linux-test",
                        {{"url", server_.url("/lumidock-0.3.0")},
                         {"signature", lumidock::testing::base64_of(sign(package_))}}},
                       {"linux-test-deb",
                        {{"url", server_.url("/lumidock_0.3.0_amd64.deb")},
                         {"signature", lumidock::testing::base64_of(sign(deb_))}}}}}};
        write_file(root_ / "feed.json", feed.dump(2));
    }
    // With `installs_program`, a successful install puts the new version
    // in the program's place, as dpkg would.
    void start_packagekit(const std::string& mode, bool installs_program = true) {
        std::vector<std::string> command{"/usr/bin/python3", LUMIDOCK_FAKE_PACKAGEKIT, mode, record_.string(),
                                         bus_.address()};
        if (installs_program) {
            command.push_back(exe_.string());
            command.push_back(package_.string());
        }
        packagekit_ = std::make_unique<ChildProcess>(command);
        ASSERT_EQ(packagekit_->first_line(), "ready");
    }
    UpdaterOptions package_options() {
        auto o = options({server_.url("/feed.json")});
        // Switches to the package path. The download folder lies inside the test's own one, so its
        // remains can be counted.
        o.installed_package = true;
        o.package_download_dir = temp_.path() / "cache";
        o.package_install_deadline = std::chrono::seconds(30);
        return o;
    }
    std::vector<Json> installs() const {
        std::vector<Json> lines;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
        return lines;
    }

    fs::path deb_;
    fs::path record_ = temp_.path() / "packagekit.jsonl";
    PrivateSystemBus bus_;
    std::unique_ptr<ChildProcess> packagekit_;
};

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string hex;
    for (unsigned char b : digest) {
        // Two hex digits and the terminating zero byte that snprintf writes.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

TEST_F(UpdaterPackageTest, InstallerDecides) {
    using Cause = InstallFailure::Cause;
    struct Case {
        const char* name;
        const char* mode;
        std::optional<Cause> cause;  // none: installed
        std::string error_part;
        bool installs_program = true;
        bool gone_before_install = false;
    };
    // Each row pairs a behaviour of the installer with the cause the user is told. A refused
    // permission and a missing agent both count as declined. An installer that disappears is told
    // apart by when: before the install it is absent, during it stopped.
    const Case cases[] = {
        {"installed", "install", std::nullopt, ""},
        {"unsatisfiable dependencies", "unsatisfiable", Cause::MissingDependencies,
         "unmet dependencies:\n  lumidock: Depends: libsodium99 but it is not installable (dependencies cannot be satisfied)"},
        {"permission declined", "declined", Cause::Declined, "Failed to obtain authentication. (not authorized)"},
        {"nobody to ask", "no-agent", Cause::Declined, "Failed to obtain authentication. (not authorized)"},
        {"daemon gone during the transaction", "vanish", Cause::InstallerStopped,
         "PackageKit stopped during the installation"},
        // As packagekitd does when its backend could not run (no logind).
        {"success reported, nothing installed", "install", Cause::NotInstalled, "reported success, but", false},
        {"daemon gone before the install", "install", Cause::InstallerAbsent, "is no longer on the system bus", true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the record, the program and the end flag are put back
        // each time; a successful case would otherwise leave the new program behind for the next.
        fs::remove(record_);
        write_file(exe_, kOld);
        ::chmod(exe_.c_str(), 0755);
        ended_ = false;
        start_packagekit(c.mode, c.installs_program);
        auto updater = build(package_options());
        auto found = updater->check();
        ASSERT_TRUE(found.has_value()) << found.error();
        ASSERT_TRUE(found->has_value());
        // Decided by check() while the installer is on the bus, and the Debian address is chosen
        // with it.
        EXPECT_EQ((*found)->install_path, InstallPath::SystemPackage);
        EXPECT_EQ((*found)->download_url, server_.url("/lumidock_0.3.0_amd64.deb"));
        // Ends the installer between offer and install, so that the install has to look for it
        // again.
        if (c.gone_before_install) packagekit_.reset();

        int downloaded = 0;
        int handed_over = 0;
        int installed_calls = 0;
        auto installed = updater->download_and_install(**found, nullptr, [&] { ++downloaded; }, [&] { ++handed_over; },
                                                       [&] { ++installed_calls; });
        // Presence of the installer is checked before the transfer, so without it nothing is
        // downloaded.
        EXPECT_EQ(downloaded, c.gone_before_install ? 0 : 1);
        // The download is gone afterwards, whatever the outcome.
        EXPECT_TRUE(!fs::exists(temp_.path() / "cache") || fs::is_empty(temp_.path() / "cache"));
        if (!c.gone_before_install) {
            const auto calls = installs();
            ASSERT_EQ(calls.size(), 1u);
            // Neither "only trusted" (a local file) nor reinstall or downgrade.
            EXPECT_EQ(calls[0]["flags"], 0);
            EXPECT_EQ(calls[0]["hints"], Json::array({"interactive=true"}));
            ASSERT_EQ(calls[0]["files"].size(), 1u);
            const auto& file = calls[0]["files"][0];
            EXPECT_TRUE(file["name"].get<std::string>().ends_with(".deb")) << file["name"];
            // The file was read at the time of the call, which shows that the complete, signed
            // package was handed over before its removal.
            EXPECT_EQ(file["sha256"], sha256_hex(read_text(deb_)));
            // Only the user may enter the folder with the package, so that no other user can
            // exchange the file between verification and install.
            EXPECT_EQ(file["folder_mode"], 0700);
        }
        if (!c.cause) {
            ASSERT_TRUE(installed.has_value()) << installed.error().error;
            // On this path the handover is reported only when the install went through; every
            // failing row expects none.
            EXPECT_EQ(handed_over, 1);
            EXPECT_EQ(installed_calls, 1);
            EXPECT_TRUE(ended_);
            EXPECT_EQ(read_text(exe_), read_text(package_));
        } else {
            ASSERT_FALSE(installed.has_value());
            EXPECT_EQ(installed.error().cause, *c.cause) << installed.error().error;
            EXPECT_NE(installed.error().error.find("the system's package installer"), std::string::npos)
                << installed.error().error;
            EXPECT_NE(installed.error().error.find(c.error_part), std::string::npos) << installed.error().error;
            EXPECT_EQ(handed_over, 0);
            EXPECT_EQ(installed_calls, 0);
            EXPECT_FALSE(ended_);
            // Only the package manager changes the program on this path.
            EXPECT_EQ(read_text(exe_), kOld);
        }
        // Ends this case's installer before the next one starts on the same bus.
        packagekit_.reset();
    }
}

// A signature that does not match: PackageKit is never asked.
TEST_F(UpdaterPackageTest, BadSignatureNeverReachesTheInstaller) {
    start_packagekit("install");
    Json feed = Json::parse(read_text(root_ / "feed.json"));
    // A genuine signature by the right key that names 0.3.0, but of the other file. check()
    // therefore accepts it, and the mismatch shows after the download.
    feed["platforms"]["linux-test-deb"]["signature"] = lumidock::testing::base64_of(sign(package_));
    write_file(root_ / "feed.json", feed.dump());
    auto updater = build(package_options());
    auto found = updater->check();
    ASSERT_TRUE(found.has_value() && found->has_value());
    auto installed = updater->download_and_install(**found, nullptr, nullptr, nullptr, nullptr);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().error, "the package's signature does not match");
    EXPECT_TRUE(installs().empty());
}

// Without PackageKit on the bus the update is one to install by hand;
// nothing is downloaded. With PackageKit, a feed without a Debian package
// is an error.
TEST_F(UpdaterPackageTest, WithoutPackageKitByHand) {
    // No installer has been started on the private bus, which is the whole condition of this part.
    auto updater = build(package_options());
    auto found = updater->check();
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->install_path, InstallPath::ByHand);
    EXPECT_EQ((*found)->version, "0.3.0");
    // An offer to install by hand is refused here as well, so a caller that ignores install_path
    // gets an explanation instead of a download.
    auto installed = updater->download_and_install(**found, nullptr, nullptr, nullptr, nullptr);
    ASSERT_FALSE(installed.has_value());
    EXPECT_NE(installed.error().error.find("install it with the system's package manager"), std::string::npos);
    // Not even the folder for downloads has been made.
    EXPECT_FALSE(fs::exists(temp_.path() / "cache"));

    // A feed with only the executable's entry: still said, by hand.
    write_feed("0.3.0", sign(package_));
    auto only_executable = build(package_options())->check();
    ASSERT_TRUE(only_executable.has_value()) << only_executable.error();
    ASSERT_TRUE(only_executable->has_value());
    EXPECT_EQ((*only_executable)->install_path, InstallPath::ByHand);
    // Its version is believed only from a signature, as always.
    write_feed("0.3.0", sign(package_, "0.2.99"));
    // The comment names 0.2.99, so the check fails outright, although the offer would have been no
    // more than a notice.
    EXPECT_FALSE(build(package_options())->check().has_value());

    // With PackageKit, the Debian package is needed.
    start_packagekit("install");
    // The same feed that was good enough for an update by hand a moment ago; the installer's
    // presence alone turns the missing entry into an error.
    write_feed("0.3.0", sign(package_));
    auto without_deb = build(package_options())->check();
    ASSERT_FALSE(without_deb.has_value());
    EXPECT_NE(without_deb.error().find("without a package for linux-test-deb"), std::string::npos)
        << without_deb.error();
}

}  // namespace
}  // namespace lumidock::framework
