#pragma once

// The application context the framework is built with: configuration,
// package information, page table, default window icon and the windows'
// permissions. Assembled once at start-up (on a thread with an 8 MiB stack)
// and read-only afterwards.

#include <expected>
#include <string>

#include "lumidock/framework/context.h"

namespace lumidock::shell {

// The page files of desktop/src, generated at build time.
framework::PageAssets embedded_page_assets();

// The policy text sent with the page document before the script hashes are
// appended to "script-src".
std::string content_security_policy();

// Fails only when the version text is not a semantic version or a window
// pattern does not compile; the start-up then ends with exit code 101.
std::expected<framework::AppContext, std::string> build_app_context(framework::PageAssets pages);

// Reads "MAJOR.MINOR.PATCH[-pre][+build]".
std::expected<framework::SemanticVersion, std::string> parse_semantic_version(const std::string& text);

}  // namespace lumidock::shell
