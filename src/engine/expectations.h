// --expect and expect=: each rule with an expectation (its own expect=, else the
// run's --expect) must have exactly that many selected matches.
#pragma once

#include <cstdint>
#include <cstdio>

#include "engine/pass_types.h"

// Whether any rule has an expectation, given the run's --expect (-1: none).
bool has_expectations(const RuleTable& rules, std::int64_t expect);

// True when every rule with an expectation has exactly that many selected
// matches. Otherwise writes to report one line per rule that missed, naming it
// (by its name= where it has one), what was expected and what was found, each
// line starting with where (a file name and ": ", or "").
bool expectations_hold(const PassResult& result, const RuleTable& rules, std::int64_t expect,
                       const char* where, std::FILE* report);
