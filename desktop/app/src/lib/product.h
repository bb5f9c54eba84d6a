#pragma once

// The product's identity as the shell shows and logs it; equal to the
// application configuration's values.
namespace lumidock::shell {

inline constexpr const char* kProductName = "Lumidock";
inline constexpr const char* kVersion = "0.2.23";
inline constexpr const char* kIdentifier = "app.lumidock";

}  // namespace lumidock::shell
