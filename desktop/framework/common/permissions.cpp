#include "lumidock/framework/permissions.h"

#include <fnmatch.h>

#include <algorithm>
#include <set>

namespace lumidock::framework {

namespace {

struct ManifestSource {
    const char* name;
    const char* area;  // the area of its operation keys; none for a manifest of sets only
    std::vector<const char*> operations;
    std::vector<const char*> default_operations;
};

// The framework's operations per area, and those its default sets allow.
// Permission names follow the operation: "allow-set-title" allows set_title.
const std::vector<ManifestSource>& manifest_sources() {
    // The menu area's default set allows every one of its operations.
    static const std::vector<const char*> menu_operations = {
        "append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text",
    };
    static const std::vector<ManifestSource> sources = {
        {"core:app",
         "app",
         {"app_hide", "app_show", "bundle_type", "default_window_icon", "framework_version", "identifier", "name",
          "register_listener", "remove_listener", "set_app_theme", "supports_multiple_windows", "version"},
         {"bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener",
          "supports_multiple_windows", "version"}},
        {"core:event", "event", {"emit", "emit_to", "listen", "unlisten"}, {"emit", "emit_to", "listen", "unlisten"}},
        {"core:image",
         "image",
         {"from_bytes", "from_path", "new", "rgba", "size"},
         {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"core:menu", "menu", menu_operations, menu_operations},
        {"core:path",
         "path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"core:resources", "resources", {"close"}, {"close"}},
        {"core:tray",
         "tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"core:webview",
         "webview",
         {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
          "internal_toggle_devtools", "reparent", "set_webview_focus", "set_webview_position", "set_webview_size",
          "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show", "webview_size"},
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"core:window",
         "window",
         {"activity_name",
          "available_monitors",
          "center",
          "close",
          "create",
          "current_monitor",
          "cursor_position",
          "destroy",
          "get_all_windows",
          "hide",
          "inner_position",
          "inner_size",
          "internal_toggle_maximize",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "maximize",
          "minimize",
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "request_user_attention",
          "scale_factor",
          "scene_identifier",
          "set_always_on_top",
          "set_decorations",
          "set_focus",
          "set_fullscreen",
          "set_icon",
          "set_position",
          "set_resizable",
          "set_size",
          "set_title",
          "show",
          "start_dragging",
          "start_resize_dragging",
          "theme",
          "title",
          "toggle_maximize",
          "unmaximize",
          "unminimize"},
         {"activity_name",     "available_monitors", "current_monitor", "cursor_position",
          "get_all_windows",   "inner_position",     "inner_size",      "internal_toggle_maximize",
          "is_always_on_top",  "is_closable",        "is_decorated",    "is_enabled",
          "is_focused",        "is_fullscreen",      "is_maximizable",  "is_maximized",
          "is_minimizable",    "is_minimized",       "is_resizable",    "is_visible",
          "monitor_from_point", "outer_position",    "outer_size",      "primary_monitor",
          "scale_factor",      "scene_identifier",   "theme",           "title"}},
        {"dialog", "dialog", {"message", "open", "save"}, {"message", "open", "save"}},
        {"opener", "opener", {"open_path", "open_url", "reveal_item_in_dir"}, {"open_url", "reveal_item_in_dir"}},
        {"autostart", "autostart", {"disable", "enable", "is_enabled"}, {"disable", "enable", "is_enabled"}},
        {"notification",
         "notification",
         {"is_permission_granted", "notify", "request_permission"},
         {"is_permission_granted", "notify", "request_permission"}},
        {"updater",
         "updater",
         {"check", "download", "download_and_install", "install"},
         {"check", "download", "download_and_install", "install"}},
    };
    return sources;
}

std::string kebab(std::string_view operation) {
    std::string out(operation);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

std::string operation_key(std::string_view area, std::string_view operation) {
    return "plugin:" + std::string(area) + "|" + std::string(operation);
}

Json url_scope(std::initializer_list<const char*> patterns) {
    Json allow = Json::array();
    for (auto* pattern : patterns) allow.push_back(Json{{"url", pattern}});
    return Json{{"allow", allow}, {"deny", Json::array()}};
}

// Splits "core:window:allow-close" into manifest "core:window" and entry
// "allow-close" (the entry never holds a colon); a bare manifest name means
// its default set.
std::pair<std::string, std::string> split_identifier(const std::string& identifier) {
    auto colon = identifier.rfind(':');
    if (colon == std::string::npos) return {identifier, "default"};
    return {identifier.substr(0, colon), identifier.substr(colon + 1)};
}

struct Resolved {
    std::set<std::string> allowed;
    std::set<std::string> denied;
    std::map<std::string, PermissionScope> scopes;
};

std::expected<void, std::string> resolve_into(const std::map<std::string, Json>& manifests, const std::string& identifier,
                                              Resolved& out, int depth) {
    if (depth > 16) return std::unexpected("permission sets nest too deeply at " + identifier);
    auto [manifest_name, entry] = split_identifier(identifier);
    auto manifest = manifests.find(manifest_name);
    if (manifest == manifests.end()) return std::unexpected("unknown permission manifest " + manifest_name);
    const Json& m = manifest->second;
    if (m.contains("sets") && m["sets"].contains(entry)) {
        for (const auto& member : m["sets"][entry]) {
            std::string name = member.get<std::string>();
            // Set members name permissions of the same manifest unless they
            // carry a manifest of their own.
            std::string qualified = name.find(':') == std::string::npos ? manifest_name + ":" + name : name;
            if (auto r = resolve_into(manifests, qualified, out, depth + 1); !r) return r;
        }
        return {};
    }
    if (!m.contains("permissions") || !m["permissions"].contains(entry)) {
        return std::unexpected("unknown permission " + identifier);
    }
    const Json& permission = m["permissions"][entry];
    std::string area = m.value("area", "");
    if (permission.contains("commands")) {
        for (const auto& op : permission["commands"].value("allow", Json::array())) {
            out.allowed.insert(operation_key(area, op.get<std::string>()));
        }
        for (const auto& op : permission["commands"].value("deny", Json::array())) {
            out.denied.insert(operation_key(area, op.get<std::string>()));
        }
    }
    if (permission.contains("scope")) {
        // Global scopes are named after the facility: the manifest's name.
        auto& scope = out.scopes[manifest_name];
        for (const auto& v : permission["scope"].value("allow", Json::array())) scope.allow.push_back(v);
        for (const auto& v : permission["scope"].value("deny", Json::array())) scope.deny.push_back(v);
    }
    return {};
}

bool matches_any(const std::vector<std::string>& patterns, const std::string& text) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob_match(p, text); });
}

bool grant_matches(const Grant& grant, const CallSite& site) {
    if (grant.remote) {
        if (site.local || !glob_match(*grant.remote, site.url)) return false;
    } else if (!site.local) {
        return false;
    }
    // Each window holds one webview of the same label.
    return matches_any(grant.windows, site.window_label) || matches_any(grant.webviews, site.window_label);
}

}  // namespace

std::map<std::string, Json> permission_manifests() {
    std::map<std::string, Json> manifests;
    Json core_sets = Json::array();
    for (const auto& source : manifest_sources()) {
        Json permissions = Json::object();
        for (const char* op : source.operations) {
            permissions["allow-" + kebab(op)] = Json{{"commands", {{"allow", {op}}, {"deny", Json::array()}}}};
            permissions["deny-" + kebab(op)] = Json{{"commands", {{"allow", Json::array()}, {"deny", {op}}}}};
        }
        Json default_set = Json::array();
        for (const char* op : source.default_operations) default_set.push_back("allow-" + kebab(op));
        if (std::string_view(source.name) == "opener") {
            permissions["allow-default-urls"] = Json{{"scope", url_scope({"mailto:*", "tel:*", "http://*", "https://*"})}};
            default_set.push_back("allow-default-urls");
        }
        manifests[source.name] = Json{{"area", source.area}, {"permissions", permissions}, {"sets", {{"default", default_set}}}};
        if (std::string_view(source.name).starts_with("core:")) core_sets.push_back(std::string(source.name) + ":default");
    }
    manifests["core"] = Json{{"permissions", Json::object()}, {"sets", {{"default", core_sets}}}};
    return manifests;
}

std::expected<PermissionTable, std::string> resolve_permissions(const std::map<std::string, Json>& manifests,
                                                                const PermissionDeclaration& declaration) {
    for (const auto& pattern : declaration.windows) {
        if (!glob_valid(pattern)) return std::unexpected("window pattern does not compile: " + pattern);
    }
    Resolved resolved;
    for (const auto& identifier : declaration.permissions) {
        if (auto r = resolve_into(manifests, identifier, resolved, 0); !r) return std::unexpected(r.error());
    }
    PermissionTable table;
    Grant grant{declaration.windows, {}, std::nullopt, std::nullopt};
    for (const auto& key : resolved.allowed) table.allowed[key] = {grant};
    for (const auto& key : resolved.denied) table.denied[key] = {grant};
    table.global_scopes = std::move(resolved.scopes);
    table.manifests = manifests;
    return table;
}

bool is_framework_operation(std::string_view command) { return command.starts_with("plugin:"); }

Status check_operation(const PermissionTable& table, const std::string& key, const CallSite& site) {
    auto refused = [&] { return std::unexpected(key + " not allowed"); };
    if (auto denied = table.denied.find(key); denied != table.denied.end()) {
        for (const auto& grant : denied->second) {
            if (grant_matches(grant, site)) return refused();
        }
    }
    auto allowed = table.allowed.find(key);
    if (allowed == table.allowed.end()) return refused();
    for (const auto& grant : allowed->second) {
        if (grant_matches(grant, site)) return {};
    }
    return refused();
}

bool opener_url_allowed(const PermissionTable& table, const std::string& url) {
    // The handler may take the address apart at a line break or a space (a
    // second address, an option): such an address is refused whole.
    if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
        return false;
    }
    auto scope = table.global_scopes.find("opener");
    if (scope == table.global_scopes.end()) return false;
    auto url_matches = [&](const std::vector<Json>& entries) {
        return std::any_of(entries.begin(), entries.end(), [&](const Json& entry) {
            return entry.is_object() && entry.contains("url") && entry["url"].is_string() &&
                   glob_match(entry["url"].get<std::string>(), url);
        });
    };
    return url_matches(scope->second.allow) && !url_matches(scope->second.deny);
}

bool glob_valid(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            ++i;
        } else if (pattern[i] == '[') {
            // A ']' right after '[' (or '[!') is a member, not the end.
            std::size_t j = i + 1;
            if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
            if (j < pattern.size() && pattern[j] == ']') ++j;
            while (j < pattern.size() && pattern[j] != ']') ++j;
            if (j >= pattern.size()) return false;
            i = j;
        }
    }
    return true;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Labels and addresses never hold NUL; one would cut the C strings short
    // and match too much.
    if (pattern.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos) return false;
    if (!glob_valid(pattern)) return false;
    return fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

}  // namespace lumidock::framework
