// The changed regions of a --diff: found in one read of both files, and kept apart
// (regions whose rules would overlap become one, or are pinned).
#pragma once

#include "diff/diff_search.h"

struct Sha256;
// Hashes both files as it reads them, unless state.inputs.digests_apart.
void collect_regions(DiffSearch& state, Sha256& old_hash, Sha256& new_hash);
// The digest of one of them (slot 0: OLD, 1: NEW) alone, in a read of its own: a
// worker's, beside the search. A window that is a hole is hashed as the zeros it is.
void hash_one(DiffSearch& state, int slot, Sha256& hash);
void merge_overlapping(DiffSearch& state);
