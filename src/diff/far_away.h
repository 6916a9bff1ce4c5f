// --diff's far-away candidates: a string found farther from every change than any
// rule reaches is selected whatever the other rules become, which settles or
// pins a region without a round.
#pragma once

#include <cstdint>

#include "diff/diff_search.h"

bool far_from_changes(const DiffResult& result, std::int64_t at, int n);
bool occurs_far_away(DiffSearch& state, int k, int extra);
bool inside_a_long_run(const DiffSearch& state, int k);
