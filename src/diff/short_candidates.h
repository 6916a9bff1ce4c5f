// --diff's short candidates: the 3-byte strings a round's regions would try next,
// noted and then looked for together in one scan of OLD.
#pragma once

#include "diff/diff_search.h"

bool note_short_candidate(DiffSearch& state, int k, int extra, bool other_split = false);
bool note_short_candidates(DiffSearch& state, int k);
void settle_short_candidates(DiffSearch& state);
