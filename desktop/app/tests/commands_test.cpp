// The command bodies against real files in a temporary data directory and a
// real backend (core state and HTTPS server on an ephemeral loopback port).

#include "lib/commands.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>

#include "base/text.h"
#include "data_dir_lock_holder.h"
#include "run_command.h"
#include "shell_rig.h"
#include "store/hash.h"
#include "store/index.h"
#include "store/target_folder_lock.h"

namespace lumidock::shell {
namespace {

using framework::CommandResult;
using framework::Json;
using rig::fs::path;
namespace fs = std::filesystem;

// Compared as a whole string with the answers of wizard_start, remove_device, set_folder_layout
// and pairing_start, so a change of wording in the commands, even of the dash, has to be made here
// too.
const std::string kNotRunning = "The server is not running yet – please finish the setup first.";

// Wraps a text as a failed result, so that one EXPECT_EQ checks both that the command refused and
// what it told the user.
CommandResult error(std::string text) { return std::unexpected(std::move(text)); }

// GoogleTest builds a new fixture for each test, so every case begins with no configuration and no
// backend. The tests call commands by name with JSON arguments through the rig, then look at the
// answer, the files on disk, the stored configuration and the core. A backend exists once
// rig.start() or a command has started one, and many tests rely on its absence to show that a
// refusal came early.
class Commands : public ::testing::Test {
protected:
    rig::ShellRig rig;
    // Both references bind into rig, which has to stay declared above them because members are
    // initialised in declaration order.
    const fs::path& data = rig.data;
    const fs::path& target = rig.target;
};

// ----- setup and settings ---------------------------------------------------

TEST_F(Commands, WizardDefaultsFromTheConfigurationOrTheDefaults) {
    auto defaults = rig.call("wizard_defaults");
    ASSERT_TRUE(defaults);
    EXPECT_EQ((*defaults)["configured"], false);
    EXPECT_EQ((*defaults)["target_dir"], path_text(default_target_dir()));
    EXPECT_EQ((*defaults)["server_name"], default_server_name());

    // Broken JSON has to give the same "configured": false as a missing file, so the wizard can
    // still run.
    lumidock::testing::write_file(config_path(data), "{ not json");
    EXPECT_EQ((*rig.call("wizard_defaults"))["configured"], false) << "an unreadable configuration is dropped";

    rig.write_config();
    // The whole text is compared, key order included. unreadable_copy is null although a broken
    // file was read just before: reading drops it without reporting a copy, while wizard_save
    // further down does set one aside.
    EXPECT_EQ(compact(*rig.call("wizard_defaults")),
              R"({"target_dir":")" + target.string() + R"(","server_name":"Desk","configured":true,)"
              R"("unreadable_copy":null})");
}

TEST_F(Commands, WizardSaveRefusesBlanksInOrderAndWritesNothing) {
    // The first case leaves both fields blank and expects the folder's message, which fixes the
    // order of the checks. The other blanks are a no-break space, an em space and an ideographic
    // space, so trimming ASCII white space alone would let them through.
    const struct {
        std::string target;
        std::string name;
        CommandResult answer;
    } cases[] = {
        {" \t ", "", error("Please choose a target folder.")},
        {"\u00A0\u2003", "Desk", error("Please choose a target folder.")},
        {target.string(), " \u3000\n", error("Please enter a name for this PC.")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rig.call("wizard_save", {{"targetDir", c.target}, {"serverName", c.name}, {"dayFolders", true}}), c.answer)
            << c.target << "|" << c.name;
    }
    // Checked after the last case, so a write by any of the three refusals would show here.
    EXPECT_FALSE(fs::exists(config_path(data)));
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(Commands, WizardSaveTrimsCreatesTheFolderAndKeepsOnlyTheStoredPort) {
    // Unicode white space around both texts goes; the name keeps its inner spaces.
    EXPECT_EQ(rig.call("wizard_save", {{"targetDir", "\u2003" + target.string() + " "},
                                       {"serverName", "\u00A0My  Desk\t"},
                                       {"dayFolders", true}}),
              CommandResult(Json(nullptr)));
    EXPECT_TRUE(fs::is_directory(target));
    // With no earlier configuration to take a port from, the default one is stored.
    EXPECT_EQ(rig.config(), (Config{target, "My  Desk", kDefaultPort, FolderLayout::Day}));

    // Port, layout and name all differ from what the next save sends. The call carries no port, so
    // 9123 can come only from the stored file, while "Old" and the day layout must give way to the
    // arguments.
    rig.write_config(FolderLayout::Day, 9123, "Old");
    const fs::path other = rig.temp / "Other";
    EXPECT_EQ(rig.call("wizard_save", {{"targetDir", other.string()}, {"serverName", "New"}, {"dayFolders", false}}),
              CommandResult(Json(nullptr)));
    EXPECT_EQ(rig.config(), (Config{other, "New", 9123, FolderLayout::Month}));

    // A configuration that cannot be read is kept aside, never replaced; the
    // new one has the default port, and the wizard names the copy from then on.
    lumidock::testing::write_file(config_path(data), "[]");
    // "[]" is well-formed JSON but not an object, so it too counts as unreadable. Port 9123 is
    // lost with the overwritten file, hence the default port in the next check.
    EXPECT_EQ(rig.call("wizard_save", {{"targetDir", other.string()}, {"serverName", "New"}, {"dayFolders", false}}),
              CommandResult(Json(nullptr)));
    EXPECT_EQ(rig.config(), (Config{other, "New", kDefaultPort, FolderLayout::Month}));
    std::vector<fs::path> copies;
    // The rest of the copy's name is not fixed, so it is found by its prefix.
    for (const auto& entry : fs::directory_iterator(data))
        if (entry.path().filename().string().starts_with("config.json.unreadable-")) copies.push_back(entry.path());
    // Fatal on purpose: the lines below index copies[0], which would be out of range if no copy
    // had been made.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(lumidock::testing::read_file(copies[0]), "[]");
    EXPECT_EQ((*rig.call("wizard_defaults"))["unreadable_copy"], copies[0].string());
    EXPECT_FALSE(rig.core()) << "the wizard's save starts nothing";
}

TEST_F(Commands, WizardSaveFailuresNameTheStep) {
    // A regular file in the place of a parent folder makes the creation fail with ENOTDIR, which
    // is 20 on Linux. Unlike a folder without write permission, this also fails when the tests run
    // as root.
    lumidock::testing::write_file(rig.temp / "a-file", "x");
    auto answer = rig.call("wizard_save", {{"targetDir", (rig.temp / "a-file" / "sub").string()},
                                           {"serverName", "Desk"},
                                           {"dayFolders", false}});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("The target folder could not be created: Not a directory (os error 20)")) << answer.error();

    // A folder at the configuration's own path blocks the save, and its child keeps it from being
    // removed like an empty folder. The target is valid this time, so the call gets past the first
    // step and fails in the second.
    fs::create_directories(config_path(data) / "in-the-way");
    answer = rig.call("wizard_save", {{"targetDir", target.string()}, {"serverName", "Desk"}, {"dayFolders", false}});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("The settings could not be saved: ")) << answer.error();
    EXPECT_TRUE(fs::is_directory(target)) << "a folder created before the failed save stays";
}

// A missing file and a broken one both give null, so a page cannot tell the two apart by this
// answer.
TEST_F(Commands, GetConfigIsNullWithoutAReadableConfiguration) {
    EXPECT_EQ(rig.call("get_config"), CommandResult(Json(nullptr)));
    lumidock::testing::write_file(config_path(data), "{");
    EXPECT_EQ(rig.call("get_config"), CommandResult(Json(nullptr)));
    rig.write_config(FolderLayout::Day);
    EXPECT_EQ(compact(*rig.call("get_config")),
              R"({"target_dir":")" + target.string() + R"(","server_name":"Desk","day_folders":true,"announced_name":null})");
}

TEST_F(Commands, WizardStartNeedsASavedConfigurationAndStartsOnce) {
    // Without a backend the commands differ: starting and removing are refused, while listing
    // succeeds with an empty array, so a page can show the list before the setup is done.
    EXPECT_EQ(rig.call("wizard_start"), error(kNotRunning));
    EXPECT_EQ(rig.call("list_devices"), CommandResult(Json::array())) << "no backend: an empty list";
    EXPECT_EQ(rig.call("remove_device", {{"fingerprint", "x"}}), error(kNotRunning));

    rig.write_config();
    EXPECT_EQ(rig.call("wizard_start"), CommandResult(Json(nullptr)));
    // Kept to compare with the core after the second call. A restart would also answer null, so
    // the answer alone could not show that the backend was left running.
    const auto first = rig.core();
    ASSERT_TRUE(first);
    EXPECT_EQ(rig.call("wizard_start"), CommandResult(Json(nullptr)));
    EXPECT_EQ(rig.core(), first) << "a running backend is kept";
}

// Each call repairs the fault reported before it: blank folder, blank name, no configuration,
// unreadable configuration. The first call has three of these faults at once and must name the
// folder, the first in the order.
TEST_F(Commands, SaveSettingsRefusalsInTheirOrder) {
    EXPECT_EQ(rig.call("save_settings", {{"targetDir", " "}, {"serverName", " "}}), error("Please choose a target folder."));
    EXPECT_EQ(rig.call("save_settings", {{"targetDir", target.string()}, {"serverName", "\u2003"}}),
              error("Please enter a name for this PC."));
    EXPECT_EQ(rig.call("save_settings", {{"targetDir", target.string()}, {"serverName", "Desk"}}),
              error("Not set up yet."));
    lumidock::testing::write_file(config_path(data), "{");
    const auto unreadable = rig.call("save_settings", {{"targetDir", target.string()}, {"serverName", "Desk"}});
    ASSERT_FALSE(unreadable);
    // Unlike wizard_save, which sets a broken file aside and goes on, the settings stop and report
    // where the parsing failed.
    EXPECT_EQ(unreadable.error(), "The settings could not be read: not valid JSON (line 1, column 1)");
    // The last two calls had a valid folder and name, so its absence shows that the configuration
    // is read before any folder is created.
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(Commands, SaveSettingsWithoutAChangeDoesNothing) {
    rig.write_config();
    rig.start();
    const auto core = rig.core();
    const std::string before = lumidock::testing::read_file(config_path(data));
    fs::remove_all(target);  // would be created again by the probe step

    // Trailing slashes and outer blanks must not count as a change. If the raw text were compared
    // with the stored path, "/" at the end would be enough to create the folder and restart the
    // server.
    for (const std::string& written : {target.string() + "/", target.string(), target.string() + "//", " " + target.string()}) {
        EXPECT_EQ(rig.call("save_settings", {{"targetDir", written}, {"serverName", " Desk "}}),
                  CommandResult(Json(nullptr)))
            << written;
    }
    EXPECT_FALSE(fs::exists(target)) << "nothing created or probed";
    EXPECT_EQ(lumidock::testing::read_file(config_path(data)), before);
    EXPECT_EQ(rig.core(), core) << "no restart";
}

TEST_F(Commands, SaveSettingsWithANewNameProbesSavesAndRestarts) {
    // Port 0 asks the system for a free port at every bind, so the restart does not depend on a
    // fixed port being free again.
    rig.write_config(FolderLayout::Day, 0);
    rig.start();
    const auto core = rig.core();
    // Removed after the start, so that finding the folder later proves that the save created it.
    fs::remove_all(target);

    EXPECT_EQ(rig.call("save_settings", {{"targetDir", target.string()}, {"serverName", "New Desk"}}),
              CommandResult(Json(nullptr)));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_FALSE(fs::exists(target / ".write-probe")) << "the probe is deleted again";
    // The stored port is still 0: the number the server was really bound to must not leak into the
    // configuration.
    EXPECT_EQ(rig.config(), (Config{target, "New Desk", 0, FolderLayout::Day})) << "port and layout stay";
    const auto restarted = rig.core();
    ASSERT_TRUE(restarted);
    EXPECT_NE(restarted, core);
    EXPECT_EQ(restarted->config.server_name, "New Desk");
}

TEST_F(Commands, SaveSettingsReportsAFolderThatCannotTakeTheProbe) {
    rig.write_config();
    const fs::path other = rig.temp / "Other";
    fs::create_directories(other / ".write-probe");  // a folder in the probe's place
    const auto answer = rig.call("save_settings", {{"targetDir", other.string()}, {"serverName", "Desk"}});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("The target folder is not writable: ")) << answer.error();
    // The probe comes before the save and the restart. A folder that cannot be written to
    // therefore leaves the old settings in force.
    EXPECT_EQ(rig.config()->target_dir, target) << "nothing saved";
    EXPECT_FALSE(rig.core()) << "nothing started";
}

// A folder that another data directory's service serves is refused, with
// who holds it, by the wizard and by the settings: the settings keep their
// folder and the running backend serves on.
TEST_F(Commands, AFolderHeldForAnotherDataDirectoryIsRefused) {
    const fs::path other = rig.temp / "Other";
    // The holder runs this function in another process, whose id the refusal must name. The lock
    // is handed back as a shared_ptr<void> so that the holder need not know its type, and null
    // reports that it was not obtained.
    lumidock::testing::DataDirLockHolder holder([&]() -> std::shared_ptr<void> {
        // The second argument is a data directory other than the rig's. That difference is what
        // turns the held folder into a conflict.
        auto lock = lock_target_folder(Storage{other, FolderLayout::Month}, rig.temp / "other-data");
        if (!lock) return nullptr;
        return *lock;
    });
    // Without the lock in place the commands below would succeed, and their failures would say
    // nothing about the cause.
    ASSERT_TRUE(holder.holds());
    const std::string refusal = "The target folder " + other.string() + " is in use by " + program_invocation_short_name +
                                " (process " + std::to_string(holder.pid()) +
                                ") with another data folder. Quit that program or choose another target folder.";

    EXPECT_EQ(rig.call("wizard_save", {{"targetDir", other.string()}, {"serverName", "Desk"}, {"dayFolders", false}}),
              error(refusal));
    EXPECT_FALSE(fs::exists(config_path(data))) << "nothing saved";

    rig.write_config();
    rig.start();
    const auto core = rig.core();
    EXPECT_EQ(rig.call("save_settings", {{"targetDir", other.string()}, {"serverName", "Desk"}}), error(refusal));
    EXPECT_EQ(rig.config()->target_dir, target) << "the folder stays";
    EXPECT_EQ(rig.core(), core) << "the backend serves on";

    holder.release();
    // The same call as the refused one, now accepted, which shows that the lock alone stood in the
    // way.
    EXPECT_EQ(rig.call("save_settings", {{"targetDir", other.string()}, {"serverName", "Desk"}}),
              CommandResult(Json(nullptr)));
    EXPECT_EQ(rig.core()->config.target_dir, other);
}

// A file stored under the month layout, listed in the device's index.
fs::path store_file(CoreState& core, const fs::path& target, const std::string& fingerprint) {
    const std::string bytes = "not an image, dated by its capture time";
    // The path agrees with the capture time below: 2021-06-15 belongs in 2021/2021-06 under the
    // month layout and in 2021/2021-06-15 under the day layout. A re-sort to days thus has exactly
    // one move to make.
    const fs::path stored = target / "Pixel 7" / "2021" / "2021-06" / "a.txt";
    lumidock::testing::write_file(stored, bytes);
    auto hash = hash_file(stored);
    // EXPECT instead of ASSERT, because a fatal assertion needs a function returning void and this
    // one returns the path.
    EXPECT_TRUE(hash);
    IndexEntry entry{"a.txt", bytes.size(), *hash, stored, std::string("2021-06-15T10:00:00Z"), std::nullopt};
    EXPECT_TRUE(core.index.with([&](IndexStore& index) { return add_index_entry(index, fingerprint, entry); }));
    return stored;
}

TEST_F(Commands, SetFolderLayoutSavesRestartsAndResortsWithTheNewBackend) {
    EXPECT_EQ(rig.call("set_folder_layout", {{"dayFolders", true}}), error("Not set up yet."));

    rig.write_config(FolderLayout::Month, 0);
    // The layout equals the stored one, so there is nothing to save, but the re-sort still needs a
    // running backend and the call is refused.
    EXPECT_EQ(rig.call("set_folder_layout", {{"dayFolders", false}}), error(kNotRunning)) << "unchanged, no backend";
    EXPECT_EQ(rig.config()->folder_layout, FolderLayout::Month);

    rig.start();
    const fs::path before = store_file(*rig.core(), target, std::string(43, 'F'));
    const auto month_core = rig.core();

    // Month becomes Day: the configuration is saved, the backend restarts, and the new core moves
    // a.txt from 2021-06 to 2021-06-15, counted as moved 1. The entry was added through the old
    // core, so the new one must have found it in the stored index.
    EXPECT_EQ(rig.call("set_folder_layout", {{"dayFolders", true}}),
              CommandResult(Json{{"moved", 1}, {"unchanged", 0}, {"missing", 0}, {"errors", 0}}));
    EXPECT_EQ(rig.config()->folder_layout, FolderLayout::Day);
    const auto day_core = rig.core();
    ASSERT_TRUE(day_core);
    EXPECT_NE(day_core, month_core) << "restarted with the new layout";
    EXPECT_EQ(day_core->storage.layout, FolderLayout::Day);
    EXPECT_FALSE(fs::exists(before));
    EXPECT_TRUE(fs::exists(target / "Pixel 7" / "2021" / "2021-06-15" / "a.txt"));

    // The same layout again: no save, no restart, but another re-sort.
    EXPECT_EQ(rig.call("set_folder_layout", {{"dayFolders", true}}),
              CommandResult(Json{{"moved", 0}, {"unchanged", 1}, {"missing", 0}, {"errors", 0}}));
    // The count above was unchanged 1 and not missing 1, so the first re-sort also wrote the new
    // path into the index.
    EXPECT_EQ(rig.core(), day_core);
}

TEST_F(Commands, OpenTheTargetAndTheLogFolder) {
    EXPECT_EQ(rig.call("open_target_folder"), error("No target folder set up yet."));
    lumidock::testing::write_file(config_path(data), "{");
    EXPECT_EQ(rig.call("open_target_folder"), error("No target folder set up yet."));

    rig.write_config();
    EXPECT_EQ(rig.call("open_target_folder"), CommandResult(Json(nullptr)));
    EXPECT_TRUE(fs::is_directory(target)) << "a deleted target is created again";
    EXPECT_EQ(rig.call("open_log_folder"), CommandResult(Json(nullptr)));
    EXPECT_TRUE(fs::is_directory(data / "logs"));
    // The exact list also shows that the two refused calls at the start handed nothing to the
    // opener.
    EXPECT_EQ(rig.fake.opened_paths(), (std::vector<std::string>{target.string(), (data / "logs").string()}));

    rig.fake.fail_opener("no file manager");
    EXPECT_EQ(rig.call("open_log_folder"), error("The folder could not be opened: no file manager"));

    // A target below a file cannot be created; its metadata cannot be read.
    lumidock::testing::write_file(rig.temp / "a-file", "x");
    // Saved directly, since the target has to lie below a regular file.
    ASSERT_TRUE(save_config(config_path(data), Config{rig.temp / "a-file" / "t", "Desk", 0, FolderLayout::Month}));
    // The opener works again, so the error that follows can come only from the path itself.
    rig.fake.fail_opener(std::nullopt);
    EXPECT_EQ(rig.call("open_target_folder"), error("The folder could not be opened: Not a directory (os error 20)"));
}

// ----- pairing, devices, status ----------------------------------------------

struct Phone {
    // PEM files that curl presents as the client certificate and its private key.
    fs::path cert;
    fs::path key;
};

// Makes a new self-signed P-256 certificate, so two calls give two phones with different
// identities. The name goes unquoted into a shell command and has to be a plain word.
Phone make_phone(const fs::path& folder, const std::string& name) {
    Phone phone{folder / (name + ".cert.pem"), folder / (name + ".key.pem")};
    const auto made = lumidock::testing::run_command(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + phone.key.string() +
        "' -out '" + phone.cert.string() + "' -days 2 -subj /CN=" + name + " 2>/dev/null");
    EXPECT_EQ(made.status, 0);
    return phone;
}

// POST /pair as the phone does, with curl; the HTTP status.
int pair(const Phone& phone, std::uint16_t port, const std::string& token, const std::string& device_name,
         const fs::path& folder) {
    const fs::path body = folder / "pair.json";
    // The token and name are pasted into the JSON without escaping, so callers must pass texts
    // free of quotes and backslashes.
    lumidock::testing::write_file(body, R"({"v":1,"token":")" + token + R"(","device_name":")" + device_name + "\"}");
    // The option -k accepts the server's certificate without a known issuer, and the time limit
    // keeps a hung server from blocking the test. The body is discarded, so the output is the
    // status code alone, ready for stoi.
    const auto done = lumidock::testing::run_command(
        "curl -sS -k --http1.1 --max-time 20 -o /dev/null -w '%{http_code}' --cert '" + phone.cert.string() +
        "' --key '" + phone.key.string() + "' -H 'content-type: application/json' --data-binary @'" + body.string() +
        "' https://127.0.0.1:" + std::to_string(port) + "/pair");
    // When curl itself fails there is no HTTP status; -1 matches neither 200 nor 403 and so fails
    // the caller's check.
    return done.status == 0 ? std::stoi(done.output) : -1;
}

