#include "lib/dispatcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lib/app.h"

namespace lumidock::shell {
namespace {

std::string_view type_name(ArgType type) { return type == ArgType::String ? "a string" : "a boolean"; }

// One task command: the body, then the reply. The arguments and the reply
// live in the coroutine's frame (no closure temporaries in a co_await).
boost::asio::awaitable<void> run_task(App& app, const CommandSpec* command, Args args, framework::CommandReply reply) {
    framework::CommandResult result = std::unexpected(std::string());
    try {
        // The body is made outside the co_await: GCC 12 destroys temporaries
        // of a co_await expression (here the moved arguments) twice.
        auto body = std::get<TaskBody>(command->body)(app, std::move(args));
        result = co_await std::move(body);
    } catch (const std::exception& error) {
        result = std::unexpected(std::string(error.what()));
    }
    reply(std::move(result));
}

}  // namespace

std::expected<Args, std::string> take_arguments(const CommandSpec& command, const framework::Json& args) {
    Args values;
    values.reserve(command.args.size());
    for (const ArgSpec& wanted : command.args) {
        const auto found = args.is_object() ? args.find(wanted.key) : args.end();
        if (!args.is_object() || found == args.end()) {
            return std::unexpected("command " + std::string(command.name) + " is missing its argument " +
                                   std::string(wanted.key));
        }
        if (wanted.type == ArgType::String && found->is_string()) {
            values.emplace_back(found->get<std::string>());
        } else if (wanted.type == ArgType::Boolean && found->is_boolean()) {
            values.emplace_back(found->get<bool>());
        } else {
            return std::unexpected("command " + std::string(command.name) + ": argument " + std::string(wanted.key) +
                                   " must be " + std::string(type_name(wanted.type)));
        }
    }
    return values;
}

bool dispatch(std::span<const CommandSpec> table, App& app, framework::Invocation& invocation) {
    const CommandSpec* command = nullptr;
    for (const CommandSpec& candidate : table) {
        if (candidate.name == invocation.command) {
            command = &candidate;
            break;
        }
    }
    if (command == nullptr) return false;

    auto args = take_arguments(*command, invocation.args);
    if (!args) {
        invocation.reply(std::unexpected(std::move(args.error())));
        return true;
    }
    if (const auto* sync = std::get_if<SyncBody>(&command->body)) {
        invocation.reply((*sync)(app, *args));
        return true;
    }
    // The table outlives every task: it is static, or the test's own.
    app.spawn(run_task(app, command, std::move(*args), std::move(invocation.reply)));
    return true;
}

}  // namespace lumidock::shell
