#pragma once

// The product's identity as the shell shows and logs it; equal to the
// application configuration's values. The version is the build's one
// (the project version in the top CMakeLists.txt).
namespace lumidock::shell {

inline constexpr const char* kProductName = "Lumidock";
inline constexpr const char* kVersion = LUMIDOCK_VERSION;
inline constexpr const char* kIdentifier = "app.lumidock";

}  // namespace lumidock::shell
