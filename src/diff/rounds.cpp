// --diff's search: finding the changed regions in one read of both files, growing
// every unsettled region's context together (one counting pass over OLD a round, of
// the candidates, with the settled rules' effect read from where the candidates
// matched: doubling, then narrowing, or straight to the context that the few
// other places a candidate matched call for), and checking the result by where
// the rules match in one more pass. The rounds are here; find_diff_rules runs it all.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/fail.h"
#include "diff/check.h"
#include "diff/context.h"
#include "diff/far_away.h"
#include "diff/kept_matches.h"
#include "diff/regions.h"
#include "diff/short_candidates.h"
#include "diff/uniqueness.h"
#include "engine/scan_variant.h"

namespace {

// Rounds that grow the regions an applied check found wrong; each at least
// doubles them, so a few suffice unless the pass itself is at fault.
constexpr int MAX_REPAIRS = 16;

Pattern pattern;  // 16 KiB: static, not on the stack

// Whether the regions are placed as `then` has them (a rule is made from its region alone).
bool same_regions(const DiffResult& result, const std::array<DiffRegion, MAX_RULES>& then,
                  int then_count) {
  if (result.count != then_count) return false;
  for (int k = 0; k < result.count; ++k) {
    const DiffRegion& now = result.regions[static_cast<std::size_t>(k)];
    const DiffRegion& was = then[static_cast<std::size_t>(k)];
    if (now.start != was.start || now.stop != was.stop || now.pin != was.pin) return false;
  }
  return true;
}

bool same_as_counted(const DiffSearch& state) {
  return same_regions(state.result, state.memo.built, state.memo.built_count);
}

// The rules for the regions as placed, in offset order: every region's, or in a
// search round only the unsettled ones' candidates (rule_of_region says which).
void build_rules(DiffSearch& state, RuleTable& rules, bool unsettled_only) {
  const DiffResult& result = state.result;
  const DiffInputs& inputs = state.inputs;
  RoundMemo& memo = state.memo;
  rules.count = 0;
  rules.pool_used = 0;
  memo.built_count = -1;
  for (int k = 0; k < result.count; ++k) {
    const DiffRegion& region = result.regions[static_cast<std::size_t>(k)];
    memo.rule_of_region[static_cast<std::size_t>(k)] = -1;
    if (unsettled_only && settled(region)) continue;
    memo.rule_of_region[static_cast<std::size_t>(k)] = rules.count;
    const auto length = static_cast<int>(region.stop - region.start);
    read_at(inputs.old_fd, pattern.value.data(), length, region.start, inputs.old_name);
    read_at(inputs.new_fd, pattern.replacement.data(), length, region.start, inputs.new_name);
    pattern.length = length;
    std::fill_n(pattern.mask.begin(), length, 0xFF);
    pattern.find_only = false;
    pattern.has_replacement = true;
    pattern.replacement_length = length;
    pattern.replace_mask_length = 0;
    std::snprintf(pattern.name.data(), pattern.name.size(), "site-%d", k + 1);
    pattern.options = RuleOptions{};
    pattern.options.expect = 1;
    std::snprintf(pattern.options.label.data(), pattern.options.label.size(), "site-%d", k + 1);
    if (region.pin != DiffRegion::Pin::None) {
      pattern.options.range_start = region.start;
      pattern.options.range_end = region.stop;
    }
    if (const char* full = no_room_for(rules, pattern)) fail("rebyte: --diff: %s\n", full);
    add_pattern(rules, pattern);
  }
  if (rules.count == result.count) {
    std::copy_n(result.regions.begin(), result.count, memo.built.begin());
    memo.built_count = result.count;
  }
}

// The rules applied to OLD from its start, as --rules applies them, into
// state.pass, each match's place kept. With every region's rule, as in the first
// round and the check, the output is compared with NEW as it is made (nothing is
// written); a round of only some rules counts. A read error fails the run.
void count_pass(DiffSearch& state, const RuleTable& rules) {
  const DiffInputs& inputs = state.inputs;
  PassResult& pass_result = state.pass;
  if (lseek(inputs.old_fd, 0, SEEK_SET) < 0) fail_reading(inputs.old_name, errno);
  const bool every_region = state.memo.built_count >= 0;
  PassSettings pass;
  pass.rules = &rules;
  pass.matching = Matching::LeftmostFirst;
  pass.output = every_region ? PassOutput::Copy : PassOutput::Count;
  pass.input_fd = inputs.old_fd;
  pass.compare_fd = every_region ? inputs.new_fd : -1;
  keeping_pass(state, pass);
  if (pass_result.read_errno != 0) fail_reading(inputs.old_name, pass_result.read_errno);
  // Its counts are of the part read before: no round may go on from them.
  if (pass_result.input_changed) {
    fail_shorter(inputs.old_name);
  }
  if (pass_result.write_errno != 0) {
    fail_reading(inputs.new_name, pass_result.write_errno);
  }
  state.memo.applied_gives_new =
      every_region && pass_result.first_difference < 0 && pass_result.output_bytes == inputs.size;
}

//
// One round: every unsettled region's candidate counted, with every other rule in
// place. Only the candidates are in the pass, which then costs less than one with
// every rule: a settled rule is selected only at its own place, apart from every
// candidate's, so all it would change is to take a candidate's matches that start
// inside it, and those are read from the places kept. A settled rule that a
// candidate would disturb is found by the check and searched again.
//
// A few rules are found as fast as one (Teddy's buckets, or the pair table), so
// with at most as many regions as the scanner in use finds that way
// (scan_few_rules_most) every round has every region's rule: it is compared with
// NEW as the check is, and the last round, whose rules are all final, is the check.
// With the regions settled without a round (above), the 1 GiB image with 10
// changed sites takes 2 passes over OLD, the check among them, in place of 3.
bool few_regions(const DiffResult& result) {
  return result.count <= scan_few_rules_most();
}

// The other split: a region settled with an even number of context bytes (half
// before the change, half after) was found not unique with one byte less, the
// odd one of it after the change; with that byte before the change instead it
// may be unique ("1ab 2ab": the second a needs the 2 before it, not the b after).
// So its search goes on from there, in the next round (that the other regions
// mostly need anyway), unless that candidate is found far from every change as
// above. A region searched so already, or whose split an end of the file
// decides, is left as it is.
void consider_other_split(DiffSearch& state, int k) {
  DiffRegion& region = state.result.regions[static_cast<std::size_t>(k)];
  RegionSearch& search = region.search;
  if (region.pin != DiffRegion::Pin::None || search.hi == NONE || search.hi < 2 ||
      search.hi % 2 != 0 || search.lo != search.hi - 1 || search.other_split == search.hi - 1 ||
      search.hi - 1 < search.floor) {
    return;
  }
  if (!take_other_split(region, search.hi - 1, state.inputs)) return;
  search.other_split = search.hi - 1;
  const bool few = few_regions(state.result);
  if (few && occurs_far_away(state, k, search.hi - 1)) return;
  search.lo = search.hi - 2;
  search.jump = -1;
  if (!few) note_short_candidate(state, k, search.hi - 1);
}

// A candidate with an odd extra context not unique in its split: the next round
// tries the same context split the other way, where it differs and nothing
// known yet makes it needless (the next longer one, the same in either split,
// known not unique; a known unique one of the other split, which the switch
// would change). 1 GiB with 10 sites: a 1-byte change whose first guess, 1 byte
// before and 2 after, matched elsewhere, and 2 before and 1 after did not.
void switch_split(DiffRegion& region, const DiffInputs& inputs) {
  RegionSearch& search = region.search;
  const int e = search.extra;
  if (e % 2 == 0 || search.other_split == e || search.lo != e ||
      (search.hi != NONE && search.hi % 2 != 0)) {
    return;
  }
  if (!take_other_split(region, e, inputs)) return;
  search.other_split = e;
  search.lo = e - 1;
  search.jump = e;
}

// Rounds a candidate waits for the rule that took its place to change (see search_round).
constexpr int MAX_WAITS = 16;

// Region k's candidate, rule `rule` of the round, found not unique: its search
// goes on from the matches seen, or it is pinned.
void not_unique(DiffSearch& state, int k, int rule) {
  DiffRegion& region = state.result.regions[static_cast<std::size_t>(k)];
  RegionSearch& search = region.search;
  search.lo = search.extra;
  if (search.hi == NONE && search.lo >= max_extra(region, state.inputs)) {
    region.pin = DiffRegion::Pin::NotUnique;
    return;
  }
  if (all_matches_kept(state.kept, rule)) {
    set_jump(state, k, rule);
  } else {
    bound_from_far_places(state, k, rule);
  }
  if (region.pin == DiffRegion::Pin::None) raise_past_overlaps(region, state.inputs);
  if (region.pin == DiffRegion::Pin::None) switch_split(region, state.inputs);
}

// --- Searching without a round: a region whose candidate is found in OLD far from
// every change knows it is not unique (as for occurs_far_away), which a round
// would find only by counting every match of it: the strings of 4 to 8 bytes that
// the first guesses of a disk image are, inside zeros or file system tables, match
// hundreds of thousands to millions of times, and the candidates of a region in a
// repeated block as often as the block repeats (ext4, 256 MiB: 7 of the rounds' 9
// passes took 0.6 to 0.8 s for the few such candidates among them). So before each
// round every unsettled region's candidate is looked for beside the region, past
// the reach of its own change, in a few blocks of OLD, and while it is found its
// search goes on past where the copy found stops agreeing with it
// (least_extra_apart_at, as set_jump does from the kept matches).
constexpr std::int64_t FREQUENT_LOOK = 256 * 1024;  // a string every few KiB is found in it
constexpr int MOST_GROWTHS = 64;  // per region and round: doubling reaches the limit in 13

// Whether any region's search moved on (its rule may then overlap another's).
bool grow_past_far_copies(DiffSearch& state) {
  DiffResult& result = state.result;
  const DiffInputs& inputs = state.inputs;
  bool grew = false;
  for (int k = 0; k < result.count; ++k) {
    DiffRegion& region = result.regions[static_cast<std::size_t>(k)];
    RegionSearch& search = region.search;
    for (int growths = 0; growths < MOST_GROWTHS && !settled(region); ++growths) {
      const int extra = candidate(region, inputs);
      std::int64_t budget = FREQUENT_LOOK;
      const std::int64_t from = std::clamp<std::int64_t>(
          region.end + 2 * MAX_PATTERN, 0, std::max<std::int64_t>(0, inputs.size - budget));
      std::int64_t at = 0;
      // A candidate that holds one not found from the same place is not found either
      // (codelike 256 MiB: 1,000 regions, each read 256 KiB beside it at every round).
      const Sides context = sides(region, extra, inputs);
      const std::int64_t start = region.first - context.before;
      const std::int64_t stop = region.end + context.after;
      if (search.unseen_from == from && start <= search.unseen_start &&
          stop >= search.unseen_stop) {
        break;
      }
      if (!occurs_far_away_from(state, k, extra, from, budget, &at)) {
        search.unseen_from = from;
        search.unseen_start = start;
        search.unseen_stop = stop;
        break;
      }
      grew = true;
      search.extra = extra;
      search.jump = -1;
      search.lo = extra;
      // Every context less than where that copy stops agreeing matches there too.
      int apart = 0;
      if (least_extra_apart_at(state, k, extra, at, apart) && apart > extra + 1) {
        search.lo = std::min(apart, search.hi) - 1;
        if (apart < search.hi) search.jump = apart;
      }
      if (search.hi == NONE && search.lo >= max_extra(region, inputs)) {
        region.pin = DiffRegion::Pin::NotUnique;
        break;
      }
      raise_past_overlaps(region, inputs);
      if (region.pin == DiffRegion::Pin::None) switch_split(region, inputs);
      if (settled(region)) consider_other_split(state, k);
    }
  }
  settle_short_candidates(state);  // the other splits noted, before the regions move
  return grew;
}

// Whether the region's rule next round differs from the one just counted.
bool moves(const DiffRegion& region, const DiffInputs& inputs) {
  if (region.pin != DiffRegion::Pin::None) return true;  // pinned in this round
  const Sides next = sides(region, candidate(region, inputs), inputs);
  return region.first - next.before != region.start || region.end + next.after != region.stop;
}

// Region k's search moved on from its candidate's count (rule `index` of the
// round), or held back (memo.blocked) to wait for the others to change.
void take_count(DiffSearch& state, const RuleTable& rules, int k, int index) {
  DiffRegion& region = state.result.regions[static_cast<std::size_t>(k)];
  RegionSearch& search = region.search;
  const Rule& rule = rules.rules[static_cast<std::size_t>(index)];
  const bool overlapping = occurs_overlapping_before(state, rule, region.start);
  const bool unique = !overlapping && unique_with_settled_in_place(state, k, index);
  // Not unique whatever the others do where it occurs overlapping before its own
  // place (in a run of zeros, where the candidates of many take each other's).
  if (!unique && !overlapping && state.kept.matches_seen[static_cast<std::size_t>(index)] == 0 &&
      search.waits < MAX_WAITS) {
    state.memo.blocked[static_cast<std::size_t>(k)] = true;
    return;
  }
  search.jump = -1;
  const bool few = few_regions(state.result);
  if (unique) {
    search.hi = search.extra;
    if (few && search.lo < search.hi - 1 && occurs_far_away(state, k, search.hi - 1)) {
      search.lo = search.hi - 1;
    } else if (!few && search.lo < search.hi - 1 && note_short_candidates(state, k)) {
      return;  // settled, or not, by the scan
    }
  } else {
    not_unique(state, k, index);
  }
  if (settled(region)) consider_other_split(state, k);
}

// A candidate that matched nowhere, its own place taken by another rule: where
// some other rule is yet to change, the same candidate is tried again
// (a 1000-byte pair with 6 changes: a 1-byte change's "00 06" took the place
// of another's "00 06 0a", which then kept a byte of context it did not need
// once the first grew); where none is, the candidate is not unique.
void release_blocked(DiffSearch& state) {
  DiffResult& result = state.result;
  RoundMemo& memo = state.memo;
  bool others_change = false;
  for (int k = 0; k < result.count && !others_change; ++k) {
    const auto j = static_cast<std::size_t>(k);
    others_change = !memo.blocked[j] &&
                    (!settled(result.regions[j]) ||
                     (memo.searched_this_round[j] && moves(result.regions[j], state.inputs)));
  }
  for (int k = 0; k < result.count; ++k) {
    if (!memo.blocked[static_cast<std::size_t>(k)]) continue;
    memo.blocked[static_cast<std::size_t>(k)] = false;
    DiffRegion& region = result.regions[static_cast<std::size_t>(k)];
    ++region.search.waits;
    if (others_change) continue;
    region.search.jump = -1;
    not_unique(state, k, memo.rule_of_region[static_cast<std::size_t>(k)]);
    if (settled(region)) consider_other_split(state, k);
  }
}

void search_round(DiffSearch& state, RuleTable& rules) {
  DiffResult& result = state.result;
  RoundMemo& memo = state.memo;
  for (int k = 0; k < result.count; ++k) {
    memo.searched_this_round[static_cast<std::size_t>(k)] =
        !settled(result.regions[static_cast<std::size_t>(k)]);
  }
  build_rules(state, rules, !few_regions(result));
  count_pass(state, rules);
  ++result.rounds;
  std::int64_t first_wrong = 0;
  if (memo.built_count >= 0 && memo.applied_gives_new &&
      first_faulty_rule(state, rules, first_wrong) < 0) {
    std::copy_n(memo.built.begin(), memo.built_count, memo.checked.begin());
    memo.checked_count = memo.built_count;
  }
  for (int k = 0; k < result.count; ++k) {
    const int index = memo.rule_of_region[static_cast<std::size_t>(k)];
    if (index < 0 || !memo.searched_this_round[static_cast<std::size_t>(k)]) continue;
    take_count(state, rules, k, index);
  }
  settle_short_candidates(state);
  release_blocked(state);
  int unsettled = 0;
  for (int k = 0; k < result.count; ++k) {
    if (!settled(result.regions[static_cast<std::size_t>(k)])) ++unsettled;
  }
  if (state.inputs.verbosity >= 1) {
    std::fprintf(stderr, "rebyte: --diff: round %d: %d rules, %d not yet unique\n", result.rounds,
                 rules.count, unsettled);
  }
}

bool any_unsettled(const DiffResult& result) {
  for (int k = 0; k < result.count; ++k) {
    if (settled(result.regions[static_cast<std::size_t>(k)])) continue;
    return true;
  }
  return false;
}

}  // namespace

