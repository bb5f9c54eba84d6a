#pragma once

// The dispatcher of the pages' commands.

#include "lumidock/framework/application.h"

namespace lumidock::shell {

class App;

// Routes one call by its command name; false declines an unknown name.
bool invoke_handler(App& app, framework::Invocation& invocation);

}  // namespace lumidock::shell
