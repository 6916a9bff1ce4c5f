/*
 * Compares each rule's selected count with the one expected number and reports each rule that
 * misses it, going on after a miss so that one call shows them all.
 */
#include "expectations.h"

bool expectations_hold(const PassResult& result, const RuleTable& rules, std::int64_t expect,
                       const char* where, std::FILE* report) {
  bool held = true;
  for (int k = 0; k < rules.count; ++k) {
    const std::int64_t found = result.selected[static_cast<std::size_t>(k)];
    if (found == expect) continue;
    held = false;
    const char* name = rules.rules[static_cast<std::size_t>(k)].name.data();
    // A lone rule without a name needs no label; otherwise rules are numbered from 1, so index 0
    // prints as rule 1.
    if (rules.count == 1 && name[0] == '\0') {
      std::fprintf(report, "%sexpected %lld %s, found %lld\n", where,
                   static_cast<long long>(expect), expect == 1 ? "match" : "matches",
                   static_cast<long long>(found));
    } else {
      std::fprintf(report, "%srule %d (%s): expected %lld %s, found %lld\n", where, k + 1, name,
                   static_cast<long long>(expect), expect == 1 ? "match" : "matches",
                   static_cast<long long>(found));
    }
  }
  return held;
}
