// --diff OLD NEW: the rules that turn OLD into NEW, one per changed region, each
// the region's old bytes with the least context that makes it occur exactly once
// in OLD under leftmost-first with all the other rules in place.
#pragma once

#include <climits>
#include <cstdint>

#include "engine/pattern.h"

constexpr int MAX_CONTEXT = MAX_PATTERN / 4;  // --context: with the longest region, a rule fits

struct DiffInputs {
  int old_fd = -1;  // both regular files or devices of the same size, read with pread and the pass
  int new_fd = -1;
  std::int64_t size = 0;
  int context = 0;  // the least context on each side
  int verbosity = 0;
  int jobs = 1;                  // the workers a pass over one of them may be split among (--jobs)
  bool digests_apart = false;    // the digests are made apart, by a worker: the first read compares
  const char* old_name = "OLD";  // as the messages name them
  const char* new_name = "NEW";
};

// A region's search for its least context, kept with the region so that merging
// and moving regions carries each one's state along.
struct RegionSearch {
  static constexpr int NONE = INT_MAX;  // no context known yet to make it unique
  int lo = -1;    // the largest extra context known not to make it unique (-1: none tried)
  int hi = NONE;  // the smallest known to
  int extra = 0;  // this round's candidate
  int jump = -1;  // the least context that sets it apart from every other match seen (-1: none)
  int other_split = -1;  // the odd extra at which the other split was taken up (see switch_split)
  int floor = 0;  // the least extra allowed: less would let the rules apply to NEW (refuses_new)
  int waits = 0;  // rounds its candidate waited for another to stop taking its place
  // The bytes [unseen_start, unseen_stop) of OLD, a candidate looked for beside the region
  // from unseen_from on (grow_past_far_copies) and not found there: nor is any candidate
  // that holds them.
  std::int64_t unseen_from = -1;
  std::int64_t unseen_start = 0;
  std::int64_t unseen_stop = 0;
};

// What the search found: the changed regions, in offset order, and the rules
// for them, rule k for region k.
struct DiffRegion {
  std::int64_t first = 0;    // offset of the first changed byte
  std::int64_t end = 0;      // after the last changed byte
  std::int64_t changed = 0;  // bytes between them that differ
  std::int64_t start = 0;    // the rule's bytes: [start, stop) of OLD
  std::int64_t stop = 0;
  // AppliesToNew: with any context the rules would also be selected once each in
  // NEW, so that the patch would apply to the patched file; pinned, it cannot.
  enum class Pin { None, NotUnique, NeighbourTooClose, AppliesToNew } pin = Pin::None;
  // Where the context is split unevenly (an odd number of bytes), the extra byte
  // goes before the change; else after it.
  bool before_first = false;
  RegionSearch search;
};

struct DiffResult {
  int count = 0;
  std::array<DiffRegion, MAX_RULES> regions{};
  int rounds = 0;  // counting passes over OLD
  // After a failed check: the offset where the rules' output first differs from NEW.
  std::int64_t first_wrong = 0;
};

// --diff: the whole run; writes the rules file to output_name (null: standard
// output) only after the check. Returns the exit status.
int run_diff(const char* old_name, const char* new_name, const char* output_name, int context,
             int verbosity, int jobs);
