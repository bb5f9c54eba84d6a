/*
 * Runs the firewall query and the rule-replacing helper against an in-memory firewall instead of
 * the system's own. Tests fill a MemoryFirewall with rules built by allow_rule and block_rule,
 * call query_firewall_state, firewall_rules_for_exe or add_firewall_rule, and compare the returned
 * state, the remaining rules, the recorded calls and the captured log lines. The two failure tests
 * first make a clean run to learn the sequence of calls, then repeat the same work once per
 * recorded call with fail_at set to its index. That works only while setup and code make the same
 * calls in the same order each time.
 */
#include "firewall/firewall.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "level_log.h"
#include "memory_firewall.h"

namespace lumidock::shell {
namespace {

using testing::MemoryFirewall;
using testing::MemoryRuleData;

// A rule counts as this program's when its application matches this path. The match ignores case,
// so some tests write the path in capitals.
constexpr const char* kExe = "/opt/Lumidock/lumidock";

// googletest builds a new fixture for each test, so log and firewall start fresh there. Tests that
// loop over cases make their own MemoryFirewall inside the loop, since rules and recorded calls
// would otherwise pile up.
class FirewallTest : public ::testing::Test {
protected:
    void SetUp() override { firewall_ = std::make_shared<MemoryFirewall>(); }

    std::vector<std::string> log_lines() const { return log_.lines(); }
    // Counts lines, not occurrences: each comparison adds 0 or 1, so a line holding the text twice
    // still counts once.
    std::size_t lines_containing(std::string_view text) const {
        std::size_t n = 0;
        for (const auto& line : log_lines()) n += line.find(text) != std::string::npos;
        return n;
    }
    // Loops that expect an exact number of lines call this first, because the log keeps growing
    // for the whole test.
    void clear_log() { log_.clear(); }

