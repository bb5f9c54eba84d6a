#pragma once

// The values the shell hands to its pages, as answers of commands and as
// event payloads, and their exact JSON forms: compact, keys in a fixed order,
// a tagged value with its tag first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/firewall.h"
#include "lib/runs.h"
#include "lib/status.h"
#include "lumidock/framework/application.h"
#include "store/devices.h"
#include "store/resort.h"

namespace lumidock::shell {

using framework::Json;

struct PairingInfo {
    std::string svg;
    std::string pair_url;
    std::string payload_json;
    std::string server_name;
    std::uint16_t port = 0;
    std::vector<std::string> hints;
    std::string fingerprint;
};

struct WizardDefaults {
    std::string target_dir;
    std::string server_name;
    bool configured = false;
    // Where an unreadable configuration was kept, for the wizard to say.
    std::optional<std::string> unreadable_copy;
};

struct ConfigView {
    std::string target_dir;
    std::string server_name;
    bool day_folders = false;
    // The name phones see; none when the service is not announced.
    std::optional<std::string> announced_name;
};

// Text that may hold bytes that are not UTF-8 (file names, paths): invalid
// sequences become U+FFFD, so that no answer or payload ever fails to serialise.
std::string json_text(std::string_view text);
std::string path_text(const std::filesystem::path& path);

Json to_json(const UiStatus& status);
Json to_json(const LastRun& run);
Json to_json(const std::optional<LastRun>& run);  // null when none
Json to_json(const PairingInfo& info);
Json to_json(const WizardDefaults& defaults);
Json to_json(const std::optional<ConfigView>& view);  // null when none
Json to_json(const std::vector<PairedDevice>& devices);
Json to_json(const ResortReport& report);
// A bare string: "not_needed", "allowed", "blocked" or "unknown".
Json to_json(FirewallState state);
// The "server-event" payload.
Json to_json(const ServerEvent& event);

// The compact text of a value as the page receives it.
std::string compact(const Json& json);

}  // namespace lumidock::shell