TEST_F(Commands, PairingStartOffersATokenThatARealClientPairsWith) {
    EXPECT_EQ(rig.call("pairing_start"), error(kNotRunning));
    EXPECT_EQ(rig.call("pairing_stop"), CommandResult(Json(nullptr))) << "always null";

    rig.write_config(FolderLayout::Month, 0);
    rig.start();
    // The configuration says port 0, so the real port has to be read from the running server. A
    // missing backend gives 0, which the assertion below catches.
    const std::uint16_t port = rig.app->backend.with(
        [](const std::optional<Backend>& backend) { return backend ? backend->server.local_addr.port() : 0; });
    ASSERT_NE(port, 0);

    // Two offers in a row: the second replaces the first, whose token is kept to show that it no
    // longer works.
    const auto first = rig.call("pairing_start");
    const auto second = rig.call("pairing_start");
    ASSERT_TRUE(first && second);
    const Json info = *second;
    EXPECT_EQ(info["port"], port) << "the port actually bound";
    EXPECT_EQ(info["hints"], Json::array({"192.168.1.20:" + std::to_string(port)}));
    EXPECT_EQ(info["server_name"], "Desk");
    EXPECT_EQ(info["fingerprint"], rig.core()->identity.fingerprint);
    EXPECT_TRUE(info["svg"].get<std::string>().starts_with("<?xml") || info["svg"].get<std::string>().starts_with("<svg"));
    const Json payload = Json::parse(info["payload_json"].get<std::string>());
    // Parsing and writing the payload again must give the same text, so it holds no extra white
    // space to enlarge the code.
    EXPECT_EQ(compact(payload), info["payload_json"].get<std::string>()) << "compact";
    EXPECT_EQ(payload["v"], 1);
    EXPECT_EQ(payload["hints"], info["hints"]);
    const std::string url = info["pair_url"];
    // The payload travels in the part after '#', which a browser does not send to the server. If
    // '#' were missing, find gives npos, npos + 1 wraps to 0, and the whole address is compared
    // and fails.
    EXPECT_EQ(url.substr(url.find('#') + 1), base64url_encode(std::string_view(info["payload_json"].get<std::string>())));

    const Phone anna = make_phone(rig.temp.path(), "anna");
    const std::string first_token = Json::parse((*first)["payload_json"].get<std::string>())["token"];
    // The stale token is tried first and must not use up the newer one, which the same phone then
    // pairs with.
    EXPECT_EQ(pair(anna, port, first_token, "Anna", rig.temp.path()), 403) << "only the newest token pairs";
    EXPECT_EQ(pair(anna, port, payload["token"], "Pixel 7", rig.temp.path()), 200);

    const auto devices = rig.call("list_devices");
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0]["display_name"], "Pixel 7");
    EXPECT_EQ((*devices)[0]["folder_name"], "Pixel 7");

    // pairing_stop withdraws the token of a new offer.
    const auto third = rig.call("pairing_start");
    EXPECT_EQ(rig.call("pairing_stop"), CommandResult(Json(nullptr)));
    // A second certificate, so that Anna's existing pairing plays no part in the refusal.
    const Phone ben = make_phone(rig.temp.path(), "ben");
    EXPECT_EQ(pair(ben, port, Json::parse((*third)["payload_json"].get<std::string>())["token"], "Ben", rig.temp.path()),
              403);
}

