#pragma once

// The one dispatcher of the pages' commands: a table of names, argument keys
// with their JSON types, where the body runs, and the body. The arguments
// are checked before any body runs; an unknown name is declined.

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lumidock/framework/application.h"

namespace lumidock::shell {

class App;

enum class ArgType { String, Boolean };

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

// The arguments of one call, in the order of the command's keys.
using ArgValue = std::variant<std::string, bool>;
using Args = std::vector<ArgValue>;

using SyncBody = std::function<framework::CommandResult(App&, const Args&)>;
// A task body owns its arguments: it runs after the dispatcher has returned.
using TaskBody = std::function<boost::asio::awaitable<framework::CommandResult>(App&, Args)>;

struct CommandSpec {
    std::string_view name;
    std::vector<ArgSpec> args;
    // Sync bodies run on the calling (main) thread before the dispatcher
    // returns; task bodies run on the async runtime and answer when they end.
    std::variant<SyncBody, TaskBody> body;
};

// The commands' arguments from the page's argument object, or the text that
// rejects the call, naming the command and the key.
std::expected<Args, std::string> take_arguments(const CommandSpec& command, const framework::Json& args);

// Routes a call through `table` by its exact name; false declines an unknown
// name (the bridge answers it, `reply` is not called).
bool dispatch(std::span<const CommandSpec> table, App& app, framework::Invocation& invocation);

}  // namespace lumidock::shell
