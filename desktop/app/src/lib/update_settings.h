#pragma once

// The updater settings of the application configuration: the feed address
// and the minisign public key that every released package must be signed
// with (its secret half is kept outside the repository and signs releases).
namespace lumidock::shell {

inline constexpr const char* kUpdateFeedAddress =
    "https://git.lumidock.app/api/packages/lumidock/generic/lumidock/latest/latest.json";

// Base64 of the public-key file (key id 6CEF161B921A409B).
inline constexpr const char* kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNkNFRjE2MUI5MjFBNDA5QgpSV1NiUUJxU0d4YnZiRWFlMnd4WFNLUWlP"
    "ZElQR01FQm1CMnBuUlp1cXdkS1lPVlZzZTFYU0p6eAo=";

}  // namespace lumidock::shell
