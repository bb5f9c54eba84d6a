/*
 * Builds the JSON values that the pages receive, one overload of to_json for each kind of answer
 * or event payload. Free text goes through json_text on its way in, so bytes that are not UTF-8
 * are replaced before they reach a Json value. Numbers and booleans are stored as they are, and an
 * absent optional becomes null. The finished value is turned into text by compact, which replaces
 * bad bytes once more instead of throwing.
 */
#include "lib/json_forms.h"

#include "base/text.h"

namespace lumidock::shell {


std::string json_text(std::string_view text) { return to_valid_utf8(text); }

// Uses the path's native bytes, because a POSIX file name may hold any bytes except a slash and
// NUL and need not be valid UTF-8.
std::string path_text(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

Json to_json(const UiStatus& status) {
    Json json = Json::object();
    // The tag is set for every status; only the three alternatives below add fields, so a page
    // must read "state" before it looks for them.
    json["state"] = std::string(status_kind(status));
    if (const auto* receiving = std::get_if<UiStatus::Receiving>(&status.value)) {
        json["device"] = json_text(receiving->device);
        json["file"] = json_text(receiving->file);
        json["percent"] = receiving->percent;
    } else if (const auto* warning = std::get_if<UiStatus::Warning>(&status.value)) {
        json["text"] = json_text(warning->text);
    } else if (const auto* error = std::get_if<UiStatus::Error>(&status.value)) {
        json["message"] = json_text(error->message);
    }
    return json;
}

Json to_json(const LastRun& run) {
    Json json = Json::object();
    json["device"] = json_text(run.device);
    json["count"] = run.count;
    json["path"] = json_text(run.path);
    json["finished_at_ms"] = run.finished_at_ms;
    return json;
}

// Dereferencing picks the LastRun overload above, so the object has the same form with or without
// the optional around it.
Json to_json(const std::optional<LastRun>& run) { return run ? to_json(*run) : Json(nullptr); }

Json to_json(const PairingInfo& info) {
    Json json = Json::object();
    json["svg"] = json_text(info.svg);
    json["pair_url"] = json_text(info.pair_url);
    json["payload_json"] = json_text(info.payload_json);
    json["server_name"] = json_text(info.server_name);
    json["port"] = info.port;
    Json hints = Json::array();
    for (const auto& hint : info.hints) hints.push_back(json_text(hint));
    json["hints"] = std::move(hints);
    json["fingerprint"] = json_text(info.fingerprint);
    return json;
}

Json to_json(const WizardDefaults& defaults) {
    Json json = Json::object();
    json["target_dir"] = json_text(defaults.target_dir);
    json["server_name"] = json_text(defaults.server_name);
    json["configured"] = defaults.configured;
    // The key is present even without a copy, with null as its value, so a page can test it
    // without checking whether it exists.
    json["unreadable_copy"] = defaults.unreadable_copy ? Json(json_text(*defaults.unreadable_copy)) : Json(nullptr);
    return json;
}

Json to_json(const std::optional<ConfigView>& view) {
    if (!view) return Json(nullptr);
    Json json = Json::object();
    json["target_dir"] = json_text(view->target_dir);
    json["server_name"] = json_text(view->server_name);
    json["day_folders"] = view->day_folders;
    json["announced_name"] = view->announced_name ? Json(json_text(*view->announced_name)) : Json(nullptr);
    return json;
}

Json to_json(const std::vector<PairedDevice>& devices) {
    Json list = Json::array();
    for (const auto& device : devices) {
        Json json = Json::object();
        json["fingerprint"] = json_text(device.fingerprint);
        json["display_name"] = json_text(device.display_name);
        json["folder_name"] = json_text(device.folder_name);
        json["paired_at"] = json_text(device.paired_at);
        list.push_back(std::move(json));
    }
    return list;
}

Json to_json(const ResortReport& report) {
    Json json = Json::object();
    json["moved"] = report.moved;
    json["unchanged"] = report.unchanged;
    json["missing"] = report.missing;
    json["errors"] = report.errors;
    return json;
}

// With no default case, the compiler can warn when a new enumerator is not handled; until it is,
// such a value leaves the switch and is answered as "unknown".
Json to_json(FirewallState state) {
    switch (state) {
        case FirewallState::NotNeeded:
            return "not_needed";
        case FirewallState::Allowed:
            return "allowed";
        case FirewallState::Blocked:
            return "blocked";
        case FirewallState::Unknown:
            break;
    }
    return "unknown";
}

Json to_json(const ServerEvent& event) {
    // The service builds the same form for its own logs; names from phones
    // and paths may hold invalid UTF-8, which the text form replaces.
    return Json::parse(to_json_text(event));
}

// The -1 means no line breaks or indentation, and false leaves non-ASCII characters as UTF-8
// instead of escaping them. The replace handler covers strings that did not pass through
// json_text; the default handler would throw on invalid UTF-8.
std::string compact(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace lumidock::shell
