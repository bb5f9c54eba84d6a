#pragma once

// Serving the embedded page table: what a window receives for a path.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumidock/framework/context.h"

namespace lumidock::framework {

struct ServedPage {
    std::string mime;
    std::vector<std::uint8_t> body;
    std::string content_security_policy;
};

// The policy sent with a page document: the configured policy with the script
// hashes of the page files, then the page's own inline-script hashes,
// appended to "script-src" after its configured sources.
std::string page_policy(const std::string& configured, const PageAssets& pages, std::string_view page_path);

// The policy sent with every answer of the page scheme for `path`, the
// "not found" answer included: any of them may end up as a document in a
// frame, and a document without a policy could reach the network.
std::string served_policy(const AppContext& context, std::string_view path);

// Looks `path` up ("/index.html"; the query and fragment already removed),
// brotli-decodes it and adds its policy. Nullopt for an unknown path; an
// error when the stored bytes do not decode.
std::expected<std::optional<ServedPage>, std::string> serve_page(const AppContext& context, std::string_view path);

// Whether a frame of a window showing `page_address` may navigate to
// `target`: only to that page itself (a fragment of it included). Nothing
// else is a document the interface was meant for, not even about:blank or
// another file of the page table.
bool admits_navigation(std::string_view target, std::string_view page_address);

// The stored bytes of a file, decoded.
std::expected<std::vector<std::uint8_t>, std::string> brotli_decode(std::span<const std::uint8_t> stored);

}  // namespace lumidock::framework
