#pragma once

// The status the shell shows (tray, pages): its rules, kept as a plain
// function of what the shell knows, and its publication.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "base/io_error.h"
#include "lib/runs.h"
#include "platform/files.h"
// The core's status.h (ServerStatus); a plain "status.h" here names this file.
#include "service/core_state.h"

namespace lumidock::shell {

class App;

struct UiStatus {
    struct Starting {
        friend bool operator==(const Starting&, const Starting&) = default;
    };
    struct Unpaired {
        friend bool operator==(const Unpaired&, const Unpaired&) = default;
    };
    struct Ready {
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    struct Receiving {
        std::string device;  // the device's folder name, as the service reports it
        std::string file;
        std::uint8_t percent = 0;
        friend bool operator==(const Receiving&, const Receiving&) = default;
    };
    struct Warning {
        std::string text;  // in the user's language
        friend bool operator==(const Warning&, const Warning&) = default;
    };
    struct Error {
        std::string message;
        friend bool operator==(const Error&, const Error&) = default;
    };

    std::variant<Starting, Unpaired, Ready, Receiving, Warning, Error> value;

    friend bool operator==(const UiStatus&, const UiStatus&) = default;
};

// "starting", "unpaired", "ready", "receiving", "warning" or "error".
std::string_view status_kind(const UiStatus& status);

// Below this many bytes free on the target's volume the status warns.
inline constexpr std::uint64_t kLowDiskBytes = 5ull << 30;

// What the rules for an idle service look at. The two queries are asked only
// when the rules before them did not decide (the disk query costs a system
// call on every refresh otherwise).
struct IdleFacts {
    // From the run tracker: the transfer still held, and the failures of
    // the last run.
    std::optional<RunProgress> held_progress;
    std::uint32_t last_failed = 0;
    bool firewall_blocked = false;
    // Whether a phone is paired; none when no backend runs (the rule is then
    // passed over).
    std::function<std::optional<bool>()> paired;
    // Bytes free for the user on the target's volume; none when unknown.
    std::function<std::optional<std::uint64_t>()> available_bytes;
};

// "Files cannot be stored in the target folder now: {reason}" with the
// reason of the system's error in plain words.
std::string target_unavailable_text(const std::error_code& cause);

// The status of a service that is not receiving: the held "receiving", the
// firewall, no phone, failed files, low disk, ready, in this order.
UiStatus derive_idle_status(const IdleFacts& facts);

// The status for the service's own status, when that decides alone
// (starting, error, receiving); none for Ready, where derive_idle_status
// decides. No backend counts as Starting, or, when the last start failed
// (`start_failure`, its error's text), as the error "error.server_start"
// until the next start: a folder that another program holds does not
// free itself. An error that the target folder takes no files is said in the
// user's language (target_unavailable_text).
std::optional<UiStatus> status_from_service(const std::optional<ServerStatus>& service,
                                            const std::optional<std::string>& start_failure = std::nullopt);

// Bytes as GiB with one digit after a point, whatever the process locale
// ("4.2"; GTK sets the locale, and "%.1f" would write "4,2" in German).
std::string format_gib(std::uint64_t bytes);

// The tray's text of a status, in the user's language.
std::string status_text(const UiStatus& status);

using platform::VolumeStats;

// The volume that holds `path` (which must exist).
IoResult<VolumeStats> volume_free_space(const std::filesystem::path& path);

// Derives the status from the service, the run, the firewall, the paired
// devices and the free space, and shows it. Any thread; never fails.
void refresh_status(App& app);

// Stores `status` and, when it differs from the stored one, shows it in the
// tray and sends it to the pages.
void show_status(App& app, const UiStatus& status);

// Low (under 5 GiB free on the target's volume) and the free GiB; not low
// when no backend runs or the volume cannot be asked.
std::pair<bool, double> disk_space_warning(App& app);

// The service itself reports a transfer (the update flow waits then); the
// 5-second hold of the shown status does not count.
bool transfer_in_progress(App& app);

}  // namespace lumidock::shell
