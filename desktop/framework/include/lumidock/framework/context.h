#pragma once

// The application context: the one read-only value from which the framework
// application is built (configuration, package information, page table,
// window permissions). Assembled once per process by the shell's
// build_app_context and handed to build_application.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumidock/framework/application.h"

namespace lumidock::framework {

// One entry of the embedded page table (generated at build time).
struct PageFile {
    std::string_view path;  // "/index.html"
    std::string_view mime;
    std::span<const std::uint8_t> brotli;  // RFC 7932 stream
};

struct PageAssets {
    std::span<const PageFile> files;
    std::vector<std::string> script_hashes;                   // "'sha256-…'" in path order
    std::map<std::string, std::vector<std::string>> page_hashes;  // "/index.html" → []
};

struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// See permissions.h for the table and its checks.
struct PermissionTable;

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string content_security_policy;
    bool global_script_interface = true;
    bool packaging = true;
    std::vector<std::string> icons;
    nlohmann::json facility_settings;  // {"updater": {...}}
};

struct AppContext {
    AppConfig config;
    PackageInfo package;
    PageAssets pages;
    RgbaImage default_window_icon;  // 16 × 16
    std::shared_ptr<const PermissionTable> permissions;
    // Run in every page before its own scripts, in this order
    // (interface_scripts() of interface_scripts.h).
    std::vector<std::string_view> interface_scripts;
};

}  // namespace lumidock::framework
