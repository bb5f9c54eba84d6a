#include "lib/windows.h"

#include "base/log.h"
#include "lib/app.h"
#include "lib/texts.h"
#include "lib/window_icon.h"

namespace lumidock::shell {

namespace {

struct WindowKind {
    std::string_view label;
    std::string_view title_key;
    int width;
    int height;
};

constexpr WindowKind kWindows[] = {
    {kWizardLabel, "window.wizard", 560, 680},
    {kPairLabel, "window.pair", 560, 720},
    {kSettingsLabel, "window.settings", 560, 720},
};

bool backend_running(App& app) {
    return app.backend.with([](const std::optional<Backend>& backend) { return backend.has_value(); });
}

// Brings an open window to the front; false when none of that label is open.
bool raise_open_window(App& app, std::string_view label, bool unminimize) {
    auto window = app.application().window(std::string(label));
    if (!window) return false;
    (void)window->show();
    if (unminimize) (void)window->unminimize();
    (void)window->set_focus();
    return true;
}

}  // namespace

framework::WindowOptions window_options(std::string_view label) {
    framework::WindowOptions options;
    options.label = std::string(label);
    options.page = "index.html";
    options.resizable = false;
    options.centered = true;
    const auto icon = window_icon_png();
    options.icon_png.assign(icon.begin(), icon.end());
    for (const WindowKind& kind : kWindows) {
        if (kind.label != label) continue;
        options.title = lookup_text(kind.title_key);
        options.inner_width = kind.width;
        options.inner_height = kind.height;
    }
    return options;
}

framework::Status open_wizard_window(App& app) {
    if (raise_open_window(app, kWizardLabel, false)) return {};
    log::info("opening wizard window");
    auto created = app.application().create_window(
        window_options(kWizardLabel), [&app](framework::WindowEvent event) { on_wizard_window_event(app, event); });
    if (!created) return std::unexpected(created.error());
    return {};
}

void open_pair_window(App& app) {
    if (!backend_running(app)) {
        (void)open_wizard_window(app);
        return;
    }
    if (raise_open_window(app, kPairLabel, true)) return;
    log::info("opening pairing window");
    auto created = app.application().create_window(
        window_options(kPairLabel), [&app](framework::WindowEvent event) { on_pair_window_event(app, event); });
    if (!created) log::error("could not open pairing window", {{"error", created.error()}});
}

void open_settings_window(App& app) {
    if (!backend_running(app)) {
        (void)open_wizard_window(app);
        return;
    }
    if (raise_open_window(app, kSettingsLabel, true)) return;
    log::info("opening settings window");
    auto created = app.application().create_window(window_options(kSettingsLabel), [](framework::WindowEvent) {});
    if (!created) log::error("could not open settings window", {{"error", created.error()}});
}

void on_wizard_window_event(App& app, framework::WindowEvent event) {
    if (event != framework::WindowEvent::Destroyed) return;
    if (auto started = start_backend_from_wizard(app); !started)
        log::error("backend start after wizard close failed", {{"error", started.error()}});
    // The wizard's last step shows a pairing code; it must not stay valid.
    (void)stop_pairing_on_close(app);
}

void on_pair_window_event(App& app, framework::WindowEvent event) {
    if (event != framework::WindowEvent::Destroyed) return;
    (void)stop_pairing_on_close(app);
}

}  // namespace lumidock::shell
