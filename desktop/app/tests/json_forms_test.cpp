// Every value the pages receive, byte for byte.

#include "lib/json_forms.h"

#include <gtest/gtest.h>

namespace lumidock::shell {
namespace {

// Each row holds a value that is already serialised, so all to_json calls run while the table is
// built. An exception from one of them ends the test before any row is compared.
struct FormCase {
    const char* what;
    Json json;
    // The whole expected output. It is compared as text and not parsed, so key order, spacing and
    // escapes all count.
    const char* text;
};

// An absent optional must be written as null and not left out: a WizardDefaults without a copy
// still ends in "unreadable_copy":null. An empty vector gives [] instead. The extreme numbers
// guard against a detour through a narrower type or a double, which would round
// 18446744073709551615 up to 18446744073709551616.
TEST(JsonForms, EveryFormIsCompactWithItsKeysInOrder) {
    const FormCase cases[] = {
        {"starting", to_json(UiStatus{UiStatus::Starting{}}), R"({"state":"starting"})"},
        {"unpaired", to_json(UiStatus{UiStatus::Unpaired{}}), R"({"state":"unpaired"})"},
        {"ready", to_json(UiStatus{UiStatus::Ready{}}), R"({"state":"ready"})"},
        {"receiving", to_json(UiStatus{UiStatus::Receiving{"Pixel 7", "IMG_1.jpg", 42}}),
         R"({"state":"receiving","device":"Pixel 7","file":"IMG_1.jpg","percent":42})"},
        {"receiving, empty file", to_json(UiStatus{UiStatus::Receiving{"A", "", 100}}),
         R"({"state":"receiving","device":"A","file":"","percent":100})"},
        {"warning", to_json(UiStatus{UiStatus::Warning{"Low \"disk\""}}), R"({"state":"warning","text":"Low \"disk\""})"},
        {"error", to_json(UiStatus{UiStatus::Error{"boom"}}), R"({"state":"error","message":"boom"})"},
        {"last run", to_json(LastRun{"Pixel 7", 7, "/home/a/Pictures/Lumidock/Pixel 7", 1765432109876}),
         R"({"device":"Pixel 7","count":7,"path":"/home/a/Pictures/Lumidock/Pixel 7","finished_at_ms":1765432109876})"},
        {"no last run", to_json(std::optional<LastRun>()), "null"},
        {"last run, largest", to_json(std::optional<LastRun>(LastRun{"", 4294967295u, "", 18446744073709551615ull})),
         R"({"device":"","count":4294967295,"path":"","finished_at_ms":18446744073709551615})"},
        {"pairing info",
         to_json(PairingInfo{"<svg/>", "https://p/pair#x", R"({"v":1})", "Desk", 8737, {"192.168.1.2:8737", "10.0.0.2:8737"},
                             "fp"}),
         R"({"svg":"<svg/>","pair_url":"https://p/pair#x","payload_json":"{\"v\":1}","server_name":"Desk","port":8737,)"
         R"("hints":["192.168.1.2:8737","10.0.0.2:8737"],"fingerprint":"fp"})"},
        {"pairing info, no hints", to_json(PairingInfo{"s", "u", "p", "n", 0, {}, "f"}),
         R"({"svg":"s","pair_url":"u","payload_json":"p","server_name":"n","port":0,"hints":[],"fingerprint":"f"})"},
        {"wizard defaults", to_json(WizardDefaults{"/home/a/Pictures/Lumidock", "desk", false, std::nullopt}),
         R"({"target_dir":"/home/a/Pictures/Lumidock","server_name":"desk","configured":false,"unreadable_copy":null})"},
        {"wizard defaults, kept copy",
         to_json(WizardDefaults{"/p", "desk", false, "/d/config.json.unreadable-20260309T120405Z"}),
         R"({"target_dir":"/p","server_name":"desk","configured":false,)"
         R"("unreadable_copy":"/d/config.json.unreadable-20260309T120405Z"})"},
        {"config view", to_json(std::optional<ConfigView>(ConfigView{"/t", "Desk", true, std::nullopt})),
         R"({"target_dir":"/t","server_name":"Desk","day_folders":true,"announced_name":null})"},
        {"config view, renamed on the network", to_json(std::optional<ConfigView>(ConfigView{"/t", "Desk", false, "Desk (2)"})),
         R"j({"target_dir":"/t","server_name":"Desk","day_folders":false,"announced_name":"Desk (2)"})j"},
        {"no config", to_json(std::optional<ConfigView>()), "null"},
        {"devices", to_json(std::vector<PairedDevice>{{"fp1", "Anna's  Phone", "Anna's Phone", "2026-01-02T03:04:05Z"},
                                                      {"fp2", "B", "B", ""}}),
         R"([{"fingerprint":"fp1","display_name":"Anna's  Phone","folder_name":"Anna's Phone","paired_at":"2026-01-02T03:04:05Z"},)"
         R"({"fingerprint":"fp2","display_name":"B","folder_name":"B","paired_at":""}])"},
        {"no devices", to_json(std::vector<PairedDevice>{}), "[]"},
        {"re-sort report", to_json(ResortReport{3, 2, 1, 18446744073709551615ull}),
         R"({"moved":3,"unchanged":2,"missing":1,"errors":18446744073709551615})"},
        {"device paired", to_json(ServerEvent{ServerEvent::DevicePaired{"fp", "Anna  P", "Anna P"}}),
         R"({"event":"device_paired","fingerprint":"fp","display_name":"Anna  P","folder_name":"Anna P"})"},
        {"file stored", to_json(ServerEvent{ServerEvent::FileStored{"Pixel", "a.jpg", "/t/Pixel/2026/2026-01/a.jpg", false}}),
         R"({"event":"file_stored","device":"Pixel","name":"a.jpg","path":"/t/Pixel/2026/2026-01/a.jpg","duplicate":false})"},
        {"duplicate", to_json(ServerEvent{ServerEvent::FileStored{"Pixel", "a.jpg", "/t/a.jpg", true}}),
         R"({"event":"file_stored","device":"Pixel","name":"a.jpg","path":"/t/a.jpg","duplicate":true})"},
        {"upload failed", to_json(ServerEvent{ServerEvent::UploadFailed{"Pixel", "a.jpg", "hash_mismatch"}}),
         R"({"event":"upload_failed","device":"Pixel","name":"a.jpg","reason":"hash_mismatch"})"},
        {"firewall not needed", to_json(FirewallState::NotNeeded), R"("not_needed")"},
        {"firewall allowed", to_json(FirewallState::Allowed), R"("allowed")"},
        {"firewall blocked", to_json(FirewallState::Blocked), R"("blocked")"},
        {"firewall unknown", to_json(FirewallState::Unknown), R"("unknown")"},
        {"non-ASCII kept", to_json(UiStatus{UiStatus::Warning{"nur noch 4.2 GB frei – „x“"}}),
         "{\"state\":\"warning\",\"text\":\"nur noch 4.2 GB frei – „x“\"}"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each form that differs,
    // labelled by its what text.
    for (const auto& c : cases) EXPECT_EQ(compact(c.json), c.text) << c.what;
}

// The byte 0xFF cannot occur in UTF-8. It must turn into U+FFFD, which is the three bytes EF BF
// BD, while its neighbours stay: a, FF, b becomes a, EF, BF, BD, b.
TEST(JsonForms, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    // A file name on a Linux file system may be any bytes; the answer must
    // still serialise.
    const std::string broken = std::string("a") + char(0xFF) + "b";
    // The expected literal is split before the b because b is a hex digit: written in one piece,
    // \xBD followed by b would be read as a single longer escape.
    EXPECT_EQ(compact(to_json(UiStatus{UiStatus::Receiving{"P", broken, 1}})),
              "{\"state\":\"receiving\",\"device\":\"P\",\"file\":\"a\xEF\xBF\xBD" "b\",\"percent\":1}");
    // The same bytes go in as name and as path, since each text field has to be repaired on its
    // own.
    EXPECT_EQ(compact(to_json(ServerEvent{ServerEvent::FileStored{"P", broken, broken, false}})),
              "{\"event\":\"file_stored\",\"device\":\"P\",\"name\":\"a\xEF\xBF\xBD" "b\",\"path\":\"a\xEF\xBF\xBD"
              "b\",\"duplicate\":false}");
    // path_text makes the same replacement without the JSON writer being involved, so its result
    // is already valid UTF-8.
    EXPECT_EQ(path_text(std::filesystem::path(broken)), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace lumidock::shell