// The kernel's side of the interface notices: datagrams of bare netlink
// headers on a socket pair, read by the watch as it reads the system's.
class NoticeFeed {
public:
    // Datagrams keep each notice a separate message, and a non-blocking read ends when none is
    // left. Close-on-exec keeps the descriptors out of the child processes that tests start.
    NoticeFeed() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_), 0); }
    ~NoticeFeed() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    // A copy would close the same two descriptors a second time.
    NoticeFeed(const NoticeFeed&) = delete;
    NoticeFeed& operator=(const NoticeFeed&) = delete;

    // Each watch gets a socket of its own to close.
    InterfaceNoticeSource source() const {
        // Captures the descriptor's number, not the feed, so the feed has to outlive every call of
        // this function. In the test below it is declared before the rig and therefore destroyed
        // after it.
        return [fd = fds_[0]]() -> std::expected<platform::SocketHandle, std::error_code> {
            // The duplicate refers to the same open socket, so it receives the same notices and is
            // non-blocking too, yet closing it leaves the feed's own end open.
            const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (copy < 0) return std::unexpected(std::error_code(errno, std::system_category()));
            return copy;
        };
    }
    void address_changed() const {
        // The notice is a header without a body, and its length field says just that. It names no
        // address, so the watch has to read the addresses anew to learn what changed.
        nlmsghdr notice{};
        notice.nlmsg_len = sizeof notice;
        notice.nlmsg_type = RTM_NEWADDR;
        EXPECT_EQ(::send(fds_[1], &notice, sizeof notice, 0), static_cast<ssize_t>(sizeof notice));
    }

