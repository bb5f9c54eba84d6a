#include "base/log.h"

#include <cstdio>

namespace lumidock::log {

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string quoted(const std::filesystem::path& path) { return quoted(std::string_view(path.native())); }

std::string format_event(std::string_view message, std::initializer_list<Field> fields) {
    std::string out(message);
    for (const auto& f : fields) {
        out += ' ';
        out += f.name;
        out += '=';
        out += f.value;
    }
    return out;
}

}  // namespace lumidock::log
