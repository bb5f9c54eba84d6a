#pragma once

// An in-memory firewall behind FirewallApi: profiles, rules, and a failure
// that can be injected at any call, counted over every call the code makes.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firewall/firewall.h"

namespace lumidock::shell::testing {

struct MemoryRuleData {
    std::string name;
    std::optional<std::string> application;
    std::int32_t direction = kDirectionIn;
    bool enabled = true;
    std::int32_t action = kActionAllow;
    std::int32_t profiles = kProfileAll;
    std::int32_t protocol = kProtocolAny;
    std::string description;
};

class MemoryFirewall;

class MemoryRule : public FirewallRule {
public:
    MemoryRule(MemoryFirewall& owner, MemoryRuleData data) : owner_(owner), data(std::move(data)) {}
    FirewallResult<std::int32_t> direction() override;
    FirewallResult<std::optional<std::string>> application_name() override;
    FirewallResult<std::string> name() override;
    FirewallResult<bool> enabled() override;
    FirewallResult<std::int32_t> action() override;
    FirewallResult<std::int32_t> profiles() override;
    FirewallResult<std::int32_t> protocol() override;
    FirewallResult<void> set_name(const std::string& name) override;

private:
    MemoryFirewall& owner_;

public:
    MemoryRuleData data;
};

class MemoryFirewall : public FirewallApi, public FirewallRules, public std::enable_shared_from_this<MemoryFirewall> {
public:
    std::int32_t active = kProfilePrivate;
    std::map<std::int32_t, bool> enabled_per_profile{{1, true}, {2, true}, {4, true}};
    std::vector<std::shared_ptr<MemoryRule>> rule_list;

    // The 0-based index of the call that fails; none: no failure.
    std::optional<std::size_t> fail_at;
    // Every call made, in order ("rule.protocol", "rules.remove", …).
    std::vector<std::string> calls;

    static constexpr std::int32_t kInjectedCode = static_cast<std::int32_t>(0x80070005u);

    void add_rule(MemoryRuleData data) { rule_list.push_back(std::make_shared<MemoryRule>(*this, std::move(data))); }
    std::vector<MemoryRuleData> rules_data() const {
        std::vector<MemoryRuleData> out;
        for (const auto& rule : rule_list) out.push_back(rule->data);
        return out;
    }

    // Records the call; answers the injected failure when it is due.
    std::optional<FirewallError> enter(const std::string& call) {
        const auto index = calls.size();
        calls.push_back(call);
        if (fail_at && *fail_at == index) return FirewallError{kInjectedCode, "Access is denied."};
        return std::nullopt;
    }

    FirewallResult<std::int32_t> current_profile_types() override {
        if (auto e = enter("policy.current_profile_types")) return std::unexpected(*e);
        return active;
    }
    FirewallResult<bool> firewall_enabled(std::int32_t type) override {
        if (auto e = enter("policy.firewall_enabled")) return std::unexpected(*e);
        auto it = enabled_per_profile.find(type);
        return it != enabled_per_profile.end() && it->second;
    }
    FirewallResult<std::shared_ptr<FirewallRules>> rules() override {
        if (auto e = enter("policy.rules")) return std::unexpected(*e);
        return std::shared_ptr<FirewallRules>(shared_from_this(), static_cast<FirewallRules*>(this));
    }
    FirewallResult<std::vector<std::shared_ptr<FirewallRule>>> list() override {
        if (auto e = enter("rules.list")) return std::unexpected(*e);
        return std::vector<std::shared_ptr<FirewallRule>>(rule_list.begin(), rule_list.end());
    }
    FirewallResult<void> remove(const std::string& name) override {
        if (auto e = enter("rules.remove")) return std::unexpected(*e);
        std::erase_if(rule_list, [&](const auto& rule) { return rule->data.name == name; });
        return {};
    }
    FirewallResult<void> add(const NewFirewallRule& rule) override {
        if (auto e = enter("rules.add")) return std::unexpected(*e);
        add_rule({rule.name, rule.application_name, rule.direction, rule.enabled, rule.action, rule.profiles,
                  rule.protocol, rule.description});
        return {};
    }
};

inline FirewallResult<std::int32_t> MemoryRule::direction() {
    if (auto e = owner_.enter("rule.direction")) return std::unexpected(*e);
    return data.direction;
}
inline FirewallResult<std::optional<std::string>> MemoryRule::application_name() {
    if (auto e = owner_.enter("rule.application_name")) return std::unexpected(*e);
    return data.application;
}
inline FirewallResult<std::string> MemoryRule::name() {
    if (auto e = owner_.enter("rule.name")) return std::unexpected(*e);
    return data.name;
}
inline FirewallResult<bool> MemoryRule::enabled() {
    if (auto e = owner_.enter("rule.enabled")) return std::unexpected(*e);
    return data.enabled;
}
inline FirewallResult<std::int32_t> MemoryRule::action() {
    if (auto e = owner_.enter("rule.action")) return std::unexpected(*e);
    return data.action;
}
inline FirewallResult<std::int32_t> MemoryRule::profiles() {
    if (auto e = owner_.enter("rule.profiles")) return std::unexpected(*e);
    return data.profiles;
}
inline FirewallResult<std::int32_t> MemoryRule::protocol() {
    if (auto e = owner_.enter("rule.protocol")) return std::unexpected(*e);
    return data.protocol;
}
inline FirewallResult<void> MemoryRule::set_name(const std::string& name) {
    if (auto e = owner_.enter("rule.set_name")) return std::unexpected(*e);
    data.name = name;
    return {};
}

}  // namespace lumidock::shell::testing
