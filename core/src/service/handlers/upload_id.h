#pragma once

#include <string_view>

namespace lumidock {

// Whether `text` has the form of an upload id that this server makes: 32
// lower-case hexadecimal digits. An id from a request or from
// "sessions.json" names a file in the temporary folder, so nothing else may
// ever be joined to a path.
constexpr bool is_upload_id(std::string_view text) {
    if (text.size() != 32) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace lumidock
