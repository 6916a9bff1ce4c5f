// --diff's far-away candidates: a string found farther from every change than any
// rule reaches is selected whatever the other rules become, which settles or
// pins a region without a round.
#pragma once

#include <cstdint>

#include "diff/diff_search.h"

bool far_from_changes(const DiffResult& result, std::int64_t at, int n);
std::int64_t first_far_from(const DiffResult& result, std::int64_t at, int n);
// Within what is left of state.look_budget, from the start of OLD.
bool occurs_far_away(DiffSearch& state, int k, int extra);
// The same from `from` on, within `look_budget`; where found, its offset in *found_at.
bool occurs_far_away_from(DiffSearch& state, int k, int extra, std::int64_t from,
                          std::int64_t& look_budget, std::int64_t* found_at = nullptr);
bool inside_a_long_run(const DiffSearch& state, int k);
