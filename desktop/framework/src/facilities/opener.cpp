#include "facilities/opener.h"

#include <gio/gio.h>

#include "facilities/gobject_ptr.h"

namespace lumidock::framework::facilities {

namespace {

// Control characters and white space of any script: a handler may split the
// address there and read the rest as another address or an option.
bool has_control_or_space(const std::string& text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return true;
    for (const char* p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (g_unichar_iscntrl(c) || g_unichar_isspace(c) || g_unichar_type(c) == G_UNICODE_SPACE_SEPARATOR ||
            g_unichar_type(c) == G_UNICODE_FORMAT) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool url_in_opener_scope(std::string_view url) {
    const std::string text(url);
    if (text.find('\0') != std::string::npos || has_control_or_space(text)) return false;
    const char* scheme = g_uri_peek_scheme(text.c_str());  // interned, lower-cased
    if (scheme == nullptr) return false;
    const std::string_view name(scheme);
    const std::string_view rest = url.substr(name.size() + 1);
    if (name == "mailto" || name == "tel") return true;
    if (name == "http" || name == "https") return rest.starts_with("//");
    return false;
}

Status open_path(const std::string& path) {
    GErrorPtr error;
    // Escapes spaces, '#', '%' and non-ASCII bytes, so the handler gets the
    // same path back.
    GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, error.out()));
    if (!uri) return std::unexpected(error.message());
    if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, error.out())) {
        return std::unexpected(error.message());
    }
    return {};
}

Status open_url(const std::string& url) {
    if (!url_in_opener_scope(url)) return std::unexpected("Not allowed to open url " + url);
    GErrorPtr error;
    if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, error.out())) {
        return std::unexpected("not a valid address: " + error.message());
    }
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out())) return std::unexpected(error.message());
    return {};
}

}  // namespace lumidock::framework::facilities
