// Semantic-version precedence (semver.org 2.0.0, section 11).

#include <charconv>
#include <fmt/format.h>
#include <vector>

#include "lumidock/framework/updater.h"

namespace lumidock::framework {

namespace {

// Orders two semantic versions as -1, 0 or 1, or returns an error quoting the text that does not
// parse. Each text is taken apart from the back: build metadata first, then the pre-release, then
// the three numbers. The numbers decide first, and the pre-release identifiers only when all three
// are equal. Those identifiers are views into the caller's text, so a parsed version must not
// outlive it.
struct Parsed {
    std::uint64_t core[3] = {0, 0, 0};
    std::vector<std::string_view> pre_release;
};

bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    return true;
}

std::expected<Parsed, std::string> parse(std::string_view text) {
    auto invalid = [&] { return std::unexpected(fmt::format("\"{}\" is not a semantic version", text)); };
    Parsed parsed;
    std::string_view rest = text;
    // The plus is cut off first because build metadata may hold a dash: "1.0.0+a-b" has no
    // pre-release. The metadata is checked but not kept, so it never affects the order.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        auto build = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        std::size_t start = 0;
        while (true) {
            auto dot = build.find('.', start);
            // Without a further dot the count wraps to a huge number, and substr stops at the end
            // of the text.
            if (!is_identifier(build.substr(start, dot - start))) return invalid();
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        auto pre = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        std::size_t start = 0;
        while (true) {
            auto dot = pre.find('.', start);
            auto id = pre.substr(start, dot - start);
            // "0" and "01a" pass; "01" does not.
            if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0')) return invalid();
            parsed.pre_release.push_back(id);
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
    }
    for (int i = 0; i < 3; ++i) {
        auto dot = rest.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return invalid();
        auto part = rest.substr(0, dot);
        if (!is_digits(part) || (part.size() > 1 && part[0] == '0')) return invalid();
        auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), parsed.core[i]);
        // Also refuses a number too large for 64 bits.
        if (error != std::errc() || end != part.data() + part.size()) return invalid();
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    return parsed;
}

int compare_identifiers(std::string_view a, std::string_view b) {
    const bool a_num = is_digits(a);
    const bool b_num = is_digits(b);
    if (a_num && b_num) {
        // Without leading zeros the longer number is the larger, so "9" sorts before "10" with no
        // conversion that could overflow.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        const int c = a.compare(b);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    // A numeric identifier ranks below one with letters or dashes.
    if (a_num != b_num) return a_num ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::expected<int, std::string> compare_versions(std::string_view a, std::string_view b) {
    auto pa = parse(a);
    if (!pa) return std::unexpected(pa.error());
    auto pb = parse(b);
    if (!pb) return std::unexpected(pb.error());
    for (int i = 0; i < 3; ++i)
        if (pa->core[i] != pb->core[i]) return pa->core[i] < pb->core[i] ? -1 : 1;
    const auto& x = pa->pre_release;
    const auto& y = pb->pre_release;
    // With equal numbers, the version without a pre-release is the higher: 1.0.0 comes after
    // 1.0.0-rc.
    if (x.empty() || y.empty()) return x.empty() == y.empty() ? 0 : (x.empty() ? 1 : -1);
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
        if (int c = compare_identifiers(x[i], y[i]); c != 0) return c;
    // All shared identifiers are equal, so the longer list wins: alpha comes before alpha.1.
    if (x.size() == y.size()) return 0;
    return x.size() < y.size() ? -1 : 1;
}

}  // namespace lumidock::framework
