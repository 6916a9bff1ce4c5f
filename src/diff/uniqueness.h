// Whether a --diff candidate is unique, and how much more context the places it
// matched call for: from the matches kept, the bytes around them, and the
// candidate's own periods (a rule occurring overlapping before its place).
#pragma once

#include <cstdint>

#include "diff/diff_search.h"

bool overlaps_before(const unsigned char* p, int n, const unsigned char* before, int reach);
// The bytes overlaps_before has computed a rule's periods over in this process (for tests).
std::int64_t overlap_border_bytes();
bool occurs_overlapping_before(DiffSearch& state, const Rule& rule, std::int64_t start);
void raise_past_overlaps(DiffRegion& region, const DiffInputs& inputs);
void set_jump(DiffSearch& state, int k, int rule);
bool unique_with_settled_in_place(const DiffSearch& state, int k, int rule);
void bound_from_far_places(DiffSearch& state, int k, int rule);
int least_extra_missing_in_new(const DiffSearch& state, int k, std::int64_t at);
bool least_extra_apart_at(const DiffSearch& state, int k, int extra, std::int64_t at, int& apart);
