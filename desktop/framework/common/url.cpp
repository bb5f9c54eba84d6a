#include <curl/curl.h>

#include "lumidock/framework/application.h"

namespace lumidock::framework {

namespace {

// RFC 3986: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ":".
bool has_scheme(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(text[0])) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

Status check_absolute_url(std::string_view text) {
    if (!has_scheme(text)) return std::unexpected(std::string("relative URL without a base"));
    CURLU* url = curl_url();
    if (url == nullptr) return std::unexpected(std::string("out of memory"));
    const std::string copy(text);
    const CURLUcode code = curl_url_set(url, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
    curl_url_cleanup(url);
    if (code != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(code)));
    return {};
}

}  // namespace lumidock::framework
