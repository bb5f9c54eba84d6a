#include "context/app_context.h"

#include <cctype>
#include <charconv>

#include "lib/product.h"
#include "lib/update_settings.h"
#include "lumidock/framework/interface_scripts.h"
#include "lumidock/framework/permissions.h"

namespace lumidock::shell {

namespace {

using framework::Json;

std::expected<std::uint64_t, std::string> parse_number(std::string_view part, const std::string& text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Semantic versions forbid leading zeros in the numeric parts.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || (part.size() > 1 && part[0] == '0')) {
        return std::unexpected("not a semantic version: " + text);
    }
    return value;
}

bool valid_identifiers(std::string_view list) {
    if (list.empty()) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = list.find('.', start);
        std::string_view id = list.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return false;
        for (char c : id) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// A small blue rounded square with a white dot: the icon of a window that
// brings none of its own.
framework::RgbaImage default_window_icon() {
    framework::RgbaImage image{16, 16, std::vector<std::uint8_t>(16 * 16 * 4)};
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            auto* px = &image.rgba[(y * 16 + x) * 4];
            bool corner = (x == 0 || x == 15) && (y == 0 || y == 15);
            int dx = 2 * x - 15, dy = 2 * y - 15;
            bool dot = dx * dx + dy * dy <= 36;
            px[0] = dot ? 0xff : 0x1f;
            px[1] = dot ? 0xff : 0x6f;
            px[2] = dot ? 0xff : 0xe0;
            px[3] = corner ? 0x00 : 0xff;
        }
    }
    return image;
}

}  // namespace

std::string content_security_policy() {
    // The command bridge is a script message handler, no connection: a page
    // may connect nowhere.
    return "default-src 'self'; connect-src 'none'; img-src 'self' data:; "
           "style-src 'self' 'unsafe-inline'; script-src 'self'";
}

std::expected<framework::SemanticVersion, std::string> parse_semantic_version(const std::string& text) {
    framework::SemanticVersion version;
    std::string_view rest = text;
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        version.build = std::string(rest.substr(plus + 1));
        if (!valid_identifiers(version.build)) return std::unexpected("not a semantic version: " + text);
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(rest.substr(dash + 1));
        if (!valid_identifiers(version.pre_release)) return std::unexpected("not a semantic version: " + text);
        rest = rest.substr(0, dash);
    }
    auto first = rest.find('.');
    auto second = first == std::string_view::npos ? first : rest.find('.', first + 1);
    if (second == std::string_view::npos) return std::unexpected("not a semantic version: " + text);
    auto major = parse_number(rest.substr(0, first), text);
    auto minor = parse_number(rest.substr(first + 1, second - first - 1), text);
    auto patch = parse_number(rest.substr(second + 1), text);
    if (!major || !minor || !patch) return std::unexpected("not a semantic version: " + text);
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::expected<framework::AppContext, std::string> build_app_context(framework::PageAssets pages) {
    framework::AppContext context;

    // Configuration record: identity, pages and security, packaging, facilities.
    auto& config = context.config;
    config.product_name = kProductName;
    config.version = kVersion;
    config.identifier = kIdentifier;
    config.content_security_policy = content_security_policy();
    config.global_script_interface = true;
    config.packaging = true;
    // The package's icons as they are in desktop/app/icons; there is no
    // macOS icon file, and none is listed.
    config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};
    Json updater = Json::object();
    updater["endpoints"] = Json::array({kUpdateFeedAddress});
    updater["pubkey"] = kUpdatePublicKey;
    updater["windows"] = Json{{"installMode", "passive"}};
    config.facility_settings = Json::object();
    config.facility_settings["updater"] = std::move(updater);

    // Package information.
    auto version = parse_semantic_version(config.version);
    if (!version) return std::unexpected(version.error());
    context.package.name = config.product_name;
    context.package.version = *version;
    context.package.authors = "";
    context.package.description = "Mervanto desktop tray app (lumidock-framework 2)";
    context.package.package_name = "mervanto-desktop";

    // Window permissions, resolved from the framework's manifests.
    framework::PermissionDeclaration declaration;
    declaration.permissions = {"core:default",        "core:window:allow-close", "core:window:allow-set-focus",
                               "core:window:allow-set-title", "dialog:allow-open", "opener:default"};
    declaration.windows = {"pair", "settings", "wizard"};
    auto table = framework::resolve_permissions(framework::permission_manifests(), declaration);
    if (!table) return std::unexpected(table.error());
    context.permissions = std::make_shared<const framework::PermissionTable>(std::move(*table));

    context.pages = std::move(pages);
    context.default_window_icon = default_window_icon();
    context.interface_scripts = framework::interface_scripts();
    return context;
}

}  // namespace lumidock::shell
