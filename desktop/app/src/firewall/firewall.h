#pragma once

// The firewall state of this executable and the rule change of the helper
// mode, written once against a narrow interface in the shape of a host
// firewall with profiles and per-application inbound rules. The Linux
// backend (firewalld) sits behind it in firewalld_api.h; tests use an
// in-memory firewall.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace lumidock::shell {

enum class FirewallState { NotNeeded, Allowed, Blocked, Unknown };

// "NotNeeded", "Allowed", …: the variant names, as the log writes them.
std::string_view firewall_state_name(FirewallState state);
// "not_needed", "allowed", "blocked", "unknown": the pages' form.
std::string_view firewall_state_json(FirewallState state);

// A failure of the firewall interface: a code and the system's message.
struct FirewallError {
    std::int32_t code = 0;
    std::string message;

    // "message (0x80004005)"; only the code in parentheses without a message.
    std::string text() const;
};

template <typename T>
using FirewallResult = std::expected<T, FirewallError>;

inline constexpr std::int32_t kProfileDomain = 1;
inline constexpr std::int32_t kProfilePrivate = 2;
inline constexpr std::int32_t kProfilePublic = 4;
inline constexpr std::int32_t kProfileAll = 0x7FFFFFFF;
inline constexpr std::int32_t kProtocolTcp = 6;
inline constexpr std::int32_t kProtocolAny = 256;
inline constexpr std::int32_t kDirectionIn = 1;
inline constexpr std::int32_t kDirectionOut = 2;
inline constexpr std::int32_t kActionBlock = 0;
inline constexpr std::int32_t kActionAllow = 1;

// One rule of the firewall. Every getter can fail.
class FirewallRule {
public:
    virtual ~FirewallRule() = default;
    virtual FirewallResult<std::int32_t> direction() = 0;
    // None when the rule names no application.
    virtual FirewallResult<std::optional<std::string>> application_name() = 0;
    virtual FirewallResult<std::string> name() = 0;
    virtual FirewallResult<bool> enabled() = 0;
    virtual FirewallResult<std::int32_t> action() = 0;
    virtual FirewallResult<std::int32_t> profiles() = 0;
    virtual FirewallResult<std::int32_t> protocol() = 0;
    virtual FirewallResult<void> set_name(const std::string& name) = 0;
};

// The rule that the helper adds.
struct NewFirewallRule {
    std::string name;
    std::string description;
    std::string application_name;
    std::int32_t protocol = kProtocolAny;
    std::int32_t direction = kDirectionIn;
    std::int32_t profiles = kProfileAll;
    std::int32_t action = kActionAllow;
    bool enabled = true;
};

// The rule collection. `list` hands out the rules in enumeration order (a
// failure to start the enumeration is its error); `remove` removes every rule
// of that name.
class FirewallRules {
public:
    virtual ~FirewallRules() = default;
    virtual FirewallResult<std::vector<std::shared_ptr<FirewallRule>>> list() = 0;
    virtual FirewallResult<void> remove(const std::string& name) = 0;
    virtual FirewallResult<void> add(const NewFirewallRule& rule) = 0;
};

class FirewallApi {
public:
    virtual ~FirewallApi() = default;
    // Bit mask of the profiles in force.
    virtual FirewallResult<std::int32_t> current_profile_types() = 0;
    virtual FirewallResult<bool> firewall_enabled(std::int32_t profile_type) = 0;
    virtual FirewallResult<std::shared_ptr<FirewallRules>> rules() = 0;
    // The profiles that let this program's traffic in whatever its own
    // rules say: a firewall that opens ports rather than programs may have
    // been opened by hand (a port, a range, a service that holds the port).
    virtual FirewallResult<std::int32_t> profiles_open_anyway() { return 0; }
};

// One inbound rule of this executable.
struct ExeFirewallRule {
    std::shared_ptr<FirewallRule> rule;
    std::string name;
    std::int32_t profiles = 0;
    std::int32_t protocol = 0;
    bool enabled = false;
    bool allow = false;
};

// Replaces "%NAME%" by the variable's value; an unset variable is written
// back as it was. `lookup` answers the value of a variable, none when unset.
std::string expand_environment_variables(
    std::string_view text, const std::function<std::optional<std::string>(const std::string&)>& lookup);
// The same over the process environment.
std::string expand_environment_variables(std::string_view text);

// Full Unicode lower-casing of UTF-8 text (invalid sequences become U+FFFD).
std::string lower_case(std::string_view text);

FirewallResult<std::vector<ExeFirewallRule>> firewall_rules_for_exe(FirewallRules& rules, std::string_view exe_path);

// The state from the masks: allowed when every relevant profile is allowed
// and none of them is blocked.
FirewallState firewall_state_from_masks(std::int32_t relevant, std::int32_t allowed, std::int32_t blocked);

// Reads the state of `exe_path` from `api`; never fails (a failure is
// Unknown, logged at WARN). None for `exe_path`: Unknown, nothing logged.
FirewallState query_firewall_state(FirewallApi& api, const std::optional<std::string>& exe_path);

// Replaces the executable's inbound rules by one allow rule: every old rule
// is renamed to "Lumidock (replaced i)" and removed by that name; then the
// new rule is added. Stops at the first failure.
FirewallResult<void> add_firewall_rule(FirewallApi& api, const std::optional<std::string>& exe_path,
                                       const std::string& description);

// The path of the running executable (invalid UTF-8 replaced by U+FFFD).
std::optional<std::string> current_exe_path();

class App;
struct HelperOutcome;

// The helper mode "--firewall-allow": adds the rule on this system for the
// port given as "--firewall-port=N" among this process's arguments (else the
// default preferred port). Blocking.
std::expected<void, std::string> add_firewall_rule();

// How the state is read and the helper run, for a server port. The App's
// options hold the system's; tests put in their own.
using FirewallChecker = std::function<FirewallState(std::uint16_t port)>;
using HelperRunner = std::function<HelperOutcome(std::uint16_t port)>;
FirewallChecker system_firewall_checker();  // firewalld (firewalld_api.h)
HelperRunner system_firewall_helper();     // pkexec (elevation.h)

// The overloads that take a checker or a helper hold them by reference:
// they must outlive the awaited call.
//
// Queries on the blocking pool, stores the state, and on a change logs it,
// re-derives the status and sends the event "firewall" to every window.
boost::asio::awaitable<FirewallState> check_firewall_state(App& app);
boost::asio::awaitable<FirewallState> check_firewall_state(App& app, const FirewallChecker& checker);

// For the life of the process: checks at once, then every 60 s.
boost::asio::awaitable<void> poll_firewall_state(App& app);

// The bodies of the page commands firewall_status and firewall_allow.
boost::asio::awaitable<FirewallState> firewall_status(App& app);
boost::asio::awaitable<std::expected<FirewallState, std::string>> firewall_allow(App& app);
boost::asio::awaitable<std::expected<FirewallState, std::string>> firewall_allow(App& app, const HelperRunner& helper,
                                                                                const FirewallChecker& checker);

}  // namespace lumidock::shell
