#pragma once

// Which framework operations ("plugin:<area>|<operation>") a page may call.
// The application declares permissions by name; they are resolved against
// the framework's permission manifests into a table of grants, and the
// command bridge checks every framework call against that table.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumidock/framework/application.h"

namespace lumidock::framework {

struct Grant {
    std::vector<std::string> windows;   // window-label glob patterns
    std::vector<std::string> webviews;  // webview-label glob patterns
    std::optional<std::string> remote;  // none: the application's own pages only
    std::optional<std::uint64_t> scope;
};

struct PermissionScope {
    std::vector<Json> allow;
    std::vector<Json> deny;
};

struct PermissionTable {
    std::map<std::string, std::vector<Grant>> allowed;  // operation key → grants
    std::map<std::string, std::vector<Grant>> denied;
    std::map<std::uint64_t, PermissionScope> command_scopes;
    std::map<std::string, PermissionScope> global_scopes;  // facility → scope
    bool app_commands_in_table = false;
    // The manifests the table was resolved from, by name ("core:window").
    std::map<std::string, Json> manifests;
};

// The framework's and its facilities' permission manifests: for each manifest
// its named permissions ("allow-…", "deny-…") with the operations they allow
// or deny (and a scope where one is carried), and its sets ("default").
std::map<std::string, Json> permission_manifests();

// What an application declares: permission identifiers such as
// "core:default", "core:window:allow-close", "dialog:allow-open" or
// "opener:default", granted to the windows matching `windows`.
struct PermissionDeclaration {
    std::vector<std::string> permissions;
    std::vector<std::string> windows;
};

// Resolves the declaration against the manifests. Fails on an unknown
// manifest, permission or set and on a window pattern that does not compile.
std::expected<PermissionTable, std::string> resolve_permissions(const std::map<std::string, Json>& manifests,
                                                                const PermissionDeclaration& declaration);

// The page that calls: the label of its window, and whether it is one of the
// application's own pages (served by the application's scheme, main frame).
struct CallSite {
    std::string window_label;
    bool local = true;
    std::string url;  // the page's address, for remote grants
};

// The operation key of a framework call ("plugin:window|close"), or nullopt
// when `command` is a command of the application.
bool is_framework_operation(std::string_view command);

// Allowed, or the refusal text, which names the operation.
Status check_operation(const PermissionTable& table, const std::string& key, const CallSite& site);

// The opener's scope: whether `url` matches one of its allowed "url"
// patterns and none of its denied ones.
bool opener_url_allowed(const PermissionTable& table, const std::string& url);

// Glob matching as the grants use it: '*' any run, '?' one character,
// '[…]' a class. A pattern with an unclosed class does not compile.
bool glob_valid(std::string_view pattern);
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace lumidock::framework
