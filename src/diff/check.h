// --diff's checks of the rules found: applied to OLD they give NEW, each selected
// once at its place (else the regions that failed are searched further), and
// applied to NEW an expectation fails.
#pragma once

#include <cstdint>

#include "diff/diff_search.h"

// Checks of NEW that grow a rule before one is pinned instead.
constexpr int MAX_REFUSALS = 4;

int first_faulty_rule(const DiffSearch& state, const RuleTable& rules, std::int64_t& first_wrong);
void report_failed_check(const DiffSearch& state, const RuleTable& rules);
bool grow_what_failed(DiffSearch& state, const RuleTable& rules);
bool refuses_new(DiffSearch& state, const RuleTable& rules, bool last);
