#include "service/pairing.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace lumidock {

std::string random_token(platform::RandomSource& random) {
    std::array<std::uint8_t, 16> bytes{};
    random.fill(bytes);
    return base64url_encode(bytes);
}

std::string new_pairing_token(PairingState& state) {
    state.tokens.clear();
    state.tokens.push_back(PendingToken{random_token(*state.random), state.clock->monotonic_now()});
    return state.tokens.back().token;
}

void prune_expired_tokens(PairingState& state) {
    const auto now = state.clock->monotonic_now();
    std::erase_if(state.tokens, [&](const PendingToken& t) { return now - t.created >= state.ttl; });
}

bool consume_pairing_token(PairingState& state, std::string_view token) {
    prune_expired_tokens(state);
    const auto it = std::ranges::find(state.tokens, token, &PendingToken::token);
    if (it == state.tokens.end()) return false;
    state.tokens.erase(it);
    return true;
}

InterfaceAddressSource system_interface_addresses() {
    return [] { return platform::ipv4_interface_addresses(); };
}

std::optional<std::string> lan_hint(const std::array<std::uint8_t, 4>& address, std::uint16_t port) {
    if (address[0] == 127) return std::nullopt;
    if (address[0] == 169 && address[1] == 254) return std::nullopt;
    return std::to_string(address[0]) + '.' + std::to_string(address[1]) + '.' + std::to_string(address[2]) + '.' +
           std::to_string(address[3]) + ':' + std::to_string(port);
}

std::vector<std::string> pairing_hints(std::uint16_t port, const InterfaceAddressSource& addresses) {
    std::vector<std::string> hints;
    for (const auto& interface_address : addresses()) {
        if (auto hint = lan_hint(interface_address.address, port)) hints.push_back(std::move(*hint));
    }
    std::ranges::sort(hints);
    const auto [first, last] = std::ranges::unique(hints);
    hints.erase(first, last);
    return hints;
}

PairingPayload build_pairing_payload(std::string_view server_name, std::string_view fingerprint, std::string_view token,
                                     std::uint16_t port, const InterfaceAddressSource& addresses) {
    return PairingPayload{kPairingProtocolVersion, std::string(server_name), std::string(fingerprint),
                          std::string(token), pairing_hints(port, addresses)};
}

PairingPayload new_pairing_offer(Guarded<PairingState>& pairing, std::string_view server_name,
                                 std::string_view fingerprint, std::uint16_t port,
                                 const InterfaceAddressSource& addresses) {
    const std::string token = pairing.with([](PairingState& state) { return new_pairing_token(state); });
    return build_pairing_payload(server_name, fingerprint, token, port, addresses);
}

void stop_pairing(Guarded<PairingState>& pairing) {
    pairing.with([](PairingState& state) { state.tokens.clear(); });
}

std::string pairing_payload_json(const PairingPayload& payload) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["v"] = payload.v;
    json["name"] = payload.name;
    json["fp"] = payload.fp;
    json["token"] = payload.token;
    json["hints"] = payload.hints;
    // A server name that is not valid UTF-8 cannot be in JSON; its bad
    // sequences are replaced rather than failing the offer.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string build_pair_url(const PairingPayload& payload, std::string_view pair_page_url) {
    std::string url(pair_page_url);
    url += '#';
    url += base64url_encode(std::string_view(pairing_payload_json(payload)));
    return url;
}

}  // namespace lumidock
