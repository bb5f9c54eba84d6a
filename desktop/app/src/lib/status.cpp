#include "lib/status.h"

#include <charconv>
#include <cmath>

#include "lib/app.h"
#include "lib/json_forms.h"
#include "lib/texts.h"
#include "lib/tray.h"
#include "store/storage.h"

namespace lumidock::shell {

std::string_view status_kind(const UiStatus& status) {
    struct Kind {
        std::string_view operator()(const UiStatus::Starting&) const { return "starting"; }
        std::string_view operator()(const UiStatus::Unpaired&) const { return "unpaired"; }
        std::string_view operator()(const UiStatus::Ready&) const { return "ready"; }
        std::string_view operator()(const UiStatus::Receiving&) const { return "receiving"; }
        std::string_view operator()(const UiStatus::Warning&) const { return "warning"; }
        std::string_view operator()(const UiStatus::Error&) const { return "error"; }
    };
    return std::visit(Kind{}, status.value);
}

std::string target_unavailable_text(const std::error_code& cause) {
    std::string reason;
    switch (target_problem(cause)) {
        case TargetProblem::Unknown: reason = lookup_text("target.unknown"); break;
        case TargetProblem::NoPermission: reason = lookup_text("target.no_permission"); break;
        case TargetProblem::ReadOnly: reason = lookup_text("target.read_only"); break;
        case TargetProblem::Full: reason = lookup_text("target.full"); break;
        case TargetProblem::FileInTheWay: reason = lookup_text("target.file_in_the_way"); break;
        case TargetProblem::Missing: reason = lookup_text("target.missing"); break;
        case TargetProblem::DriveError: reason = lookup_text("target.drive_error"); break;
        // The system's own words, in the system's language.
        case TargetProblem::Other: reason = cause.message(); break;
    }
    return format_text("status.target_unavailable", {{"reason", reason}});
}

std::optional<UiStatus> status_from_service(const std::optional<ServerStatus>& service,
                                            const std::optional<std::string>& start_failure) {
    if (!service && start_failure)
        return UiStatus{UiStatus::Error{format_text("error.server_start", {{"error", *start_failure}})}};
    if (!service) return UiStatus{UiStatus::Starting{}};
    struct Decide {
        std::optional<UiStatus> operator()(const ServerStatus::Starting&) const { return UiStatus{UiStatus::Starting{}}; }
        std::optional<UiStatus> operator()(const ServerStatus::Error& e) const {
            if (e.target_cause) return UiStatus{UiStatus::Error{target_unavailable_text(*e.target_cause)}};
            return UiStatus{UiStatus::Error{e.message}};
        }
        std::optional<UiStatus> operator()(const ServerStatus::Receiving& r) const {
            return UiStatus{UiStatus::Receiving{r.device, r.file, r.percent}};
        }
        std::optional<UiStatus> operator()(const ServerStatus::Ready&) const { return std::nullopt; }
    };
    return std::visit(Decide{}, service->value);
}

UiStatus derive_idle_status(const IdleFacts& facts) {
    if (facts.held_progress) {
        const auto& held = *facts.held_progress;
        return UiStatus{UiStatus::Receiving{held.device, held.file, held.percent}};
    }
    if (facts.firewall_blocked) return UiStatus{UiStatus::Warning{lookup_text("status.warning_firewall")}};
    // No answer (the backend went meanwhile) passes on to the next rule.
    if (facts.paired) {
        if (const std::optional<bool> paired = facts.paired(); paired && !*paired) return UiStatus{UiStatus::Unpaired{}};
    }
    if (facts.last_failed == 1) return UiStatus{UiStatus::Warning{format_text("status.warning_failed_one", {{"count", "1"}})}};
    if (facts.last_failed >= 2) {
        const std::string count = std::to_string(facts.last_failed);
        return UiStatus{UiStatus::Warning{format_text("status.warning_failed", {{"count", count}})}};
    }
    if (facts.available_bytes) {
        if (const std::optional<std::uint64_t> available = facts.available_bytes(); available && *available < kLowDiskBytes) {
            const std::string gb = format_gib(*available);
            return UiStatus{UiStatus::Warning{format_text("status.warning_disk", {{"gb", gb}})}};
        }
    }
    return UiStatus{UiStatus::Ready{}};
}

std::string format_gib(std::uint64_t bytes) {
    const double gib = static_cast<double>(bytes) / 1073741824.0;
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, gib, std::chars_format::fixed, 1);
    if (error != std::errc()) return "0.0";
    return std::string(buffer, end);
}

