// Where a --diff pass's selected matches were (KeptMatches): the pass's hook that
// keeps them, and the reading of what it kept.
#pragma once

#include <cstdint>

#include "diff/diff_search.h"

void forget_matches(KeptMatches& kept, int rules);
// Runs the pass with keep_match as its hook, into state.pass and state.kept: split among
// state.inputs.jobs workers (engine/split_pass.h) where it can be, with the same result;
// true where it was.
bool keeping_pass(DiffSearch& state, PassSettings& pass);
// The pool keep_match fills: set by whoever runs the pass with it.
extern KeptMatches* keeping;
void keep_match(int rule, std::int64_t first_offset, const unsigned char*, int,
                const unsigned char*, int);
bool all_matches_kept(const KeptMatches& kept, int rule);
int first_kept_of(const KeptMatches& kept, int rule);
int next_kept_after(const KeptMatches& kept, int slot);
std::int64_t kept_at(const KeptMatches& kept, int slot);
bool selected_once_at(const DiffSearch& state, int index, std::int64_t start);
