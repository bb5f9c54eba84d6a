#pragma once

// Single-use pairing tokens and the pairing offer that the desktop shows as
// a QR code. The token, the payload JSON and the pairing URL are secrets of
// the moment: whoever holds them may pair a phone, so none of them is ever
// written to a log.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "platform/system_info.h"

namespace lumidock {

inline constexpr std::chrono::seconds kPairingTokenLifetime{600};
inline constexpr std::uint32_t kPairingProtocolVersion = 1;

// The web page that a scanned pairing code opens (outside this program); the
// payload travels in the fragment, which browsers never send to the server.
inline constexpr std::string_view kDefaultPairPageUrl = "https://pair.lumidock.app/pair";

struct PendingToken {
    std::string token;
    std::chrono::steady_clock::time_point created;
};

// At most one token is pending after any offer. The clock and the random
// source are injected; both default to the system's.
struct PairingState {
    explicit PairingState(const platform::Clock& clock_source = platform::system_clock(),
                          platform::RandomSource& random_source = platform::system_random())
        : clock(&clock_source), random(&random_source) {}

    std::vector<PendingToken> tokens;
    std::chrono::steady_clock::duration ttl = kPairingTokenLifetime;
    const platform::Clock* clock;
    platform::RandomSource* random;
};

// 16 random bytes as unpadded base64url (22 characters).
std::string random_token(platform::RandomSource& random = platform::system_random());

// Drops every pending token and makes a new one, the only valid one.
std::string new_pairing_token(PairingState& state);
// Keeps only tokens younger than the lifetime.
void prune_expired_tokens(PairingState& state);
// Prunes, then takes out the token equal to `token` byte for byte; a token is
// good for one pairing only.
bool consume_pairing_token(PairingState& state, std::string_view token);

// What the QR code carries.
struct PairingPayload {
    std::uint32_t v = kPairingProtocolVersion;
    std::string name;  // server name
    std::string fp;    // server certificate fingerprint
    std::string token;
    std::vector<std::string> hints;  // "a.b.c.d:port", sorted

    friend bool operator==(const PairingPayload&, const PairingPayload&) = default;
};

// The source of the machine's IPv4 interface addresses; replaceable for tests.
using InterfaceAddressSource = std::function<std::vector<platform::Ipv4InterfaceAddress>()>;
InterfaceAddressSource system_interface_addresses();

// "a.b.c.d:port" for an address outside 127.0.0.0/8 and 169.254.0.0/16.
std::optional<std::string> lan_hint(const std::array<std::uint8_t, 4>& address, std::uint16_t port);
// The LAN hints of every interface, in ascending byte order of the text,
// each once.
std::vector<std::string> pairing_hints(std::uint16_t port,
                                       const InterfaceAddressSource& addresses = system_interface_addresses());

PairingPayload build_pairing_payload(std::string_view server_name, std::string_view fingerprint, std::string_view token,
                                     std::uint16_t port,
                                     const InterfaceAddressSource& addresses = system_interface_addresses());

// A fresh token, the only valid one from now on, in a payload with the
// server name, the certificate fingerprint and the LAN hints for `port` (the
// port the server is actually bound to). The pairing lock is held only while
// the token is made.
PairingPayload new_pairing_offer(Guarded<PairingState>& pairing, std::string_view server_name,
                                 std::string_view fingerprint, std::uint16_t port,
                                 const InterfaceAddressSource& addresses = system_interface_addresses());
// Withdraws every pending token.
void stop_pairing(Guarded<PairingState>& pairing);

// Compact JSON with the keys "v", "name", "fp", "token", "hints" in this order.
std::string pairing_payload_json(const PairingPayload& payload);

// The pair page's address, "#", and the payload JSON as unpadded base64url.
std::string build_pair_url(const PairingPayload& payload, std::string_view pair_page_url = kDefaultPairPageUrl);

// The pairing URL as a QR code (error correction level M, quiet zone of four
// modules, at least 320 pixels wide) in a standalone SVG document; the
// encoder's message when the URL does not fit any QR version.
std::expected<std::string, std::string> render_qr_svg(const PairingPayload& payload,
                                                      std::string_view pair_page_url = kDefaultPairPageUrl);

// How a QR code drawn as text is coloured.
enum class TerminalColours {
    // No escape codes: the characters' ink is the dark modules, which reads
    // right wherever text is dark on light.
    None,
    // The same characters, pinned to black ink on a white ground with ANSI
    // codes on every line, so that a dark terminal shows the code the right
    // way round too.
    BlackOnWhite,
};

// The same QR code as the SVG, as lines of text for a terminal: every
// character holds two rows of modules ("▀" upper half, "▄" lower half, "█"
// both, a space neither; the ink is dark), with the quiet
// zone of four modules on every side drawn as light. Every line ends with
// "\n".
std::expected<std::string, std::string> render_qr_text(const PairingPayload& payload, TerminalColours colours,
                                                       std::string_view pair_page_url = kDefaultPairPageUrl);

}  // namespace lumidock
