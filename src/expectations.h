// --expect: every rule must have exactly the expected number of selected matches.
#pragma once

#include <cstdint>
#include <cstdio>

#include "pass_types.h"

// True when every rule's selected count is expect. Otherwise writes to report
// one line per rule that missed, naming it, what was expected and what was found,
// each line starting with where (a file name and ": ", or "").
bool expectations_hold(const PassResult& result, const RuleTable& rules, std::int64_t expect,
                       const char* where, std::FILE* report);
