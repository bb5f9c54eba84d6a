#include "base/log.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <system_error>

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

std::string_view journal_priority_prefix(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug: return "<7>";
        case spdlog::level::info: return "<6>";
        case spdlog::level::warn: return "<4>";
        default: return "<3>";
    }
}

std::string journal_line(spdlog::level::level_enum level, std::string_view text) {
    const std::string_view prefix = journal_priority_prefix(level);
    std::string line(prefix);
    // The journal reads each line on its own: a line inside the text gets
    // the priority too, not the default one.
    for (const char ch : text) {
        line += ch;
        if (ch == '\n') line += prefix;
    }
    if (text.ends_with('\n')) line.resize(line.size() - prefix.size());
    return line;
}

bool journal_stream_names(std::string_view variable, std::uint64_t device, std::uint64_t inode) {
    const auto colon = variable.find(':');
    if (colon == std::string_view::npos) return false;
    const auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return value;
    };
    const auto named_device = number(variable.substr(0, colon));
    const auto named_inode = number(variable.substr(colon + 1));
    return named_device && named_inode && *named_device == device && *named_inode == inode;
}

void JournalFormatter::format(const spdlog::details::log_msg& message, spdlog::memory_buf_t& dest) {
    const std::string line = journal_line(message.level, std::string_view(message.payload.data(), message.payload.size()));
    dest.append(line.data(), line.data() + line.size());
    dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> JournalFormatter::clone() const { return std::make_unique<JournalFormatter>(); }

}  // namespace lumidock::log
