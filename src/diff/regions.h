// The changed regions of a --diff: found in one read of both files, and kept apart
// (regions whose rules would overlap become one, or are pinned).
#pragma once

#include "diff/diff_search.h"

struct Sha256;
void collect_regions(DiffSearch& state, Sha256& old_hash, Sha256& new_hash);
void merge_overlapping(DiffSearch& state);