private:
    int fds_[2] = {-1, -1};
};

// The machine's IPv4 addresses as a test sets them, counting the readings.
struct LanStandIn {
    // Guards the addresses, which the test replaces while the app may be reading them from another
    // thread. The counter is atomic because the test polls it without this lock.
    std::mutex mutex;
    std::vector<std::array<std::uint8_t, 4>> addresses;
    std::atomic<int> readings{0};

    void set(std::vector<std::array<std::uint8_t, 4>> now) {
        std::lock_guard lock(mutex);
        addresses = std::move(now);
    }
    std::vector<platform::Ipv4InterfaceAddress> read() {
        std::lock_guard lock(mutex);
        ++readings;
        std::vector<platform::Ipv4InterfaceAddress> found;
        for (const auto& address : addresses) {
            platform::Ipv4InterfaceAddress lan;
            lan.interface_name = "eth0";
            lan.address = address;
            lan.netmask = {255, 255, 255, 0};
            // Every address is reported as a live interface on a /24 network, so that the app has
            // no reason to pass over it as inactive.
            lan.up = lan.running = lan.multicast = true;
            found.push_back(lan);
        }
        return found;
    }
};

TEST(PairingHints, ThePagesHearNewAddressesOnceAndTheNextOfferNamesThem) {
    NoticeFeed feed;
    auto lan = std::make_shared<LanStandIn>();
    lan->set({{192, 168, 1, 20}});
    AppOptions options = rig::test_options();
    options.core.interface_addresses = [lan] { return lan->read(); };
    options.interface_notices = feed.source();
    rig::ShellRig rig(std::move(options));
    rig.write_config(FolderLayout::Month, 0);
    rig.start();
    const std::uint16_t port = rig.app->backend.with(
        [](const std::optional<Backend>& backend) { return backend ? backend->server.local_addr.port() : 0; });
    const auto hint = [&](const std::string& address) { return address + ":" + std::to_string(port); };
    const auto hints_heard = [&] { return rig.events("hints").size(); };

    // A notice that leaves the addresses as they were is read and not told.
    const int readings = lan->readings;
    feed.address_changed();
    ASSERT_TRUE(rig.eventually([&] { return lan->readings > readings; }));

    // A new lease: the old address gone, the new one there, in one burst.
    lan->set({});
    feed.address_changed();
    lan->set({{10, 0, 0, 5}});
    feed.address_changed();
    ASSERT_TRUE(rig.eventually([&] { return hints_heard() >= 1; }));
    const auto offer = rig.call("pairing_start");
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_EQ((*offer)["hints"], Json::array({hint("10.0.0.5")}));

    lan->set({{10, 0, 0, 5}, {192, 168, 7, 9}});
    feed.address_changed();
    ASSERT_TRUE(rig.eventually([&] { return hints_heard() >= 2; }));
    const auto heard = rig.events("hints");
    // Waiting for at least two events would let extra ones pass; the exact count does not. One
    // belongs to the new lease and one to the added address.
    ASSERT_EQ(heard.size(), 2u) << "one event per change, none for the notice that changed nothing";
    EXPECT_EQ(heard[0].payload, Json::array({hint("10.0.0.5")}));
    EXPECT_EQ(heard[1].payload, Json::array({hint("10.0.0.5"), hint("192.168.7.9")}));
    EXPECT_FALSE(heard[1].label.has_value()) << "to every window: the wizard shows a code too";
}