bool find_diff_rules(DiffSearch& state, Sha256& old_hash, Sha256& new_hash, RuleTable& rules) {
  DiffResult& result = state.result;
  RoundMemo& memo = state.memo;
  result.rounds = 0;
  memo.built_count = -1;
  memo.checked_count = -1;
  state.shorts.count = 0;
  state.look_budget = state.inputs.size / 4;
  collect_regions(state, old_hash, new_hash);
  rules.count = 0;
  rules.pool_used = 0;
  if (result.count == 0) return true;
  for (int k = 0; k < result.count; ++k) {
    if (inside_a_long_run(state, k)) {
      result.regions[static_cast<std::size_t>(k)].pin = DiffRegion::Pin::NotUnique;
    }
  }
  for (int repairs = 0, refusals = 0;; ++repairs) {
    for (;;) {
      merge_overlapping(state);
      if (!any_unsettled(result)) break;
      if (grow_past_far_copies(state)) continue;
      search_round(state, rules);
    }
    // The check: every rule applied to OLD, the output compared with NEW. A round
    // with every region's rule, placed as they are now, that passed it was it
    // (the last, or one before a round that found less context not unique); else it
    // takes a pass of its own.
    bool passed = false;
    if (!same_as_counted(state)) {
      build_rules(state, rules, false);
      passed = same_regions(result, memo.checked, memo.checked_count);
      if (!passed) count_pass(state, rules);
    }
    std::int64_t first_wrong = 0;
    const bool each_once_in_place = passed || first_faulty_rule(state, rules, first_wrong) < 0;
    if (passed || (each_once_in_place && memo.applied_gives_new)) {
      if (refuses_new(state, rules, refusals++ == MAX_REFUSALS)) return true;
      continue;
    }
    if (each_once_in_place) {
      // Each rule met its expectation where it was made, and still the output is not
      // NEW: nothing to search further, a fault (or a file changed under the run).
      result.first_wrong = state.pass.first_difference >= 0
                               ? state.pass.first_difference
                               : std::min(state.pass.output_bytes, state.inputs.size);
      return false;
    }
    if (state.inputs.verbosity >= 1) report_failed_check(state, rules);
    if (repairs == MAX_REPAIRS || !grow_what_failed(state, rules)) {
      result.first_wrong = first_wrong;
      return false;
    }
  }
}
