#pragma once

// The three windows on the one page, told apart by label. The openers and
// the event handlers run on the main thread; a caller elsewhere posts them
// there (Application::post_to_main).

#include <string_view>

#include "lumidock/framework/application.h"

namespace lumidock::shell {

class App;

inline constexpr std::string_view kWizardLabel = "wizard";
inline constexpr std::string_view kPairLabel = "pair";
inline constexpr std::string_view kSettingsLabel = "settings";

// The options a window of `label` is created with (title in the chosen
// language).
framework::WindowOptions window_options(std::string_view label);

// Shows and focuses an open wizard, else creates it; the creation error goes
// to the caller.
framework::Status open_wizard_window(App& app);
// The wizard instead when no backend runs; failures are logged.
void open_pair_window(App& app);
void open_settings_window(App& app);

void on_wizard_window_event(App& app, framework::WindowEvent event);
void on_pair_window_event(App& app, framework::WindowEvent event);

}  // namespace lumidock::shell