TEST_F(Commands, RemoveDeviceDropsOnlyThePairingAndRederivesTheStatus) {
    rig.write_config(FolderLayout::Month, 0);
    // Written before the start, so that the backend loads both pairings when it comes up.
    lumidock::testing::write_file(
        data / "paired_devices.json",
        R"([{"fingerprint":"fp-a","display_name":"Anna","folder_name":"Anna","paired_at":"2026-01-02T03:04:05Z"},)"
        R"({"fingerprint":"fp-b","display_name":"Ben","folder_name":"Ben","paired_at":"2026-01-02T03:04:06Z"}])");
    rig.start();
    store_file(*rig.core(), target, "fp-a");
    // The file was put into the index behind the app's back, so the status has to be derived again
    // by hand. With pairings and a stored file it is "ready".
    refresh_status(*rig.app);
    EXPECT_EQ(status_kind(get_status(*rig.app)), "ready");

    const std::string file_before = lumidock::testing::read_file(data / "paired_devices.json");
    EXPECT_EQ(rig.call("remove_device", {{"fingerprint", "nobody"}}), CommandResult(Json(nullptr)));
    // Fingerprints are matched exactly, unlike folders and names, which lose their outer blanks.
    // An unknown one is still answered with null, not with an error.
    EXPECT_EQ(rig.call("remove_device", {{"fingerprint", " fp-b"}}), CommandResult(Json(nullptr))) << "not trimmed";
    EXPECT_EQ(lumidock::testing::read_file(data / "paired_devices.json"), file_before) << "nothing written";

    EXPECT_EQ(rig.call("remove_device", {{"fingerprint", "fp-b"}}), CommandResult(Json(nullptr)));
    EXPECT_EQ(rig.call("remove_device", {{"fingerprint", "fp-a"}}), CommandResult(Json(nullptr)));
    EXPECT_EQ(rig.call("list_devices"), CommandResult(Json::array()));
    // The test does not call refresh_status here, so the change from "ready" must come from the
    // command, once the last pairing is gone.
    EXPECT_EQ(status_kind(get_status(*rig.app)), "unpaired") << "derived at once";
    EXPECT_TRUE(fs::exists(data / "index" / "fp-a.json")) << "the index stays";
    EXPECT_TRUE(fs::exists(target / "Pixel 7" / "2021" / "2021-06" / "a.txt")) << "the files stay";
    EXPECT_EQ(compact(rig.events("status").back().payload), R"({"state":"unpaired"})");
}