    lumidock::testing::LevelLog log_;
    std::shared_ptr<MemoryFirewall> firewall_;
};

// Fields not set here keep the defaults of MemoryRuleData. The tests rely on those defaults making
// an enabled inbound allow rule, and set direction, action or enabled themselves where they need
// another one.
MemoryRuleData allow_rule(std::int32_t profiles, std::int32_t protocol = kProtocolAny) {
    MemoryRuleData rule;
    rule.name = "Lumidock";
    rule.application = kExe;
    rule.profiles = profiles;
    rule.protocol = protocol;
    return rule;
}

// Starts from an allow rule for any protocol and changes the action. With enabled set to false the
// rule is in the list but must not influence the state.
MemoryRuleData block_rule(std::int32_t profiles, bool enabled = true) {
    auto rule = allow_rule(profiles);
    rule.action = kActionBlock;
    rule.enabled = enabled;
    return rule;
}

// active is an OR of profile bits, while each key of enabled is a single bit that tells whether
// the firewall is on for that profile.
struct StateCase {
    const char* name;
    std::int32_t active;
    std::map<std::int32_t, bool> enabled;
    std::vector<MemoryRuleData> rules;
    FirewallState expected;
};

// The cases follow one rule: only active profiles whose firewall is on are relevant. The state is
// NotNeeded if there are none, Allowed if enabled inbound rules for this program allow all of them
// and block none, and Blocked otherwise.
TEST_F(FirewallTest, StateFollowsProfilesAndRules) {
    const std::map<std::int32_t, bool> all_on{{1, true}, {2, true}, {4, true}};
    const std::int32_t private_public = kProfilePrivate | kProfilePublic;
    // Each of these three rules differs from a working allow rule in one field, so a Blocked
    // result can be put down to that field.
    auto other_exe = allow_rule(kProfileAll);
    other_exe.application = "/usr/bin/other";
    auto outbound = allow_rule(kProfileAll);
    outbound.direction = kDirectionOut;
    auto disabled_allow = allow_rule(kProfileAll);
    disabled_allow.enabled = false;

    // In the case with a block on an off profile, 6 is active but only 2 is on, so the block on 4
    // falls outside and the allow on 2 is enough. Two allow rules add up, 2 | 4 = 6. In the last
    // case 24 is active and 8 is allowed, which leaves 16 uncovered.
    const std::vector<StateCase> cases = {
        {"firewall off everywhere, no rule", private_public, {{1, false}, {2, false}, {4, false}}, {},
         FirewallState::NotNeeded},
        {"firewall off everywhere, block rule", private_public, {{2, false}, {4, false}}, {block_rule(kProfileAll)},
         FirewallState::NotNeeded},
        {"firewall on only for an inactive profile", kProfilePrivate, {{2, false}, {4, true}}, {},
         FirewallState::NotNeeded},
        {"no rule", private_public, all_on, {}, FirewallState::Blocked},
        {"allow private only, TCP", private_public, all_on, {allow_rule(kProfilePrivate, kProtocolTcp)},
         FirewallState::Blocked},
        {"allow all profiles, TCP", private_public, all_on, {allow_rule(kProfileAll, kProtocolTcp)},
         FirewallState::Allowed},
        {"allow all profiles, any protocol", private_public, all_on, {allow_rule(kProfileAll)},
         FirewallState::Allowed},
        {"allow UDP only", private_public, all_on, {allow_rule(kProfileAll, 17)}, FirewallState::Blocked},
        {"allow plus block on public", private_public, all_on,
         {allow_rule(kProfileAll), block_rule(kProfilePublic)}, FirewallState::Blocked},
        {"allow plus disabled block on public", private_public, all_on,
         {allow_rule(kProfileAll), block_rule(kProfilePublic, false)}, FirewallState::Allowed},
        {"block on an off profile does not count", private_public, {{2, true}, {4, false}},
         {allow_rule(kProfilePrivate), block_rule(kProfilePublic)}, FirewallState::Allowed},
        {"two allow rules together cover", private_public, all_on,
         {allow_rule(kProfilePrivate), allow_rule(kProfilePublic, kProtocolTcp)}, FirewallState::Allowed},
        {"disabled allow rule", kProfilePrivate, all_on, {disabled_allow}, FirewallState::Blocked},
        {"rule of another program", kProfilePrivate, all_on, {other_exe}, FirewallState::Blocked},
        {"outbound rule never counts", kProfilePrivate, all_on, {outbound}, FirewallState::Blocked},
        {"profile bits beyond the fixed three", 8 | 16, {{8, true}, {16, true}}, {allow_rule(8)},
         FirewallState::Blocked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh firewall for each case, so that no rule of an earlier case is still in force.
        auto firewall = std::make_shared<MemoryFirewall>();
        firewall->active = c.active;
        firewall->enabled_per_profile = c.enabled;
        for (const auto& rule : c.rules) firewall->add_rule(rule);
        EXPECT_EQ(query_firewall_state(*firewall, std::string(kExe)), c.expected);
    }
}

// Once no active profile has its firewall on, the answer is settled. The block rule must not
// matter then, and the rule list must not even be fetched.
TEST_F(FirewallTest, NotNeededLogsNoCheckLineAndReadsNoRules) {
    firewall_->enabled_per_profile = {{2, false}};
    firewall_->add_rule(block_rule(kProfileAll));
    EXPECT_EQ(query_firewall_state(*firewall_, std::string(kExe)), FirewallState::NotNeeded);
    EXPECT_EQ(lines_containing("firewall check"), 0u);
    // The text has to be the name MemoryFirewall records for fetching the rules, so keep the two
    // in step.
    EXPECT_EQ(std::count(firewall_->calls.begin(), firewall_->calls.end(), "policy.rules"), 0);
}

// The active mask is 2 | 4 = 6 and both profiles are on, so relevant is 6 too. The TCP rule gives
// allowed=2 and the block rule blocked=4, which fails on both counts: profile 4 is not allowed,
// and it is blocked.
TEST_F(FirewallTest, CheckLineCarriesTheMasks) {
    firewall_->active = kProfilePrivate | kProfilePublic;
    firewall_->add_rule(allow_rule(kProfilePrivate, kProtocolTcp));
    firewall_->add_rule(block_rule(kProfilePublic));
    EXPECT_EQ(query_firewall_state(*firewall_, std::string(kExe)), FirewallState::Blocked);
    EXPECT_EQ(lines_containing("debug firewall check active=6 relevant=6 allowed=2 blocked=4"), 1u) << log_.str();
}

// Without a path no rule can be matched, so the query has to return before its first call to the
// firewall.
TEST_F(FirewallTest, WithoutExecutablePathTheStateIsUnknownAndNothingIsLogged) {
    EXPECT_EQ(query_firewall_state(*firewall_, std::nullopt), FirewallState::Unknown);
    EXPECT_TRUE(firewall_->calls.empty());
    EXPECT_TRUE(log_.str().empty());
}

TEST_F(FirewallTest, RuleMatchingIgnoresCaseAndExpandsVariables) {
    ::setenv("LUMIDOCK_FW_TEST_DIR", "/Opt/LUMIDOCK", 1);
    ::unsetenv("LUMIDOCK_FW_TEST_UNSET");
    // The rules carry different profiles so that the results can be told apart: private marks the
    // rule in capitals and public the one with a variable.
    auto upper = allow_rule(kProfilePrivate);
    upper.application = "/OPT/Lumidock/LUMIDOCK";
    auto variable = allow_rule(kProfilePublic);
    // Expands to "/Opt/LUMIDOCK/lumidock", which equals kExe only after lower-casing. Expansion
    // has to come first, because names of environment variables are case-sensitive here and a
    // lower-cased name would not be found.
    variable.application = "%LUMIDOCK_FW_TEST_DIR%/lumidock";
    auto unset = allow_rule(kProfileDomain);
    // An unset variable stays in the text as written, so this path matches nothing.
    unset.application = "%LUMIDOCK_FW_TEST_UNSET%/lumidock";
    auto no_application = allow_rule(kProfileAll);
    // A rule that names no application is not taken as this program's, although it covers all
    // profiles.
    no_application.application = std::nullopt;
    auto outbound = allow_rule(kProfileAll);
    outbound.direction = kDirectionOut;
    for (const auto& rule : {upper, variable, unset, no_application, outbound}) firewall_->add_rule(rule);

    auto found = firewall_rules_for_exe(*firewall_, kExe);
    ASSERT_TRUE(found.has_value());
    // Stops the test here if the size is wrong, since the next lines index both elements. They
    // also expect the order of the rule list to be kept.
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].profiles, kProfilePrivate);
    EXPECT_EQ((*found)[1].profiles, kProfilePublic);
    EXPECT_TRUE((*found)[0].allow);
    ::unsetenv("LUMIDOCK_FW_TEST_DIR");
}

// The lookup is passed in, so the result does not depend on the environment of the test run. A
// lone percent sign and an empty pair stay as they are. In "%A%%A%" the second sign closes the
// first name and the third opens the next.
TEST(FirewallText, EnvironmentExpansion) {
    auto lookup = [](const std::string& name) -> std::optional<std::string> {
        if (name == "A") return "alpha";
        if (name == "ProgramFiles") return "C:\\Program Files";
        // The byte 0xff is not valid UTF-8, and such a value is treated like an unset variable:
        // the text keeps "%BAD%".
        if (name == "BAD") return std::string("\xff");
        return std::nullopt;
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no variables", "no variables"},
        {"%A%", "alpha"},
        {"%ProgramFiles%\\Lumidock\\lumidock.exe", "C:\\Program Files\\Lumidock\\lumidock.exe"},
        {"x%A%y%A%z", "xalphayalphaz"},
        {"%UNSET%\\a", "%UNSET%\\a"},
        {"%BAD%", "%BAD%"},
        {"100%", "100%"},
        {"a%%b", "a%%b"},
        {"%A%%A%", "alphaalpha"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(expand_environment_variables(input, lookup), expected) << input;
}

// Lower-casing works on Unicode characters and not on single bytes, so umlauts and Greek letters
// change too.
TEST(FirewallText, LowerCaseIsUnicode) {
    EXPECT_EQ(lower_case("/OPT/Ärger/ÖL/ΣΟΦΙΑ"), "/opt/ärger/öl/σοφια");
    // A byte that is not valid UTF-8 becomes U+FFFD, whose UTF-8 form is EF BF BD, instead of
    // making the call fail.
    EXPECT_EQ(lower_case("a\xff"), "a\xEF\xBF\xBD");
}

TEST(FirewallText, ErrorTextShowsTheCodeInHex) {
    // The code is a signed 32-bit number and this one is negative after the cast. The text must
    // show its bits as eight hex digits, not a minus sign.
    EXPECT_EQ((FirewallError{static_cast<std::int32_t>(0x80070005u), "Access is denied."}.text()),
              "Access is denied. (0x80070005)");
    EXPECT_EQ((FirewallError{0x24, ""}.text()), "0x00000024");
}

TEST(FirewallText, StateNames) {
    EXPECT_EQ(firewall_state_name(FirewallState::NotNeeded), "NotNeeded");
    EXPECT_EQ(firewall_state_json(FirewallState::NotNeeded), "not_needed");
    EXPECT_EQ(firewall_state_json(FirewallState::Allowed), "allowed");
    EXPECT_EQ(firewall_state_json(FirewallState::Blocked), "blocked");
    EXPECT_EQ(firewall_state_json(FirewallState::Unknown), "unknown");
}

// Every call of a query can fail; a failure of the rule's name is ignored, one
// of its application name skips the rule, and every other failure makes the
// state Unknown with the WARN line.
TEST_F(FirewallTest, AFailureAtAnyCallOfTheQuery) {
    // Used for the clean run and for each failing run, so that index i means the same call in
    // both. One rule is ours and one is another program's, because skipping them leads to
    // different states.
    auto setup = [](MemoryFirewall& firewall) {
        firewall.active = kProfilePrivate | kProfilePublic;
        firewall.add_rule(allow_rule(kProfileAll, kProtocolTcp));
        auto other = allow_rule(kProfileAll);
        other.application = "/usr/bin/other";
        firewall.add_rule(other);
    };
    auto clean = std::make_shared<MemoryFirewall>();
    setup(*clean);
    ASSERT_EQ(query_firewall_state(*clean, std::string(kExe)), FirewallState::Allowed);
    // Makes sure that the clean run recorded enough calls for the loop below to be worth running.
    ASSERT_GT(clean->calls.size(), 8u);

    for (std::size_t i = 0; i < clean->calls.size(); ++i) {
        const auto& call = clean->calls[i];
        SCOPED_TRACE(std::to_string(i) + " " + call);
        clear_log();
        auto firewall = std::make_shared<MemoryFirewall>();
        setup(*firewall);
        // Up to this index the run equals the clean one, so the failure hits the call named in the
        // trace.
        firewall->fail_at = i;
        const auto state = query_firewall_state(*firewall, std::string(kExe));
        if (call == "rule.name") {
            EXPECT_EQ(state, FirewallState::Allowed);
        } else if (call == "rule.application_name") {
            // Our rule skipped: blocked; the other program's skipped: allowed.
            EXPECT_NE(state, FirewallState::Unknown);
            // Skipping one rule still gives a readable state, so there must be no warning.
            EXPECT_EQ(lines_containing("firewall state unreadable"), 0u);
        } else {
            EXPECT_EQ(state, FirewallState::Unknown);
            EXPECT_EQ(lines_containing("warning firewall state unreadable error=\"Access is denied. (0x80070005)\""), 1u)
                << log_.str();
        }
    }
}

// Three of the five rules are inbound rules for this program: the private allow, the disabled
// block and the one in capitals. They go, the outbound rule and the other program's rule stay, and
// one new rule comes: 5 - 3 + 1 = 3.
TEST_F(FirewallTest, HelperReplacesOldRulesByOneAllowRule) {
    // Disabled and blocking, yet still replaced: removal looks at program and direction, not at
    // action or enabled.
    auto block = block_rule(kProfilePublic, false);
    block.name = "Lumidock old";
    firewall_->add_rule(allow_rule(kProfilePrivate, 17));
    firewall_->add_rule(block);
    auto outbound = allow_rule(kProfileAll);
    outbound.direction = kDirectionOut;
    firewall_->add_rule(outbound);
    auto upper = allow_rule(kProfileDomain);
    upper.application = "/OPT/LUMIDOCK/LUMIDOCK";
    firewall_->add_rule(upper);
    // Another program's rule of the same name stays: removal goes by the
    // unique temporary name.
    auto other = allow_rule(kProfileAll);
    other.application = "/usr/bin/other";
    firewall_->add_rule(other);

    ASSERT_TRUE(add_firewall_rule(*firewall_, std::string(kExe), "Lets the phone reach Lumidock").has_value());

    // Collects the call right before each removal. It must be the rename, since the firewall
    // removes by name and only the temporary name is unique. Index i - 1 exists because the rules
    // are read before one is removed.
    std::vector<std::string> removed;
    for (std::size_t i = 0; i < firewall_->calls.size(); ++i)
        if (firewall_->calls[i] == "rules.remove") removed.push_back(firewall_->calls[i - 1]);
    EXPECT_EQ(removed, (std::vector<std::string>{"rule.set_name", "rule.set_name", "rule.set_name"}));
    // The lines give the rule's old name, not the temporary one it had when it was removed.
    EXPECT_EQ(lines_containing("info removed firewall rule for this EXE rule=\"Lumidock\" allow=true"), 2u) << log_.str();
    EXPECT_EQ(lines_containing("info removed firewall rule for this EXE rule=\"Lumidock old\" allow=false"), 1u);
    EXPECT_EQ(lines_containing("info firewall allow rule added exe=\"/opt/Lumidock/lumidock\""), 1u);

    auto mine = firewall_rules_for_exe(*firewall_, kExe);
    ASSERT_TRUE(mine.has_value());
    ASSERT_EQ(mine->size(), 1u);
    const auto rules = firewall_->rules_data();
    ASSERT_EQ(rules.size(), 3u);  // outbound, other program, new
    EXPECT_EQ(rules[0].direction, kDirectionOut);
    EXPECT_EQ(rules[1].application, "/usr/bin/other");
    const auto& added = rules[2];
    EXPECT_EQ(added.name, "Lumidock");
    EXPECT_EQ(added.description, "Lets the phone reach Lumidock");
    EXPECT_EQ(added.application, kExe);
    // Any protocol on all profiles, so the new rule alone is enough for the Allowed state checked
    // at the end.
    EXPECT_EQ(added.protocol, kProtocolAny);
    EXPECT_EQ(added.direction, kDirectionIn);
    EXPECT_EQ(added.profiles, kProfileAll);
    EXPECT_EQ(added.action, kActionAllow);
    EXPECT_TRUE(added.enabled);
    EXPECT_EQ(query_firewall_state(*firewall_, std::string(kExe)), FirewallState::Allowed);
}

TEST_F(FirewallTest, RenamedRulesGetIndexedNames) {
    std::vector<std::string> names_at_removal;
    // Notes the name at the moment of removal, as the renamed rule is gone afterwards, then passes
    // the call on so that the list really changes.
    struct Recording : MemoryFirewall {
        // Must be set before the first removal. The vector it points to is declared before the
        // firewall in the test and so outlives it.
        std::vector<std::string>* names = nullptr;
        FirewallResult<void> remove(const std::string& name) override {
            names->push_back(name);
            return MemoryFirewall::remove(name);
        }
    };
    auto firewall = std::make_shared<Recording>();
    firewall->names = &names_at_removal;
    // Three rules of the same name: the index in the temporary name is what tells them apart for
    // removal.
    for (int i = 0; i < 3; ++i) firewall->add_rule(allow_rule(kProfileAll));
    ASSERT_TRUE(add_firewall_rule(*firewall, std::string(kExe), "d").has_value());
    EXPECT_EQ(names_at_removal, (std::vector<std::string>{"Lumidock (replaced 0)", "Lumidock (replaced 1)",
                                                          "Lumidock (replaced 2)"}));
    EXPECT_EQ(lines_containing("removed firewall rule for this EXE"), 3u);
    EXPECT_EQ(firewall->rules_data().size(), 1u);
}

TEST_F(FirewallTest, HelperWithoutExecutablePathFails) {
    auto result = add_firewall_rule(*firewall_, std::nullopt, "d");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "Unspecified error (0x80004005)");
}

// The helper stops at the first failure; what it removed stays removed and
// no new rule is added. A failed rename falls back to removal by the old name.
TEST_F(FirewallTest, AFailureAtAnyCallOfTheHelper) {
    // The old rules are called "first" and "second", so a rule named "Lumidock" can only be the
    // new one.
    auto setup = [](MemoryFirewall& firewall) {
        auto first = allow_rule(kProfilePrivate);
        first.name = "first";
        auto second = block_rule(kProfilePublic);
        second.name = "second";
        firewall.add_rule(first);
        firewall.add_rule(second);
    };
    auto clean = std::make_shared<MemoryFirewall>();
    setup(*clean);
    ASSERT_TRUE(add_firewall_rule(*clean, std::string(kExe), "d").has_value());

    for (std::size_t i = 0; i < clean->calls.size(); ++i) {
        const auto& call = clean->calls[i];
        SCOPED_TRACE(std::to_string(i) + " " + call);
        clear_log();
        auto firewall = std::make_shared<MemoryFirewall>();
        setup(*firewall);
        firewall->fail_at = i;
        auto result = add_firewall_rule(*firewall, std::string(kExe), "d");
        // Tells how many old rules were gone before the failure.
        const auto removed_lines = lines_containing("removed firewall rule for this EXE");
        if (call == "rule.set_name") {
            ASSERT_TRUE(result.has_value());
            // Both old rules are gone in spite of the failed rename, and the new one is in place.
            EXPECT_EQ(firewall->rules_data().size(), 1u);
            EXPECT_EQ(firewall->rules_data()[0].name, "Lumidock");
        } else if (call == "rule.name") {
            // The rule name is only needed when renaming fails too.
            EXPECT_TRUE(result.has_value());
        } else if (call == "rule.application_name") {
            // That rule is not seen as ours and stays.
            ASSERT_TRUE(result.has_value());
            // One old rule that was not recognised, plus the new one.
            EXPECT_EQ(firewall->rules_data().size(), 2u);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().code, MemoryFirewall::kInjectedCode);
            EXPECT_EQ(lines_containing("firewall allow rule added"), 0u);
            for (const auto& rule : firewall->rules_data()) EXPECT_NE(rule.name, "Lumidock");
            // If the failure comes after one removal, 2 - 1 = 1 old rule is left. This needs one
            // log line for each rule that was really removed.
            EXPECT_EQ(firewall->rules_data().size(), 2u - removed_lines);
        }
    }
}

}  // namespace
}  // namespace lumidock::shell