std::string status_text(const UiStatus& status) {
    struct Text {
        std::string operator()(const UiStatus::Starting&) const { return lookup_text("status.starting"); }
        std::string operator()(const UiStatus::Unpaired&) const { return lookup_text("status.unpaired"); }
        std::string operator()(const UiStatus::Ready&) const { return lookup_text("status.ready"); }
        std::string operator()(const UiStatus::Receiving& r) const {
            const std::string percent = std::to_string(r.percent);
            return format_text("status.receiving", {{"device", r.device}, {"percent", percent}});
        }
        std::string operator()(const UiStatus::Warning& w) const { return w.text; }
        std::string operator()(const UiStatus::Error& e) const { return format_text("status.error", {{"message", e.message}}); }
    };
    return std::visit(Text{}, status.value);
}

IoResult<VolumeStats> volume_free_space(const std::filesystem::path& path) { return platform::volume_stats(path); }

namespace {

std::optional<std::filesystem::path> running_target_dir(App& app) {
    return app.backend.with([](const std::optional<Backend>& backend) -> std::optional<std::filesystem::path> {
        if (!backend) return std::nullopt;
        return backend->core->storage.target_dir;
    });
}

// Bytes free for the user on the running backend's target volume.
std::optional<std::uint64_t> target_available_bytes(App& app) {
    const auto target = running_target_dir(app);
    if (!target) return std::nullopt;
    auto stats = volume_free_space(*target);
    if (!stats) return std::nullopt;
    return stats->available;
}

}  // namespace

void refresh_status(App& app) {
    const auto service = app.backend.with([](const std::optional<Backend>& backend) -> std::optional<ServerStatus> {
        if (!backend) return std::nullopt;
        return backend->core->hub.status_snapshot();
    });

    UiStatus status;
    if (auto decided = status_from_service(service, service ? std::nullopt : app.start_failure.get())) {
        status = std::move(*decided);
        if (const auto* receiving = std::get_if<UiStatus::Receiving>(&status.value)) {
            const RunProgress progress{receiving->device, receiving->file, receiving->percent};
            const auto now = std::chrono::steady_clock::now();
            const bool run_started =
                app.run_tracker.with([&](RunTracker& tracker) { return tracker.note_receiving(progress, now); });
            if (run_started) {
                const std::string path = device_target_path(app, receiving->device);
                send_notification(app, lookup_text("notify.receiving_title"),
                                  format_text("notify.receiving_body", {{"device", receiving->device}, {"path", path}}));
            }
        }
    } else {
        const auto now = std::chrono::steady_clock::now();
        IdleFacts facts;
        app.run_tracker.with([&](const RunTracker& tracker) {
            facts.held_progress = tracker.held_progress(now);
            facts.last_failed = tracker.last_failed;
        });
        facts.firewall_blocked = app.firewall_state.get() == FirewallState::Blocked;
        facts.paired = [&app]() -> std::optional<bool> {
            auto paired = has_paired_devices(app);
            if (!paired) return std::nullopt;
            return *paired;
        };
        facts.available_bytes = [&app] { return target_available_bytes(app); };
        status = derive_idle_status(facts);
    }
    show_status(app, status);
}

void show_status(App& app, const UiStatus& status) {
    const bool changed = app.current_status.with([&](UiStatus& current) {
        const bool equal = current == status;
        current = status;
        return !equal;
    });
    if (!changed) return;
    framework::Application& application = app.application();
    application.post_to_main([&app, text = status_text(status)] { apply_tray_status_text(app, text); });
    application.emit("status", to_json(status));
}

std::pair<bool, double> disk_space_warning(App& app) {
    const auto available = target_available_bytes(app);
    if (!available) return {false, 0.0};
    return {*available < kLowDiskBytes, static_cast<double>(*available) / 1073741824.0};
}

bool transfer_in_progress(App& app) {
    return app.backend.with([](const std::optional<Backend>& backend) {
        if (!backend) return false;
        const StatusReceiver receiver = backend->core->hub.subscribe_status();
        return std::holds_alternative<ServerStatus::Receiving>(receiver.current().value);
    });
}

}  // namespace lumidock::shell