TEST_F(Commands, StatusAndLastRunAsTheAppHoldsThem) {
    EXPECT_EQ(rig.call("get_status"), CommandResult(Json{{"state", "starting"}}));
    EXPECT_EQ(rig.call("get_last_run"), CommandResult(Json(nullptr)));
    // Set directly in the tracker, as no transfer takes place here. The JSON below shows the
    // fields in this order: device, count, path and finishing time in milliseconds.
    rig.app->run_tracker.with([](RunTracker& tracker) { tracker.last_run = LastRun{"Pixel", 3, "/t/Pixel", 42}; });
    EXPECT_EQ(compact(*rig.call("get_last_run")), R"({"device":"Pixel","count":3,"path":"/t/Pixel","finished_at_ms":42})");
    show_status(*rig.app, UiStatus{UiStatus::Receiving{"Pixel", "a.jpg", 5}});
    EXPECT_EQ(compact(*rig.call("get_status")), R"({"state":"receiving","device":"Pixel","file":"a.jpg","percent":5})");
}

TEST_F(Commands, OpenPairingOpensTheWizardWithoutABackend) {
    EXPECT_EQ(rig.call("open_pairing"), CommandResult(Json(nullptr)));
    // The command may answer before the window is there, so the test waits for it and then checks
    // that the wizard is the sole window.
    EXPECT_TRUE(rig.eventually([&] { return !rig.fake.open_windows().empty(); }));
    EXPECT_EQ(rig.fake.open_windows(), std::vector<std::string>{"wizard"});
}

}  // namespace
}  // namespace lumidock::shell
