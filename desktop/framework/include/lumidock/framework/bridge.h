#pragma once

// The command bridge's wire form between the injected script and the
// backend: the request {cmd, args, token} and the answer envelope.

#include <expected>
#include <string>

#include "lumidock/framework/application.h"

namespace lumidock::framework {

struct BridgeRequest {
    std::string command;
    Json args;  // always an object
    std::string token;
    std::string call_id;  // the script's name for this one request
};

// Parses the text the injected script posts; the error text when it is not a
// request.
std::expected<BridgeRequest, std::string> parse_bridge_request(std::string_view text);

// {"ok":true,"value":…} or {"ok":false,"error":"text"}, as ASCII-only JSON
// (invalid UTF-8 replaced), so the text survives every hop to the page.
std::string reply_envelope(const CommandResult& result);

// JSON text of `value` that any script engine reads back unchanged.
std::string safe_json_text(const Json& value);

}  // namespace lumidock::framework
