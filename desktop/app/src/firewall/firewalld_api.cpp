#include "firewall/firewalld_api.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/log.h"
#include "store/config.h"

namespace lumidock::shell {

namespace {

FirewallError converted(const framework::FirewalldError& error) { return FirewallError{error.code, error.message}; }

template <typename T>
FirewallResult<T> converted(framework::FirewalldResult<T> result) {
    if (!result) return std::unexpected(converted(result.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

constexpr const char* kServiceName = "lumidock";

// The code of the helper's own refusal (E_ACCESSDENIED): no firewalld call failed.
constexpr std::int32_t kLeftClosedCode = static_cast<std::int32_t>(0x80070005u);

// "8737" or a range "8000-8999" over TCP holds `port`.
bool covers(const framework::FirewalldPort& entry, std::uint16_t port) {
    const auto& [text, protocol] = entry;
    if (protocol != "tcp") return false;
    unsigned low = 0;
    unsigned high = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    auto [after_low, low_error] = std::from_chars(begin, end, low);
    if (low_error != std::errc()) return false;
    if (after_low == end) return low == port;
    if (*after_low != '-') return false;
    auto [after_high, high_error] = std::from_chars(after_low + 1, end, high);
    if (high_error != std::errc() || after_high != end) return false;
    return low <= port && port <= high;
}

bool any_covers(const std::vector<framework::FirewalldPort>& ports, std::uint16_t port) {
    return std::any_of(ports.begin(), ports.end(), [port](const auto& entry) { return covers(entry, port); });
}

bool contains_port(const std::vector<framework::FirewalldPort>& ports, const framework::FirewalldPort& port) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

bool is_our_service(const std::string& name) {
    return name == kServiceName || name.starts_with(std::string(kServiceName) + "-replaced-");
}

// A zone with such a target turns away whatever it does not name: the
// administrator locked that network down, and the helper leaves it so.
bool refuses_connections(const std::string& target) {
    return target == "DROP" || target == "REJECT" || target == "%%REJECT%%";
}

// The words of a rich rule; a quoted value stays one word with its quotes
// taken off. None when a quote is left open.
std::optional<std::vector<std::string>> rich_rule_words(std::string_view rule) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    bool in_quotes = false;
    for (const char c : rule) {
        if (in_quotes) {
            if (c == '"') {
                in_quotes = false;
            } else {
                word += c;
            }
        } else if (c == '"') {
            in_quotes = true;
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_quotes) return std::nullopt;
    if (in_word) words.push_back(std::move(word));
    return words;
}

// What a rich rule does to every connection to `port`/tcp: only the plain
// forms "rule port port=P protocol=tcp ACTION" and "rule service name=S
// ACTION" are read; a rule with anything more (a family, a source, a
// destination, a limit, a log, a priority) or that names something else
// says nothing. true: accepts, false: drops or rejects it.
template <typename ServiceHolds>
std::optional<bool> rich_rule_verdict(std::string_view rule, std::uint16_t port, const ServiceHolds& service_holds) {
    const auto words = rich_rule_words(rule);
    if (!words || words->size() < 4 || (*words)[0] != "rule") return std::nullopt;
    const auto& w = *words;
    std::size_t action_at = 0;
    if (w[1] == "port" && w.size() >= 5) {
        std::string ports;
        std::string protocol;
        for (std::size_t i = 2; i < 4; ++i) {
            if (w[i].starts_with("port=")) ports = w[i].substr(5);
            if (w[i].starts_with("protocol=")) protocol = w[i].substr(9);
        }
        if (ports.empty() || protocol.empty()) return std::nullopt;
        if (!covers({ports, protocol}, port)) return std::nullopt;
        action_at = 4;
    } else if (w[1] == "service" && w[2].starts_with("name=")) {
        if (!service_holds(w[2].substr(5))) return std::nullopt;
        action_at = 3;
    } else {
        return std::nullopt;
    }
    const std::string& action = w[action_at];
    const bool last = action_at + 1 == w.size();
    if (action == "accept" && last) return true;
    if (action == "drop" && last) return false;
    // "reject" may carry its answer: reject type="icmp-port-unreachable".
    if (action == "reject" && (last || (action_at + 2 == w.size() && w[action_at + 1].starts_with("type="))))
        return false;
    return std::nullopt;
}

}  // namespace

FirewallResult<bool> zone_admits_port(framework::Firewalld& firewalld, const framework::FirewalldZoneSettings& zone,
                                      std::uint16_t port) {
    // The ports of the zone's services, asked once each.
    std::map<std::string, bool> holds;
    std::optional<FirewallError> failure;
    auto service_holds = [&](const std::string& service) {
        if (auto known = holds.find(service); known != holds.end()) return known->second;
        auto ports = firewalld.service_ports(service);
        bool result = false;
        if (ports) {
            result = any_covers(*ports, port);
        } else if (!failure) {
            failure = converted(ports.error());
        }
        holds[service] = result;
        return result;
    };

    // Rich rules come before the zone's ports and services, and among them
    // those that turn a connection away come first.
    bool accepted_by_rule = false;
    for (const auto& rule : zone.rich_rules) {
        const auto verdict = rich_rule_verdict(rule, port, service_holds);
        if (failure) return std::unexpected(*failure);
        if (verdict == false) return false;
        if (verdict == true) accepted_by_rule = true;
    }
    if (accepted_by_rule || zone.target == "ACCEPT" || any_covers(zone.ports, port) || contains(zone.protocols, "tcp"))
        return true;
    for (const auto& service : zone.services) {
        if (service_holds(service)) return true;
        if (failure) return std::unexpected(*failure);
    }
    return false;
}

std::string firewalld_service_name(std::string_view rule_name) {
    std::string out;
    for (char c : rule_name) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        } else if (!out.empty() && out.back() != '-') {
            out += '-';
        }
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

class FirewalldRules;

class FirewalldRule final : public FirewallRule {
public:
    FirewalldRule(FirewalldRules& rules, std::string service) : rules_(rules), service_(std::move(service)) {}
    FirewallResult<std::int32_t> direction() override { return kDirectionIn; }
    FirewallResult<std::optional<std::string>> application_name() override;
    FirewallResult<std::string> name() override { return service_; }
    FirewallResult<bool> enabled() override { return true; }
    FirewallResult<std::int32_t> action() override { return kActionAllow; }
    FirewallResult<std::int32_t> profiles() override;
    FirewallResult<std::int32_t> protocol() override;
    FirewallResult<void> set_name(const std::string& name) override;

private:
    FirewalldRules& rules_;
    std::string service_;
};

// firewalld's names are unique, so a rename that only serves a unique
// removal is kept here: the new name leads to the service.
class FirewalldRules final : public FirewallRules, public std::enable_shared_from_this<FirewalldRules> {
public:
    explicit FirewalldRules(FirewalldFirewall& owner) : owner_(owner) {}

    FirewallResult<std::vector<std::shared_ptr<FirewallRule>>> list() override {
        auto runtime = converted(owner_.firewalld().services());
        if (!runtime) return std::unexpected(runtime.error());
        auto permanent = converted(owner_.firewalld().permanent_services());
        if (!permanent) return std::unexpected(permanent.error());
        runtime_services_ = *runtime;
        permanent_services_ = *permanent;
        std::vector<std::string> names;
        for (const auto* list : {&*runtime, &*permanent})
            for (const auto& name : *list)
                if (is_our_service(name) && !contains(names, name)) names.push_back(name);
        std::vector<std::shared_ptr<FirewallRule>> rules;
        for (const auto& name : names) rules.push_back(std::make_shared<FirewalldRule>(*this, name));
        return rules;
    }

    FirewallResult<void> remove(const std::string& name) override {
        auto service = firewalld_service_name(name);
        if (auto alias = aliases_.find(service); alias != aliases_.end()) service = alias->second;
        auto& firewalld = owner_.firewalld();
        // The ports this service opened: at run time they may be ports of
        // the zones themselves (see add).
        auto ports = service_ports(service);
        if (!ports) return std::unexpected(ports.error());
        auto zones = converted(firewalld.permanent_zones());
        if (!zones) return std::unexpected(zones.error());
        for (const auto& zone : *zones) {
            // At run time first, so that the port closes without a reload.
            auto runtime = converted(firewalld.zone_settings(zone));
            if (!runtime) return std::unexpected(runtime.error());
            if (contains(runtime->services, service))
                if (auto r = converted(firewalld.remove_service_from_zone(zone, service)); !r) return r;
            for (const auto& port : *ports)
                if (contains_port(runtime->ports, port))
                    if (auto r = converted(firewalld.remove_port_from_zone(zone, port)); !r) return r;
            auto permanent = converted(firewalld.permanent_zone_services(zone));
            if (!permanent) return std::unexpected(permanent.error());
            if (contains(*permanent, service))
                if (auto r = converted(firewalld.remove_service_from_permanent_zone(zone, service)); !r) return r;
        }
        auto services = converted(firewalld.permanent_services());
        if (!services) return std::unexpected(services.error());
        if (contains(*services, service))
            if (auto r = converted(firewalld.remove_permanent_service(service)); !r) return r;
        return {};
    }

    // Opens the port in the zones in force that need it and may have it: a
    // zone that already lets the port in (by hand, or a target that accepts
    // all) gets nothing, and one whose target drops or rejects what it does
    // not name is left closed, which is then this call's error.
    FirewallResult<void> add(const NewFirewallRule& rule) override {
        auto& firewalld = owner_.firewalld();
        auto zones = owner_.profile_zones();
        if (!zones) return std::unexpected(zones.error());
        std::vector<std::string> to_open;
        std::vector<std::string> left_closed;
        for (std::size_t i = 0; i < zones->size(); ++i) {
            if ((rule.profiles & (std::int32_t{1} << i)) == 0) continue;
            const auto& zone = (*zones)[i];
            auto settings = converted(firewalld.zone_settings(zone));
            if (!settings) return std::unexpected(settings.error());
            auto open = zone_admits_port(firewalld, *settings, owner_.port());
            if (!open) return std::unexpected(open.error());
            if (*open) {
                log::info("firewall port already let in", {{"zone", log::quoted(std::string_view(zone))}});
                continue;
            }
            if (refuses_connections(settings->target)) {
                log::warn("firewall zone left closed",
                          {{"zone", log::quoted(std::string_view(zone))},
                           {"target", log::quoted(std::string_view(settings->target))}});
                left_closed.push_back(log::quoted(std::string_view(zone)));
            } else {
                to_open.push_back(zone);
            }
        }

        const framework::FirewalldPort port{std::to_string(owner_.port()), "tcp"};
        if (!to_open.empty()) {
            const auto service = firewalld_service_name(rule.name);
            if (auto r = converted(firewalld.add_permanent_service(service, rule.name, rule.description, {port})); !r)
                return r;
            // Permanently the service, in force now its port: no reload, which
            // would drop whatever the administrator changed at run time alone.
            for (const auto& zone : to_open) {
                if (auto r = converted(firewalld.add_service_to_permanent_zone(zone, service)); !r) return r;
                if (auto r = converted(firewalld.add_port_to_zone(zone, port)); !r) return r;
                log::info("firewall port opened",
                          {{"zone", log::quoted(std::string_view(zone))}, {"port", port.first}});
            }
        }
        if (!left_closed.empty()) {
            std::string names;
            for (const auto& name : left_closed) names += (names.empty() ? "" : ", ") + name;
            return std::unexpected(FirewallError{
                kLeftClosedCode, fmt::format("port {}/tcp left closed in zone {}: its target turns connections away",
                                             port.first, names)});
        }
        return {};
    }

    // The ports of a service: at run time and in the permanent
    // configuration, which differ until firewalld reloads.
    FirewallResult<std::vector<framework::FirewalldPort>> service_ports(const std::string& service) {
        std::vector<framework::FirewalldPort> ports;
        if (in_runtime(service)) {
            auto runtime = converted(owner_.firewalld().service_ports(service));
            if (!runtime) return std::unexpected(runtime.error());
            ports = std::move(*runtime);
        }
        if (in_permanent(service)) {
            auto permanent = converted(owner_.firewalld().permanent_service_ports(service));
            if (!permanent) return std::unexpected(permanent.error());
            for (auto& port : *permanent)
                if (!contains_port(ports, port)) ports.push_back(std::move(port));
        }
        return ports;
    }

    FirewalldFirewall& owner() { return owner_; }
    bool in_runtime(const std::string& service) const { return contains(runtime_services_, service); }
    bool in_permanent(const std::string& service) const { return contains(permanent_services_, service); }
    void alias(const std::string& name, const std::string& service) { aliases_[firewalld_service_name(name)] = service; }

private:
    FirewalldFirewall& owner_;
    std::vector<std::string> runtime_services_;
    std::vector<std::string> permanent_services_;
    std::map<std::string, std::string> aliases_;
};

FirewallResult<std::optional<std::string>> FirewalldRule::application_name() {
    // The service exists for this program alone.
    return std::optional<std::string>(rules_.owner().exe_path());
}

// A zone admits this rule's traffic when the service is enabled there at
// run time with a port that holds the server's, or when the zone's own
// run-time ports hold it and the service names that port (how the helper
// puts a new rule in force without a reload), and no rule of the zone turns
// the port away.
FirewallResult<std::int32_t> FirewalldRule::profiles() {
    auto& firewalld = rules_.owner().firewalld();
    const auto port = rules_.owner().port();
    bool service_holds = false;
    if (rules_.in_runtime(service_)) {
        auto ports = converted(firewalld.service_ports(service_));
        if (!ports) return std::unexpected(ports.error());
        service_holds = any_covers(*ports, port);
    }
    auto declared = rules_.service_ports(service_);
    if (!declared) return std::unexpected(declared.error());
    const bool names_port = any_covers(*declared, port);

    auto zones = rules_.owner().profile_zones();
    if (!zones) return std::unexpected(zones.error());
    std::int32_t mask = 0;
    for (std::size_t i = 0; i < zones->size(); ++i) {
        auto settings = converted(firewalld.zone_settings((*zones)[i]));
        if (!settings) return std::unexpected(settings.error());
        const bool by_service = service_holds && contains(settings->services, service_);
        const bool by_port = names_port && any_covers(settings->ports, port);
        if (!by_service && !by_port) continue;
        // A rich rule of the zone that turns the port away still wins.
        auto admitted = zone_admits_port(firewalld, *settings, port);
        if (!admitted) return std::unexpected(admitted.error());
        if (*admitted) mask |= std::int32_t{1} << i;
    }
    return mask;
}

FirewallResult<std::int32_t> FirewalldRule::protocol() {
    // A service that names another port than the one the server is bound
    // to admits nothing of ours.
    auto declared = rules_.service_ports(service_);
    if (!declared) return std::unexpected(declared.error());
    return any_covers(*declared, rules_.owner().port()) ? kProtocolTcp : 0;
}

FirewallResult<void> FirewalldRule::set_name(const std::string& name) {
    rules_.alias(name, service_);
    return {};
}

FirewalldFirewall::FirewalldFirewall(framework::Firewalld& firewalld, std::string exe_path, std::uint16_t port)
    : firewalld_(firewalld), exe_path_(std::move(exe_path)), port_(port) {}

FirewallResult<std::vector<std::string>> FirewalldFirewall::profile_zones() {
    auto active = converted(firewalld_.active_zones());
    if (!active) return std::unexpected(active.error());
    std::vector<std::string> zones = std::move(*active);
    if (zones.empty()) {
        auto fallback = converted(firewalld_.default_zone());
        if (!fallback) return std::unexpected(fallback.error());
        zones.push_back(*fallback);
    }
    std::sort(zones.begin(), zones.end());
    if (zones.size() > 31) zones.resize(31);
    return zones;
}

FirewallResult<std::int32_t> FirewalldFirewall::current_profile_types() {
    auto zones = profile_zones();
    if (!zones) return std::unexpected(zones.error());
    return static_cast<std::int32_t>((std::uint32_t{1} << zones->size()) - 1);
}

FirewallResult<bool> FirewalldFirewall::firewall_enabled(std::int32_t profile_type) {
    auto zones = profile_zones();
    if (!zones) return std::unexpected(zones.error());
    for (std::size_t i = 0; i < zones->size(); ++i) {
        if (profile_type != (std::int32_t{1} << i)) continue;
        auto settings = converted(firewalld_.zone_settings((*zones)[i]));
        if (!settings) return std::unexpected(settings.error());
        return settings->target != "ACCEPT";
    }
    return false;
}

FirewallResult<std::int32_t> FirewalldFirewall::profiles_open_anyway() {
    auto zones = profile_zones();
    if (!zones) return std::unexpected(zones.error());
    std::int32_t mask = 0;
    for (std::size_t i = 0; i < zones->size(); ++i) {
        auto settings = converted(firewalld_.zone_settings((*zones)[i]));
        if (!settings) return std::unexpected(settings.error());
        auto open = zone_admits_port(firewalld_, *settings, port_);
        if (!open) return std::unexpected(open.error());
        if (*open) mask |= std::int32_t{1} << i;
    }
    return mask;
}

FirewallResult<std::shared_ptr<FirewallRules>> FirewalldFirewall::rules() {
    return std::shared_ptr<FirewallRules>(std::make_shared<FirewalldRules>(*this));
}

std::expected<std::uint16_t, std::string> firewall_port_from_args(const std::vector<std::string>& args) {
    constexpr std::string_view kPrefix = "--firewall-port=";
    std::optional<std::string_view> given;
    for (const auto& arg : args) {
        if (!arg.starts_with(kPrefix)) continue;
        if (given) return std::unexpected(std::string("refused more than one --firewall-port"));
        given = std::string_view(arg).substr(kPrefix.size());
    }
    if (!given) return std::unexpected(std::string("refused a helper start without --firewall-port"));
    // Plain digits only: from_chars alone would take a sign or stop early.
    const bool digits = !given->empty() && given->size() <= 5 && given->front() != '0' &&
                        std::all_of(given->begin(), given->end(), [](char c) { return c >= '0' && c <= '9'; });
    unsigned value = 0;
    if (digits) std::from_chars(given->data(), given->data() + given->size(), value);
    if (!digits || value < kLowestFirewallPort || value > 65535)
        return std::unexpected(fmt::format("refused firewall port {}: not a port number from {} to 65535",
                                           log::quoted(*given), kLowestFirewallPort));
    return static_cast<std::uint16_t>(value);
}

FirewallState query_system_firewall_state(std::uint16_t port) {
    const auto exe = current_exe_path();
    if (!exe) return FirewallState::Unknown;
    auto firewalld = framework::connect_firewalld();
    if (!firewalld) return FirewallState::NotNeeded;
    FirewalldFirewall api(*firewalld, *exe, port);
    return query_firewall_state(api, exe);
}

std::expected<void, std::string> add_system_firewall_rule(std::uint16_t port, const std::string& description) {
    const auto exe = current_exe_path();
    auto firewalld = framework::connect_firewalld();
    if (!firewalld) return std::unexpected(std::string("firewalld is not running on the system bus"));
    FirewalldFirewall api(*firewalld, exe.value_or(std::string()), port);
    auto added = add_firewall_rule(api, exe, description);
    if (!added) return std::unexpected(added.error().text());
    return {};
}

}  // namespace lumidock::shell
