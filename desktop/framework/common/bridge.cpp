#include "lumidock/framework/bridge.h"

namespace lumidock::framework {

std::string unknown_command_text(const std::string& command) { return "unknown command " + command; }

std::expected<BridgeRequest, std::string> parse_bridge_request(std::string_view text) {
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::unexpected(std::string("malformed command request"));
    auto cmd = parsed.find("cmd");
    if (cmd == parsed.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
        return std::unexpected(std::string("malformed command request"));
    }
    BridgeRequest request;
    request.command = cmd->get<std::string>();
    auto args = parsed.find("args");
    if (args == parsed.end() || args->is_null()) {
        request.args = Json::object();
    } else if (args->is_object()) {
        request.args = *args;
    } else {
        return std::unexpected("the arguments of " + request.command + " are not an object");
    }
    if (auto token = parsed.find("token"); token != parsed.end() && token->is_string()) request.token = *token;
    if (auto id = parsed.find("id"); id != parsed.end() && id->is_string()) request.call_id = *id;
    return request;
}

std::string safe_json_text(const Json& value) {
    // ASCII-only output escapes U+2028/U+2029 and every other non-ASCII
    // character, so the text is also a valid script literal.
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string reply_envelope(const CommandResult& result) {
    if (result) return safe_json_text(Json{{"ok", true}, {"value", *result}});
    return safe_json_text(Json{{"ok", false}, {"error", result.error()}});
}

}  // namespace lumidock::framework
