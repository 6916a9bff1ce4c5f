// Leftmost-first matching whose work is linear in the input whatever the data
// (runs of one byte, repeated short patterns, rules of mostly one byte). The
// pass uses it where verifying the prefilter's candidates would cost more than
// its budget; on ordinary data the prefiltered paths stay faster.
//
// Exact rules (every mask byte FF): an Aho-Corasick automaton over the rules.
// Each start offset is decided when the automaton stops extending a rule
// prefix that begins there; the best rule for that start is then the first, in
// rule order, of the rules that are prefixes of the longest such prefix. Every
// start leaves the automaton once, and each leaving is found in constant time
// (the gaps below), so the work is O(input + total rule bytes), with no
// dependence on the rules' lengths or on how they overlap.
//
// Rules with masks, or with per-rule ranges: shift-and over all the rules'
// positions (a bit each), whose matches are known at their ends; a start is
// decided once the automaton is the longest rule's length past it. The work is
// ceil(total rule bytes / 64) word steps per input byte: linear in the input,
// at a cost that grows with the rule set.
//
// Both keep the best rule of each pending start in a ring of 2 * MAX_PATTERN
// entries: a start is pending for at most the longest rule's length. Nothing is
// allocated: the tables are static and only the pages a rule set needs are touched.
#pragma once

#include <array>
#include <cstdint>

#include "engine/pattern.h"

// Total search bytes the exact automaton holds (a state each, plus the start):
// the rule table's bound on pattern bytes. 40 bytes a state, touched as used,
// only once the pass first needs the automaton (160 KiB for 64 rules of 64 bytes).
constexpr int EXACT_MAX_STATES = (1 << 20) + 1;
// Rule positions the shift-and automaton holds: 16384 bits, 256 words, so its
// byte table is 512 KiB when full (128 KiB for one 4096-byte rule).
constexpr int MASKED_MAX_BITS = 16384;
constexpr int LINEAR_RING = 2 * MAX_PATTERN;  // a power of two past the longest pending start
constexpr int LINEAR_FOUND = 256;             // matches handed back by one call

enum class LinearKind {
  None,    // the rules exceed the automata's tables: the pass keeps its prefiltered paths
  Exact,   // Aho-Corasick
  Masked,  // shift-and
};

struct LinearFound {
  int rule;
  std::int64_t start;  // input offset of the match's first byte
};

// Where a scan stands. Offsets count input bytes from the pass's first one.
struct LinearScan {
  std::int64_t next = 0;    // the next byte to consume
  std::int64_t cursor = 0;  // the first position not yet decided; matches before it are handed back
  int state = 0;            // exact: the automaton's state
  bool ended = false;       // final: every pending start has been decided
};

// Builds the automaton for the rules: Exact when every rule is exact and none has
// a range of its own, else Masked when the rules fit its table, else None.
// own_ranges: null, or each rule's selection, whose range is where all of a match
// of that rule must lie and whose alignment where it may begin (a rule does not
// exist elsewhere).
LinearKind prepare_linear(const RuleTable& rules, const Selection* own_ranges);

// Starts a scan at offset, where every earlier byte is decided.
void linear_begin(LinearScan& scan, std::int64_t offset);

// Consumes the bytes from scan.next up to limit (offsets; window[0] is at
// window_offset and holds every byte from scan.cursor on) and decides what it
// can. Hands back at most LINEAR_FOUND matches in found, in order, and returns
// how many; the positions before scan.cursor that are not in a match had none.
// Stops early when found is full: call again until it returns fewer. final: no
// byte follows limit, so every start before it is decided.
int linear_scan(const unsigned char* window, std::int64_t window_offset, std::int64_t limit,
                bool final, LinearScan& scan, std::array<LinearFound, LINEAR_FOUND>& found);

// Steps the automata have taken (bytes consumed, failure links followed, starts
// decided): the tests bound it by a multiple of the input length.
extern std::int64_t linear_work;
