/*
 * Settles each rule's expected count through effective_expect, where a negative value means none,
 * and compares it with the count the finished pass selected for that rule.
 */
#include "engine/expectations.h"

bool has_expectations(const RuleTable& rules, std::int64_t expect) {
  for (int k = 0; k < rules.count; ++k) {
    if (effective_expect(rules.rules[static_cast<std::size_t>(k)], expect) >= 0) return true;
  }
  return false;
}

bool expectations_hold(const PassResult& result, const RuleTable& rules, std::int64_t expect,
                       const char* where, std::FILE* report) {
  bool held = true;
  for (int k = 0; k < rules.count; ++k) {
    const Rule& rule = rules.rules[static_cast<std::size_t>(k)];
    const std::int64_t expected = effective_expect(rule, expect);
    // The counts are matched to rules by index alone, so result must come from a pass over this
    // same table.
    const std::int64_t found = result.selected[static_cast<std::size_t>(k)];
    // Zero is a real expectation: with 0 expected and 3 found, the rule is reported.
    if (expected < 0 || found == expected) continue;
    // The loop goes on after a miss, so one call reports every rule that missed.
    held = false;
    const char* name = rule_shown_name(rule);
    if (rules.count == 1 && name[0] == '\0') {
      std::fprintf(report, "%sexpected %lld %s, found %lld\n", where,
                   static_cast<long long>(expected), expected == 1 ? "match" : "matches",
                   static_cast<long long>(found));
    } else {
      std::fprintf(report, "%srule %d (%s): expected %lld %s, found %lld\n", where, k + 1, name,
                   static_cast<long long>(expected), expected == 1 ? "match" : "matches",
                   static_cast<long long>(found));
    }
  }
  return held;
}
