/*
 * Works out whether a host firewall lets inbound traffic reach one executable, and swaps that
 * executable's inbound rules for a single allow rule. Both jobs find the rules through
 * firewall_rules_for_exe, which compares expanded, lower-cased paths. The query reduces profiles
 * and rules to bit masks, one bit per profile, and compares them at the end; the change removes
 * what it found before it adds. Errors travel up as FirewallResult values, and only the query
 * turns them into a state, Unknown.
 */
#include "firewall/firewall.h"

#include <cstdlib>
#include <fmt/format.h>
#include <system_error>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/log.h"
#include "base/text.h"
#include "lib/product.h"

namespace lumidock::shell {

namespace {

// The code of a failure that has no system error of its own (E_FAIL).
constexpr std::int32_t kUnspecifiedError = static_cast<std::int32_t>(0x80004005u);

std::string mask_text(std::int32_t mask) { return std::to_string(mask); }

}  // namespace

std::string_view firewall_state_name(FirewallState state) {
    switch (state) {
        case FirewallState::NotNeeded: return "NotNeeded";
        case FirewallState::Allowed: return "Allowed";
        case FirewallState::Blocked: return "Blocked";
        case FirewallState::Unknown: break;
    }
    return "Unknown";
}

std::string_view firewall_state_json(FirewallState state) {
    switch (state) {
        case FirewallState::NotNeeded: return "not_needed";
        case FirewallState::Allowed: return "allowed";
        case FirewallState::Blocked: return "blocked";
        case FirewallState::Unknown: break;
    }
    return "unknown";
}

// The cast to unsigned makes a negative code print as its 32-bit pattern: -2147467259 gives
// 0x80004005 rather than a minus sign and other digits.
std::string FirewallError::text() const {
    const auto hex = fmt::format("0x{:08X}", static_cast<std::uint32_t>(code));
    if (message.empty()) return hex;
    return fmt::format("{} ({})", message, hex);
}

// Cuts the text at each percent sign, so that pieces with an even index are literal and those with
// an odd index are names. "%HOME%/bin" gives "", "HOME" and "/bin"; "a%b" ends inside a name and
// comes out unchanged. Inserted values go straight to the output and are not expanded again.
std::string expand_environment_variables(
    std::string_view text, const std::function<std::optional<std::string>(const std::string&)>& lookup) {
    if (text.find('%') == std::string_view::npos) return std::string(text);
    std::string out;
    std::size_t piece_index = 0;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('%', start);
        const auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const bool is_variable = piece_index % 2 == 1;
        if (!is_variable) {
            out += piece;
        } else if (end == std::string_view::npos) {
            // An opening "%" without its closing one stays literal.
            out += '%';
            out += piece;
        } else {
            auto value = lookup(std::string(piece));
            // A value that is not valid UTF-8 counts as unset, so the output stays valid whenever
            // the input was.
            if (value && is_valid_utf8(*value)) {
                out += *value;
            } else {
                out += '%';
                out += piece;
                out += '%';
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
        ++piece_index;
    }
    return out;
}

std::string expand_environment_variables(std::string_view text) {
    return expand_environment_variables(text, [](const std::string& name) -> std::optional<std::string> {
        // "%%" arrives here as an empty name; answering none makes the caller write both signs
        // back.
        if (name.empty()) return std::nullopt;
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    });
}

std::string lower_case(std::string_view text) {
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale keeps the result independent of the user's language. Turkish rules, for
    // example, would turn "I" into a dotless i, and the same path could then compare differently
    // from one system to another.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

// Returns the inbound rules for one path in the order in which they were listed, disabled and
// blocking ones included; callers do the filtering.
FirewallResult<std::vector<ExeFirewallRule>> firewall_rules_for_exe(FirewallRules& rules, std::string_view exe_path) {
    const auto wanted = lower_case(exe_path);
    auto listed = rules.list();
    if (!listed) return std::unexpected(listed.error());

    std::vector<ExeFirewallRule> found;
    for (auto& rule : *listed) {
        if (!rule) continue;
        auto direction = rule->direction();
        if (!direction) return std::unexpected(direction.error());
        if (*direction != kDirectionIn) continue;

        auto application = rule->application_name();
        // An unreadable application name only skips the rule, unlike an unreadable direction,
        // which ends the search with an error.
        if (!application || !*application || (*application)->empty()) continue;
        std::string path = **application;
        if (path.find('%') != std::string::npos) path = expand_environment_variables(path);
        if (lower_case(path) != wanted) continue;

        ExeFirewallRule entry;
        entry.rule = rule;
        // The name is not needed for a match, so a failure to read it leaves it empty. The
        // properties below decide the state, and failing to read one of them fails the whole call
        // instead of yielding a half-filled entry.
        entry.name = rule->name().value_or(std::string());
        auto enabled = rule->enabled();
        if (!enabled) return std::unexpected(enabled.error());
        auto action = rule->action();
        if (!action) return std::unexpected(action.error());
        auto profiles = rule->profiles();
        if (!profiles) return std::unexpected(profiles.error());
        auto protocol = rule->protocol();
        if (!protocol) return std::unexpected(protocol.error());
        entry.enabled = *enabled;
        entry.allow = *action == kActionAllow;
        entry.profiles = *profiles;
        entry.protocol = *protocol;
        found.push_back(std::move(entry));
    }
    return found;
}

FirewallState firewall_state_from_masks(std::int32_t relevant, std::int32_t allowed, std::int32_t blocked) {
    // A profile fails when it is not allowed or is blocked, so a block beats an allow. With
    // relevant 3 and allowed 1, bit 2 is left over and the result is Blocked; with relevant 1,
    // allowed 3 and blocked 2, nothing is left and it is Allowed. Bits outside relevant have no
    // effect.
    return (relevant & (~allowed | blocked)) == 0 ? FirewallState::Allowed : FirewallState::Blocked;
}

FirewallState query_firewall_state(FirewallApi& api, const std::optional<std::string>& exe_path) {
    if (!exe_path) return FirewallState::Unknown;

    auto unreadable = [](const FirewallError& error) {
        // The text comes from another process (firewalld): one quoted field.
        log::warn("firewall state unreadable", {{"error", log::quoted(std::string_view(error.text()))}});
        return FirewallState::Unknown;
    };

    auto active = api.current_profile_types();
    if (!active) return unreadable(active.error());

    std::int32_t relevant = 0;
    // Profile types are single bits; the host's fixed types are 1, 2 and 4,
    // but a backend may hand out more (one per firewalld zone).
    for (int bit = 0; bit < 31; ++bit) {
        // The loop stops below bit 31, the sign bit of the signed mask.
        const std::int32_t type = std::int32_t{1} << bit;
        if ((*active & type) == 0) continue;
        auto enabled = api.firewall_enabled(type);
        if (!enabled) return unreadable(enabled.error());
        if (*enabled) relevant |= type;
    }
    // Without this return an empty mask would come out of the final comparison as Allowed. It also
    // spares reading the rules when no active profile has its firewall on.
    if (relevant == 0) return FirewallState::NotNeeded;

    auto rules = api.rules();
    if (!rules) return unreadable(rules.error());
    auto mine = firewall_rules_for_exe(**rules, *exe_path);
    if (!mine) return unreadable(mine.error());

    auto open_anyway = api.profiles_open_anyway();
    if (!open_anyway) return unreadable(open_anyway.error());
    // Profiles open by other means start out as allowed, but a blocking rule of this executable
    // still overrides them.
    std::int32_t allowed = *open_anyway;
    std::int32_t blocked = 0;
    for (const auto& rule : *mine) {
        if (!rule.enabled) continue;
        // A block counts whatever its protocol, while an allow counts only if it covers TCP.
        if (!rule.allow) {
            blocked |= rule.profiles;
        } else if (rule.protocol == kProtocolTcp || rule.protocol == kProtocolAny) {
            allowed |= rule.profiles;
        }
    }
    log::debug("firewall check", {{"active", mask_text(*active)},
                                  {"relevant", mask_text(relevant)},
                                  {"allowed", mask_text(allowed)},
                                  {"blocked", mask_text(blocked)}});
    return firewall_state_from_masks(relevant, allowed, blocked);
}

// The steps are not undone on failure: if a later removal or the final add fails, the rules
// removed so far stay removed.
FirewallResult<void> add_firewall_rule(FirewallApi& api, const std::optional<std::string>& exe_path,
                                       const std::string& description) {
    auto rules = api.rules();
    if (!rules) return std::unexpected(rules.error());
    if (!exe_path) return std::unexpected(FirewallError{kUnspecifiedError, "Unspecified error"});

    auto mine = firewall_rules_for_exe(**rules, *exe_path);
    if (!mine) return std::unexpected(mine.error());

    // Removing by name removes every rule of that name, and a user's rule
    // for another program may share ours; a unique name first makes the
    // removal hit exactly this rule.
    std::size_t index = 0;
    for (const auto& old : *mine) {
        const auto temporary = fmt::format("{} (replaced {})", kProductName, index);
        auto renamed = old.rule->set_name(temporary);
        // If the rename failed, the rule still has its listed name, so removal has to use that
        // one.
        auto removed = (*rules)->remove(renamed ? temporary : old.name);
        if (!removed) return std::unexpected(removed.error());
        log::info("removed firewall rule for this EXE",
                  {{"rule", log::quoted(std::string_view(old.name))}, {"allow", old.allow ? "true" : "false"}});
        // The index keeps the temporary names apart, "(replaced 0)" then "(replaced 1)", even when
        // the old rules shared one name.
        ++index;
    }

    // Fields not set here keep their defaults: enabled, inbound, allow, any protocol, all
    // profiles.
    NewFirewallRule rule;
    rule.name = kProductName;
    rule.description = description;
    rule.application_name = *exe_path;
    auto added = (*rules)->add(rule);
    if (!added) return std::unexpected(added.error());
    log::info("firewall allow rule added", {{"exe", log::quoted(std::string_view(*exe_path))}});
    return {};
}

std::optional<std::string> current_exe_path() {
    std::error_code error;
    // The link is read, not resolved further. On Linux its text gains " (deleted)" once the
    // running file has been unlinked.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return to_valid_utf8(path.native());
}

}  // namespace lumidock::shell
