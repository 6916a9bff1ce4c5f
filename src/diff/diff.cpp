// --diff: finding the changed regions in one read of both files, growing every
// unsettled region's context together (one counting pass over OLD a round, of
// the candidates, with the settled rules' effect read from where the candidates
// matched: doubling, then narrowing, or straight to the context that the few
// other places a candidate matched call for), and checking the result by where
// the rules match in one more pass.
#include "diff/diff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/fail.h"
#include "base/hex.h"
#include "diff/diff_search.h"
#include "diff/sha256.h"
#include "engine/input.h"
#include "engine/pass.h"
#include "files/file_edit.h"

namespace {

// Rounds that grow the regions an applied check found wrong; each at least
// doubles them, so a few suffice unless the pass itself is at fault.
constexpr int MAX_REPAIRS = 16;

Pattern pattern;  // 16 KiB: static, not on the stack

// Reads exactly n bytes at offset, or fails naming the file.
void read_at(int fd, unsigned char* to, std::int64_t n, std::int64_t offset, const char* what) {
  while (n > 0) {
    const ssize_t got = pread(fd, to, static_cast<std::size_t>(n), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("rebyte: --diff: cannot read %s (%s)\n", what, std::strerror(errno));
    if (got == 0) fail("rebyte: --diff: %s became shorter while it was read\n", what);
    to += got;
    n -= got;
    offset += got;
  }
}

bool settled(const DiffRegion& region) {
  const RegionSearch& search = region.search;
  return region.pin != DiffRegion::Pin::None || (search.hi != NONE && search.hi - search.lo <= 1);
}

std::int64_t changed_span(const DiffRegion& region) {
  return region.end - region.first;
}

// The most extra context a region can take: the pattern limit and the file's ends.
int max_extra(const DiffRegion& region, const DiffInputs& inputs) {
  const std::int64_t room = std::min<std::int64_t>(region.first + (inputs.size - region.end),
                                                   MAX_PATTERN - changed_span(region));
  return static_cast<int>(std::max<std::int64_t>(0, room - 2 * inputs.context));
}

struct Sides {
  std::int64_t before = 0;
  std::int64_t after = 0;
};

// The context for extra bytes beyond the least: split evenly, what one side
// cannot take (at an end of the file) goes to the other. Neither side shrinks
// as extra grows.
Sides sides(const DiffRegion& region, int extra, const DiffInputs& inputs) {
  const int half = region.before_first ? extra - extra / 2 : extra / 2;
  std::int64_t before = inputs.context + half;
  std::int64_t after = inputs.context + extra - half;
  const std::int64_t room_before = region.first;
  const std::int64_t room_after = inputs.size - region.end;
  if (before > room_before) {
    after += before - room_before;
    before = room_before;
  }
  if (after > room_after) {
    before = std::min(room_before, before + after - room_after);
    after = room_after;
  }
  return {before, after};
}

// Takes the other split of an odd context `extra` where it differs (an end of the
// file can decide the split); false, the split unchanged, where it does not.
bool take_other_split(DiffRegion& region, int extra, const DiffInputs& inputs) {
  const Sides now = sides(region, extra, inputs);
  region.before_first = !region.before_first;
  if (sides(region, extra, inputs).before != now.before) return true;
  region.before_first = !region.before_first;
  return false;
}

void place(DiffRegion& region, int extra, const DiffInputs& inputs) {
  const Sides context = sides(region, extra, inputs);
  region.start = region.first - context.before;
  region.stop = region.end + context.after;
}

// Where this round's search goes: where the matches seen say, the first guess,
// one byte less than that, doubling the pattern, or halfway between what is
// known. The first guess is as many bytes as a random string needs to be
// expected at most once in a file this size: it settles most regions of real
// images, and one byte less, tried next, seldom does, so that most regions are
// settled in two rounds. Where the first guess is not unique, its few other
// matches show how much more context sets it apart (set_jump).
int candidate(const DiffRegion& region, const DiffInputs& inputs) {
  const RegionSearch& search = region.search;
  const int most = max_extra(region, inputs);
  if (settled(region)) return search.hi == NONE ? 0 : search.hi;
  if (search.jump > search.lo && search.jump < search.hi) return std::min(search.jump, most);
  if (search.hi != NONE) {
    return search.lo < 0 ? search.hi - 1 : search.lo + (search.hi - search.lo) / 2;
  }
  const auto base = static_cast<int>(changed_span(region)) + 2 * inputs.context;
  if (search.lo < 0) {
    const int bits = 64 - std::countl_zero(static_cast<std::uint64_t>(inputs.size));
    const int first_guess = (bits + 7) / 8;
    return std::clamp(first_guess - base, 0, most);
  }
  return std::min(most, search.lo + std::max(1, base + search.lo));
}

// A pinned region keeps the least context, cut where it would pass halfway to a
// neighbour's change, so that pinned neighbours never overlap.
void place_pinned(DiffSearch& state, int k) {
  DiffResult& result = state.result;
  const DiffInputs& inputs = state.inputs;
  DiffRegion& region = result.regions[static_cast<std::size_t>(k)];
  place(region, 0, inputs);
  if (k > 0) {
    const std::int64_t halfway = (result.regions[k - 1].end + region.first) / 2;
    region.start = std::clamp(region.start, halfway, region.first);
  }
  if (k + 1 < result.count) {
    const std::int64_t halfway = (region.end + result.regions[k + 1].first + 1) / 2;
    region.stop = std::clamp(region.stop, region.end, halfway);
  }
}

void place_one(DiffSearch& state, int k) {
  DiffRegion& region = state.result.regions[static_cast<std::size_t>(k)];
  if (region.pin != DiffRegion::Pin::None) {
    place_pinned(state, k);
    return;
  }
  region.search.extra = candidate(region, state.inputs);
  place(region, region.search.extra, state.inputs);
}

// Regions whose rules would overlap become one, whose search starts afresh;
// where that one would pass the pattern limit, both are pinned instead.
// Repeats until no two overlap.
void merge_overlapping(DiffSearch& state) {
  DiffResult& result = state.result;
  const DiffInputs& inputs = state.inputs;
  for (bool changed = true; changed;) {
    changed = false;
    for (int k = 0; k < result.count; ++k) place_one(state, k);
    int kept = 0;
    for (int k = 0; k < result.count; ++k) {
      const DiffRegion next = result.regions[static_cast<std::size_t>(k)];
      if (kept > 0) {
        DiffRegion& last = result.regions[static_cast<std::size_t>(kept - 1)];
        if (last.stop > next.start) {
          changed = true;
          if (next.end - last.first + 2 * inputs.context <= MAX_PATTERN) {
            last.end = next.end;
            last.changed += next.changed;
            last.pin = DiffRegion::Pin::None;
            last.before_first = false;
            last.search = RegionSearch{};
            place_one(state, kept - 1);
            continue;
          }
          if (last.pin == DiffRegion::Pin::None) last.pin = DiffRegion::Pin::NeighbourTooClose;
          result.regions[static_cast<std::size_t>(kept)] = next;
          if (next.pin == DiffRegion::Pin::None) {
            result.regions[static_cast<std::size_t>(kept)].pin = DiffRegion::Pin::NeighbourTooClose;
          }
          ++kept;
          continue;
        }
      }
      result.regions[static_cast<std::size_t>(kept)] = next;
      ++kept;
    }
    result.count = kept;
  }
}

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

std::array<int, MAX_PATTERN + 1> borders;  // KMP failure function of one rule

// Whether the n bytes p also occur starting 1 to length - 1 bytes before
// `before` (before[-d]: the byte d before their own place; reach of them can be
// read), where leftmost-first would match them first and miss their own place.
// Such an occurrence shifted by d means the pattern has period d, so only the
// periods (from the border chain) are tried, each compared from its end.
bool overlaps_before(const unsigned char* p, int n, const unsigned char* before, int reach) {
  if (reach == 0) return false;
  borders[0] = -1;
  for (int i = 0, k = -1; i < n;) {
    while (k >= 0 && p[k] != p[i]) k = borders[static_cast<std::size_t>(k)];
    borders[static_cast<std::size_t>(++i)] = ++k;
  }
  for (int border = borders[static_cast<std::size_t>(n)]; border > 0;
       border = borders[static_cast<std::size_t>(border)]) {
    const int period = n - border;
    if (period > reach) continue;
    int j = period - 1;
    while (j >= 0 && before[j - period] == p[j]) --j;
    if (j < 0) return true;
  }
  return false;
}

bool occurs_overlapping_before(DiffSearch& state, const Rule& rule, std::int64_t start) {
  const auto reach = static_cast<int>(std::min<std::int64_t>(start, rule.length - 1));
  const DiffInputs& inputs = state.inputs;
  read_at(inputs.old_fd, state.old_block.data(), reach, start - reach, inputs.old_name);
  return overlaps_before(rule.value, rule.length, state.old_block.data() + reach, reach);
}

// OLD from MAX_PATTERN - 1 bytes before a region's longest rule to its end: its
// rules of every size, with what precedes each.
std::array<unsigned char, 2 * MAX_PATTERN> stretch;

// The least extra context from `from` on whose rule does not occur overlapping
// before its own place, which no round would find unique; past max_extra when
// none. In a run of zeros (or of any period) that is the context that reaches
// past the run's start, which doubling would take rounds to find.
int least_extra_not_overlapping(const DiffRegion& region, int from, const DiffInputs& inputs) {
  const int most = max_extra(region, inputs);
  if (from > most) return from;
  const Sides longest = sides(region, most, inputs);
  const std::int64_t base =
      std::max<std::int64_t>(0, region.first - longest.before - (MAX_PATTERN - 1));
  read_at(inputs.old_fd, stretch.data(), region.end + longest.after - base, base, inputs.old_name);
  for (int e = from; e <= most; ++e) {
    const Sides context = sides(region, e, inputs);
    const std::int64_t start = region.first - context.before;
    const auto n = static_cast<int>(region.end + context.after - start);
    const unsigned char* p = stretch.data() + (start - base);
    const auto reach = static_cast<int>(std::min<std::int64_t>(start - base, n - 1));
    if (!overlaps_before(p, n, p, reach)) return e;
  }
  return most + 1;
}

// After a round that found the region's rule not unique: its next candidate
// goes at least as far as its rule stops occurring overlapping before its own
// place; pinned where it never does.
void raise_past_overlaps(DiffRegion& region, const DiffInputs& inputs) {
  RegionSearch& search = region.search;
  const int from = std::max(search.extra + 1, search.jump);
  const int bound = least_extra_not_overlapping(region, from, inputs);
  if (bound > max_extra(region, inputs)) {
    region.pin = DiffRegion::Pin::NotUnique;
  } else if (bound > from) {
    search.lo = std::max(search.lo, bound - 1);
    search.jump = bound;
  }
}

// Each rule's share of the pool is its own: where the matches of a few fill it,
// the others' first matches are still kept (the 256 MiB image of repeated
// blocks: its 250 rules in the blocks took all of it in round 1, and the unique
// rules, their one match not kept, were searched as if they were not).
void forget_matches(KeptMatches& kept, int rules) {
  kept.pool_used = 0;
  kept.kept_per_rule = std::min(MATCHES_PER_RULE, MATCH_POOL / std::max(1, rules));
  std::fill_n(kept.matches_seen.begin(), rules, 0);
  std::fill_n(kept.matches_kept.begin(), rules, 0);
}

// Where the pass's hook (which takes no state of its own) keeps the matches.
KeptMatches* keeping = nullptr;

void keep_match(int rule, std::int64_t first_offset, const unsigned char*, int,
                const unsigned char*, int) {
  KeptMatches& kept = *keeping;
  const auto index = static_cast<std::size_t>(rule);
  ++kept.matches_seen[index];
  if (kept.matches_kept[index] == kept.kept_per_rule || kept.pool_used == MATCH_POOL) return;
  const int slot = kept.pool_used++;
  kept.kept_offset[static_cast<std::size_t>(slot)] = first_offset;
  kept.next_kept[static_cast<std::size_t>(slot)] = -1;
  if (kept.matches_kept[index]++ == 0) {
    kept.first_kept[index] = slot;
  } else {
    kept.next_kept[static_cast<std::size_t>(kept.last_kept[index])] = slot;
  }
  kept.last_kept[index] = slot;
}

bool all_matches_kept(const KeptMatches& kept, int rule) {
  const auto index = static_cast<std::size_t>(rule);
  return kept.matches_kept[index] == kept.matches_seen[index];
}

// The first kept match of a rule, -1 where none was; the next after `slot`.
int first_kept_of(const KeptMatches& kept, int rule) {
  const auto index = static_cast<std::size_t>(rule);
  return kept.matches_kept[index] > 0 ? kept.first_kept[index] : -1;
}

int next_kept_after(const KeptMatches& kept, int slot) {
  return kept.next_kept[static_cast<std::size_t>(slot)];
}

std::int64_t kept_at(const KeptMatches& kept, int slot) {
  return kept.kept_offset[static_cast<std::size_t>(slot)];
}

// Whether rule `index` was selected exactly once, at start, in the last pass.
bool selected_once_at(const DiffSearch& state, int index, std::int64_t start) {
  const auto k = static_cast<std::size_t>(index);
  const KeptMatches& kept = state.kept;
  return state.pass.selected[k] == 1 && kept.matches_seen[k] == 1 && kept.matches_kept[k] == 1 &&
         kept.kept_offset[static_cast<std::size_t>(kept.first_kept[k])] == start;
}

std::array<std::int64_t, MAX_PATTERN + 1> more_before;  // per extra: context added before
std::array<std::int64_t, MAX_PATTERN + 1> more_after;   // and after, over this round's
std::array<unsigned char, MAX_PATTERN> own_before;      // OLD around the region's rule
std::array<unsigned char, MAX_PATTERN> own_after;
std::array<unsigned char, MAX_PATTERN> other_side;  // and beside another match of it
// Per other place a rule matched: its offset and how many bytes beside it agree
// with the region's.
std::array<std::int64_t, MATCHES_PER_RULE> places, same_before, same_after;

// How many of the n bytes of OLD from `at` on (step 1) or back from before it
// (step -1) agree with `own`, read the same way from its first byte. Read in
// pieces growing from 64 bytes, as most places differ within a few.
std::int64_t agreeing(int fd, const char* what, const unsigned char* own, std::int64_t at,
                      std::int64_t n, int step) {
  std::int64_t done = 0;
  for (std::int64_t piece = 64; done < n; piece *= 4) {
    const std::int64_t m = std::min(piece, n - done);
    const std::int64_t from = step > 0 ? at + done : at - done - m;
    read_at(fd, other_side.data(), m, from, what);
    // The same bytes of own, forward: copies of a repeated block agree for long.
    const unsigned char* own_piece = step > 0 ? own + done : own - done - m + 1;
    if (std::memcmp(other_side.data(), own_piece, static_cast<std::size_t>(m)) == 0) {
      done += m;
      continue;
    }
    for (std::int64_t j = 0; j < m; ++j) {
      const unsigned char byte = step > 0 ? other_side[static_cast<std::size_t>(j)]
                                          : other_side[static_cast<std::size_t>(m - 1 - j)];
      if (byte != own[(done + j) * step]) return done + j;
    }
    done += m;
  }
  return done;
}

// Whether a match of region own's rule starting at `at` is taken by a rule
// matched before it, as the rules are placed: its own at [own_start, own_stop)
// or another region's, either starting before `at` and reaching past it, or
// starting there and coming first.
bool taken_by_a_rule(const DiffResult& result, int own, std::int64_t own_start,
                     std::int64_t own_stop, std::int64_t at) {
  if (own_start < at && at < own_stop) return true;
  const DiffRegion* begin = result.regions.data();
  const DiffRegion* holder =
      std::upper_bound(begin, begin + result.count, at,
                       [](std::int64_t offset, const DiffRegion& r) { return offset < r.start; });
  if (holder != begin && holder - 1 == begin + own) --holder;
  if (holder == begin) return false;
  --holder;
  const auto index = static_cast<int>(holder - begin);
  return holder->start < at ? at < holder->stop : index < own;
}

// A region whose rule (at search.extra) matched elsewhere, at places all kept:
// the least extra context with which none of those places matches too, found
// from the bytes around them (a longer rule holds the shorter, so it can match
// only where the shorter did). The other rules as placed take the matches that
// start inside them, as in the pass. One byte less still matches at one of the
// places, so it is known not to be unique. Pins the region where the most
// context a pattern holds is not enough.
void set_jump(DiffSearch& state, int k, int rule) {
  const DiffResult& result = state.result;
  const DiffInputs& inputs = state.inputs;
  DiffRegion& region = state.result.regions[static_cast<std::size_t>(k)];
  RegionSearch& search = region.search;
  const int extra = search.extra;
  const int most = max_extra(region, inputs);
  const Sides now = sides(region, extra, inputs);
  for (int e = extra; e <= most; ++e) {
    const Sides then = sides(region, e, inputs);
    more_before[static_cast<std::size_t>(e)] = then.before - now.before;
    more_after[static_cast<std::size_t>(e)] = then.after - now.after;
  }
  const std::int64_t reach_before = more_before[static_cast<std::size_t>(most)];
  const std::int64_t reach_after = more_after[static_cast<std::size_t>(most)];
  const std::int64_t length = region.stop - region.start;
  read_at(inputs.old_fd, own_before.data(), reach_before, region.start - reach_before,
          inputs.old_name);
  read_at(inputs.old_fd, own_after.data(), reach_after, region.stop, inputs.old_name);
  int others = 0;
  for (int slot = first_kept_of(state.kept, rule); slot >= 0;
       slot = next_kept_after(state.kept, slot)) {
    const std::int64_t at = kept_at(state.kept, slot);
    if (at == region.start) continue;
    const std::int64_t room_before = std::min(reach_before, at);
    const std::int64_t room_after = std::min(reach_after, inputs.size - (at + length));
    const auto o = static_cast<std::size_t>(others++);
    places[o] = at;
    same_before[o] = agreeing(inputs.old_fd, inputs.old_name, own_before.data() + reach_before - 1,
                              at, room_before, -1);
    same_after[o] =
        agreeing(inputs.old_fd, inputs.old_name, own_after.data(), at + length, room_after, 1);
  }
  if (others == 0) return;
  int last_matching = 0;
  for (int e = extra + 1; e <= most; ++e) {
    const std::int64_t b = more_before[static_cast<std::size_t>(e)];
    const std::int64_t a = more_after[static_cast<std::size_t>(e)];
    const std::int64_t own_start = region.start - b;
    const std::int64_t own_stop = region.stop + a;
    const auto matches_at = [&](int o) {
      const auto p = static_cast<std::size_t>(o);
      return b <= same_before[p] && a <= same_after[p] &&
             !taken_by_a_rule(result, k, own_start, own_stop, places[p] - b);
    };
    // The place that matched with one byte less is tried first: it mostly still does.
    bool matches_elsewhere = matches_at(last_matching);
    for (int o = 0; o < others && !matches_elsewhere; ++o) {
      if (matches_at(o)) {
        matches_elsewhere = true;
        last_matching = o;
      }
    }
    if (!matches_elsewhere) {
      search.lo = std::max(search.lo, e - 1);
      search.jump = e;
      return;
    }
  }
  region.pin = DiffRegion::Pin::NotUnique;
}

[[noreturn]] void fail_reading(const char* name, int error) {
  fail("rebyte: --diff: cannot read %s (%s)\n", name, std::strerror(error));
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
  pass.on_match = keep_match;
  forget_matches(state.kept, rules.count);
  keeping = &state.kept;
  run_pass(pass, pass_result);
  if (pass_result.read_errno != 0) fail_reading(inputs.old_name, pass_result.read_errno);
  if (pass_result.write_errno != 0) {
    fail_reading(inputs.new_name, pass_result.write_errno);
  }
  state.memo.applied_gives_new =
      every_region && pass_result.first_difference < 0 && pass_result.output_bytes == inputs.size;
}

// Whether a match starting at `at` lies inside the rule of a region settled
// before the round (not in its pass), which would have taken it.
bool inside_a_settled_rule(const DiffSearch& state, std::int64_t at) {
  const DiffResult& result = state.result;
  const DiffRegion* begin = result.regions.data();
  const DiffRegion* after =
      std::upper_bound(begin, begin + result.count, at,
                       [](std::int64_t offset, const DiffRegion& r) { return offset < r.start; });
  if (after == begin) return false;
  const DiffRegion& holder = *(after - 1);
  const auto index = static_cast<std::size_t>(after - 1 - begin);
  return holder.start < at && at < holder.stop && state.memo.rule_of_region[index] < 0;
}

// Whether region k's rule (rule `rule` of the round) was selected once at its own
// place counting the settled rules as in place: its other matches, all kept,
// each start inside one of them.
bool unique_with_settled_in_place(const DiffSearch& state, int k, int rule) {
  const DiffRegion& region = state.result.regions[static_cast<std::size_t>(k)];
  if (selected_once_at(state, rule, region.start)) return true;
  if (!all_matches_kept(state.kept, rule)) return false;
  int at_own_place = 0;
  for (int slot = first_kept_of(state.kept, rule); slot >= 0;
       slot = next_kept_after(state.kept, slot)) {
    const std::int64_t at = kept_at(state.kept, slot);
    if (at == region.start) {
      ++at_own_place;
    } else if (!inside_a_settled_rule(state, at)) {
      return false;
    }
  }
  return at_own_place == 1;
}

// --- Settling without a round: a region found unique with context hi would
// next try hi - 1, which needs one more pass over OLD and, where it is not unique
// (nearly always, as it is as short as a unique string can be), makes the rounds
// end on placements no pass has counted, so that the check takes a pass of its
// own. Where the shorter candidate's bytes occur far from every change (farther
// than any rule can reach), that occurrence is selected whatever the other rules
// become (each matches only at its own place, which is nowhere near), so the
// shorter candidate is not unique and hi is the least. A stretch at the start of
// OLD is looked through for one, within a budget of a quarter of OLD for the run.
constexpr std::int64_t FAR_FROM_CHANGES = 2 * MAX_PATTERN;
std::array<unsigned char, MAX_PATTERN> shorter;

// Whether offset `at` (of a string of n bytes) is farther than FAR_FROM_CHANGES
// from every region's changed bytes.
bool far_from_changes(const DiffResult& result, std::int64_t at, int n) {
  const DiffRegion* begin = result.regions.data();
  const DiffRegion* end = begin + result.count;
  const DiffRegion* next = std::lower_bound(
      begin, end, at, [](const DiffRegion& r, std::int64_t offset) { return r.end <= offset; });
  if (next != end && next->first < at + n + FAR_FROM_CHANGES) return false;
  if (next != begin && (next - 1)->end + FAR_FROM_CHANGES > at) return false;
  return true;
}

// Whether region k's candidate with `extra` context occurs far from every change,
// within what is left of state.look_budget.
bool occurs_far_away(DiffSearch& state, int k, int extra) {
  const DiffResult& result = state.result;
  const DiffInputs& inputs = state.inputs;
  std::int64_t& look_budget = state.look_budget;
  unsigned char* const old_block = state.old_block.data();
  const DiffRegion& region = result.regions[static_cast<std::size_t>(k)];
  const Sides context = sides(region, extra, inputs);
  const std::int64_t start = region.first - context.before;
  const auto n = static_cast<int>(region.end + context.after - start);
  read_at(inputs.old_fd, shorter.data(), n, start, inputs.old_name);
  for (std::int64_t offset = 0; offset + n <= inputs.size && look_budget > 0;) {
    const auto got = static_cast<int>(std::min<std::int64_t>(BLOCK_LEN, inputs.size - offset));
    read_at(inputs.old_fd, old_block, got, offset, inputs.old_name);
    look_budget -= got;
    for (int from = 0; from + n <= got;) {
      const void* found = memmem(old_block + from, static_cast<std::size_t>(got - from),
                                 shorter.data(), static_cast<std::size_t>(n));
      if (found == nullptr) break;
      const auto at = static_cast<int>(static_cast<const unsigned char*>(found) - old_block);
      if (far_from_changes(result, offset + at, n)) return true;
      from = at + 1;
    }
    if (offset + got == inputs.size) break;
    offset += got - (n - 1);
  }
  return false;
}

// --- Pinned without growing: where a rule of region k's, at any context it can
// take, occurs far from every change, no context makes it unique (a match far
// from every change is selected whatever the other rules are, as above), and
// the rounds that would double it to the pattern limit are spared.

std::array<unsigned char, MAX_PATTERN> run_bytes;

// Whether the n bytes of OLD from `from` on are all `byte`.
bool all_are(const DiffInputs& inputs, std::int64_t from, std::int64_t n, unsigned char byte) {
  for (std::int64_t done = 0; done < n;) {
    const auto m = static_cast<int>(std::min<std::int64_t>(MAX_PATTERN, n - done));
    read_at(inputs.old_fd, run_bytes.data(), m, from + done, inputs.old_name);
    for (int j = 0; j < m; ++j) {
      if (run_bytes[static_cast<std::size_t>(j)] != byte) return false;
    }
    done += m;
  }
  return true;
}

// Stretches of a run tried on each side of a change before giving up: others
// near it can stand in the way of the first.
constexpr int RUN_TRIES = 8;

// A change inside a run of one byte that reaches past every context its rule can
// take: each of its rules is that byte n times (n <= MAX_PATTERN), which a
// stretch of MAX_PATTERN of it far from every change holds. Such a stretch is
// looked for beside the change on both sides (64 MiB of zeros with 1000
// one-byte changes: all pinned with no round, where a round of the 1000 took
// 11 of the 75 s).
bool inside_a_long_run(const DiffSearch& state, int k) {
  const DiffResult& result = state.result;
  const DiffInputs& inputs = state.inputs;
  const DiffRegion& region = result.regions[static_cast<std::size_t>(k)];
  const Sides longest = sides(region, max_extra(region, inputs), inputs);
  const std::int64_t from = region.first - longest.before;
  unsigned char byte = 0;
  read_at(inputs.old_fd, &byte, 1, region.first, inputs.old_name);
  if (!all_are(inputs, from, region.end + longest.after - from, byte)) return false;
  const DiffRegion* begin = result.regions.data();
  const DiffRegion* end = begin + result.count;
  // The last change that keeps a stretch at `at` from being far from every change.
  const auto last_in_the_way = [&](std::int64_t at) {
    return std::upper_bound(
               begin, end, at + MAX_PATTERN + FAR_FROM_CHANGES,
               [](std::int64_t offset, const DiffRegion& r) { return offset <= r.first; }) -
           1;
  };
  std::int64_t at = region.end + FAR_FROM_CHANGES;
  for (int tries = 0; tries < RUN_TRIES && at + MAX_PATTERN <= inputs.size; ++tries) {
    if (far_from_changes(result, at, MAX_PATTERN)) {
      if (all_are(inputs, at, MAX_PATTERN, byte)) return true;
      break;
    }
    at = last_in_the_way(at)->end + FAR_FROM_CHANGES;
  }
  at = region.first - FAR_FROM_CHANGES - MAX_PATTERN;
  for (int tries = 0; tries < RUN_TRIES && at >= 0; ++tries) {
    if (far_from_changes(result, at, MAX_PATTERN)) return all_are(inputs, at, MAX_PATTERN, byte);
    at = last_in_the_way(at)->first - FAR_FROM_CHANGES - MAX_PATTERN;
  }
  return false;
}

// A region whose rule (at search.extra) matched more often than its matches
// were kept: the kept places far from every change that agree with its place
// over more context show that less than that is not unique. Its search goes on
// from the most any of them needs; where one agrees over all the context a
// pattern holds (a copy of a repeated block), the region is pinned. Far places
// only, as no rule can take a match there whatever the others become.
void bound_from_far_places(DiffSearch& state, int k, int rule) {
  const DiffResult& result = state.result;
  const DiffInputs& inputs = state.inputs;
  DiffRegion& region = state.result.regions[static_cast<std::size_t>(k)];
  RegionSearch& search = region.search;
  const int most = max_extra(region, inputs);
  const Sides now = sides(region, search.extra, inputs);
  const Sides longest = sides(region, most, inputs);
  const std::int64_t reach_before = longest.before - now.before;
  const std::int64_t reach_after = longest.after - now.after;
  const std::int64_t length = region.stop - region.start;
  bool read_own = false;
  int bound = -1;
  for (int slot = first_kept_of(state.kept, rule); slot >= 0;
       slot = next_kept_after(state.kept, slot)) {
    const std::int64_t at = kept_at(state.kept, slot);
    if (at < reach_before || at + length + reach_after > inputs.size ||
        !far_from_changes(result, at - reach_before,
                          static_cast<int>(reach_before + length + reach_after))) {
      continue;
    }
    if (!read_own) {
      read_at(inputs.old_fd, own_before.data(), reach_before, region.start - reach_before,
              inputs.old_name);
      read_at(inputs.old_fd, own_after.data(), reach_after, region.stop, inputs.old_name);
      read_own = true;
    }
    const std::int64_t same_before = agreeing(
        inputs.old_fd, inputs.old_name, own_before.data() + reach_before - 1, at, reach_before, -1);
    const std::int64_t same_after =
        agreeing(inputs.old_fd, inputs.old_name, own_after.data(), at + length, reach_after, 1);
    int e = std::max(search.extra + 1, bound);
    while (e <= most) {
      const Sides then = sides(region, e, inputs);
      if (then.before - now.before > same_before || then.after - now.after > same_after) break;
      ++e;
    }
    if (e > most) {
      region.pin = DiffRegion::Pin::NotUnique;
      return;
    }
    bound = e;
  }
  if (bound > search.lo + 1 && bound < search.hi) {
    search.lo = bound - 1;
    search.jump = bound;
  }
}

// The same for many regions at once, where the shorter candidate is a string
// of 3 bytes (a change of 1 to 3 bytes whose first guess was unique): such a
// string is all but sure to occur again in a large file, but as a rule it is
// not a quad rule, and a round with one of them tests every position of OLD by
// a pair table (the 256 MiB image: its second round, 179 such candidates among
// 241, took 0.46 s; the 62 others alone 0.19 s, and the scan below 0.09 s). So
// their bytes are looked for together in one scan from the start of OLD, a
// hashed bit table of 3-byte strings tested at each position, until every one is
// found far from every change or the scan has looked through all of OLD.
// Per region, what the scan found of its candidates: each far from every change,
// or seen nowhere else at all (in a scan of all of OLD).
constexpr unsigned FOUND = 1;
constexpr unsigned OTHER_FOUND = 2;
constexpr unsigned PAIRED = 4;  // it has the other split's candidate too
constexpr unsigned RESOLVED = 8;
constexpr unsigned UNIQUE = 16;
constexpr unsigned OTHER_UNIQUE = 32;

std::uint32_t short_bit(std::uint32_t bytes) {
  return (bytes * 0x9E3779B1U) >> (32 - std::countr_zero(static_cast<unsigned>(SHORT_TABLE_BITS)));
}

// Notes region k's candidate with `extra` context for settle_short_candidates
// when it is SHORT_CANDIDATE bytes long; false where it is not.
bool note_short_candidate(DiffSearch& state, int k, int extra, bool other_split = false) {
  const DiffInputs& inputs = state.inputs;
  const DiffRegion& region = state.result.regions[static_cast<std::size_t>(k)];
  const Sides context = sides(region, extra, inputs);
  const std::int64_t start = region.first - context.before;
  if (region.end + context.after - start != SHORT_CANDIDATE) return false;
  std::array<unsigned char, SHORT_CANDIDATE> bytes{};
  read_at(inputs.old_fd, bytes.data(), SHORT_CANDIDATE, start, inputs.old_name);
  ShortCandidates& shorts = state.shorts;
  shorts.candidates[static_cast<std::size_t>(shorts.count++)] = {
      static_cast<std::uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16),
      k,
      k,
      other_split,
      false,
      start};
  return true;
}

// Region k's candidate with hi - 1, and where that is odd and splits otherwise
// too, the other split's: the region is settled only where both are found.
bool note_short_candidates(DiffSearch& state, int k) {
  DiffRegion& region = state.result.regions[static_cast<std::size_t>(k)];
  const int extra = region.search.hi - 1;
  if (!note_short_candidate(state, k, extra)) return false;
  if (extra % 2 != 0 && take_other_split(region, extra, state.inputs)) {
    note_short_candidate(state, k, extra, true);
    region.before_first = !region.before_first;  // the region's own split again
  }
  return true;
}

// The table of the candidates not yet found: made again as each is, so that
// strings that recur everywhere (00 00 00 in padding) stop being looked up.
void make_short_table(ShortCandidates& shorts) {
  shorts.table.fill(0);
  for (int i = 0; i < shorts.count; ++i) {
    const ShortCandidate& c = shorts.candidates[static_cast<std::size_t>(i)];
    if (c.region < 0) continue;
    const std::uint32_t bit = short_bit(c.bytes);
    shorts.table[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
}

// One scan of OLD from its start for the noted candidates (sorted by their
// bytes), each marked FOUND or OTHER_FOUND in its owner's `found` where it
// occurs far from every change, until all are: true where the scan went
// through all of OLD with some not found.
bool scan_for_short_candidates(DiffSearch& state) {
  const DiffInputs& inputs = state.inputs;
  ShortCandidates& shorts = state.shorts;
  make_short_table(shorts);
  int left = shorts.count;  // candidates not yet found
  for (std::int64_t offset = 0; offset + SHORT_CANDIDATE <= inputs.size && left > 0;) {
    const auto got = static_cast<int>(std::min<std::int64_t>(BLOCK_LEN, inputs.size - offset));
    read_at(inputs.old_fd, state.old_block.data(), got, offset, inputs.old_name);
    const unsigned char* const block = state.old_block.data();
    // The 3 bytes at `at`, from a load of 4 (at + 3 < got); the last position alone.
    const auto bytes_at = [&](int at) {
      std::uint32_t four = 0;
      std::memcpy(&four, block + at, 4);
      return four & 0xFFFFFFU;
    };
    const auto marked = [&](std::uint32_t bytes) {
      const std::uint32_t bit = short_bit(bytes);
      return (shorts.table[bit / 64] >> (bit % 64)) & 1;
    };
    const auto look_up = [&](int at, std::uint32_t bytes) {
      ShortCandidate* const begin = shorts.candidates.data();
      ShortCandidate* const end = begin + shorts.count;
      ShortCandidate* found = std::lower_bound(
          begin, end, bytes, [](const ShortCandidate& c, std::uint32_t b) { return c.bytes < b; });
      if (found == end || found->bytes != bytes || found->region < 0) return;
      for (ShortCandidate* same = found; same != end && same->bytes == bytes; ++same) {
        same->elsewhere = same->elsewhere || same->start != offset + at;
      }
      if (!far_from_changes(state.result, offset + at, SHORT_CANDIDATE)) return;
      for (; found != end && found->bytes == bytes; ++found) {
        shorts.found[static_cast<std::size_t>(found->owner)] |=
            found->other_split ? OTHER_FOUND : FOUND;
        found->region = -1;
        --left;
      }
      make_short_table(shorts);
    };
    int at = 0;
    // 8 positions a test, as the table marks few: the branch is taken seldom.
    for (; at + 8 + 3 <= got && left > 0; at += 8) {
      std::uint64_t any = 0;
      for (int i = 0; i < 8; ++i) any |= marked(bytes_at(at + i));
      if (any == 0) continue;
      for (int i = 0; i < 8; ++i) {
        const std::uint32_t bytes = bytes_at(at + i);
        if (marked(bytes) != 0) look_up(at + i, bytes);
      }
    }
    for (; at + SHORT_CANDIDATE <= got && left > 0; ++at) {
      const auto bytes =
          static_cast<std::uint32_t>(block[at] | block[at + 1] << 8 | block[at + 2] << 16);
      if (marked(bytes) != 0) look_up(at, bytes);
    }
    if (offset + got == inputs.size) return left > 0;
    offset += got - (SHORT_CANDIDATE - 1);
  }
  return false;
}

// A region's search from what the scan found of its candidates (`found`): with
// one candidate, found settles it; with both, found both settles it, and one
// found leaves the other for its next round.
void settle_from_found(DiffRegion& region, unsigned found) {
  RegionSearch& search = region.search;
  // Unique, where the next shorter context is known not to be (either split's
  // candidate found far away holds it, the shorter being inside both).
  const bool this_unique =
      (found & UNIQUE) != 0 && (search.lo == search.hi - 2 || (found & OTHER_FOUND) != 0);
  const bool other_unique = (found & OTHER_UNIQUE) != 0 && (found & FOUND) != 0;
  const unsigned both = FOUND | OTHER_FOUND;
  if ((found & PAIRED) == 0) {
    if ((found & FOUND) != 0) {
      search.lo = search.hi - 1;
    } else if (this_unique) {
      search.lo = --search.hi - 1;
    }
    return;
  }
  if ((found & both) == 0 && !this_unique) return;
  search.other_split = search.hi - 1;
  search.jump = -1;
  if ((found & both) == both) {
    search.lo = search.hi - 1;
  } else if (this_unique || other_unique) {
    if (other_unique) region.before_first = !region.before_first;
    search.lo = --search.hi - 1;
  } else {
    search.lo = search.hi - 2;  // the one not found is tried next
    if ((found & both) == FOUND) region.before_first = !region.before_first;
  }
}

// In one scan of OLD from its start: settles each noted region whose candidates
// all occur far from every change (its hi is the least), takes hi - 1 where a
// candidate occurs nowhere else at all, and leaves a paired region with the
// other split to try where only one of its two was found.
void settle_short_candidates(DiffSearch& state) {
  ShortCandidates& shorts = state.shorts;
  if (shorts.count == 0) return;
  const auto noted = [&shorts](int i) -> ShortCandidate& {
    return shorts.candidates[static_cast<std::size_t>(i)];
  };
  for (int i = 0; i < shorts.count; ++i) shorts.found[static_cast<std::size_t>(noted(i).owner)] = 0;
  std::sort(shorts.candidates.begin(), shorts.candidates.begin() + shorts.count,
            [](const ShortCandidate& a, const ShortCandidate& b) { return a.bytes < b.bytes; });
  const bool whole = scan_for_short_candidates(state);
  // A candidate not found and seen nowhere but at its own place, in all of OLD,
  // is unique whatever the other rules do (they only take matches away), where
  // the next shorter context is known not to be.
  for (int i = 0; i < shorts.count && whole; ++i) {
    const ShortCandidate& c = noted(i);
    if (c.region >= 0 && !c.elsewhere) {
      shorts.found[static_cast<std::size_t>(c.owner)] |= c.other_split ? OTHER_UNIQUE : UNIQUE;
    }
  }
  for (int i = 0; i < shorts.count; ++i) {
    if (noted(i).other_split) shorts.found[static_cast<std::size_t>(noted(i).owner)] |= PAIRED;
  }
  // Each region once.
  for (int i = 0; i < shorts.count; ++i) {
    const int k = noted(i).owner;
    const unsigned found = shorts.found[static_cast<std::size_t>(k)];
    if ((found & RESOLVED) != 0) continue;
    shorts.found[static_cast<std::size_t>(k)] = static_cast<unsigned char>(found | RESOLVED);
    settle_from_found(state.result.regions[static_cast<std::size_t>(k)], found);
  }
  shorts.count = 0;
}

//
// One round: every unsettled region's candidate counted, with every other rule in
// place. Only the candidates are in the pass, which then costs less than one with
// every rule: a settled rule is selected only at its own place, apart from every
// candidate's, so all it would change is to take a candidate's matches that start
// inside it, and those are read from the places kept. A settled rule that a
// candidate would disturb is found by the check and searched again.
//
// A few rules are found as fast as one (Teddy's buckets), so with at most
// FEW_RULES regions every round has every region's rule: it is compared with NEW
// as the check is, and the last round, whose rules are all final, is the check.
// With the regions settled without a round (above), the 1 GiB image with 10
// changed sites takes 2 passes over OLD, the check among them, in place of 3.
constexpr int FEW_RULES = 16;

int first_faulty_rule(const DiffSearch& state, const RuleTable& rules, std::int64_t& first_wrong);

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
  const bool few = state.result.count <= FEW_RULES;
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
  const bool few = state.result.count <= FEW_RULES;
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
  build_rules(state, rules, result.count > FEW_RULES);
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

// The region's search goes on from a context at least its present one.
void grow(DiffRegion& region, const DiffInputs& inputs) {
  RegionSearch& search = region.search;
  if (region.pin != DiffRegion::Pin::None) return;
  search.lo = std::max(search.lo, search.hi == NONE ? search.extra : search.hi);
  search.hi = NONE;
  search.jump = -1;
  if (search.lo >= max_extra(region, inputs)) region.pin = DiffRegion::Pin::NotUnique;
}

// --- The check: the rules applied to OLD by the pass, its output compared with
// NEW byte for byte as it is made (count_pass), and every rule selected once, at
// the place it was made from (its expectation, and where a failed check is
// searched further). Every rule is its region's OLD bytes with NEW's in their
// place and OLD and NEW are the same outside the regions (collect_regions), so
// the second holds where the first does, unless this program is at fault.

// The first rule not selected once at its own place, or -1; `first_wrong` gets
// the offset where the output would first differ from NEW.
int first_faulty_rule(const DiffSearch& state, const RuleTable& rules, std::int64_t& first_wrong) {
  int faulty = -1;
  first_wrong = INT64_MAX;
  for (int k = 0; k < rules.count; ++k) {
    const DiffRegion& region = state.result.regions[static_cast<std::size_t>(k)];
    if (selected_once_at(state, k, region.start)) continue;
    if (faulty < 0) faulty = k;
    // Its own change missing, or its replacement written where it was matched instead.
    std::int64_t wrong = region.first;
    for (int slot = first_kept_of(state.kept, k); slot >= 0;
         slot = next_kept_after(state.kept, slot)) {
      const std::int64_t at = kept_at(state.kept, slot);
      if (at != region.start) wrong = std::min(wrong, at + (region.first - region.start));
    }
    first_wrong = std::min(first_wrong, wrong);
  }
  return faulty;
}

void report_failed_check(const DiffSearch& state, const RuleTable& rules) {
  int missed = 0;
  for (int k = 0; k < rules.count; ++k) {
    missed +=
        selected_once_at(state, k, state.result.regions[static_cast<std::size_t>(k)].start) ? 0 : 1;
  }
  std::int64_t first_wrong = 0;
  first_faulty_rule(state, rules, first_wrong);
  std::fprintf(stderr,
               "rebyte: --diff: check: %d rules did not match once at their place; the output "
               "first differs from new at 0x%08llx\n",
               missed, static_cast<unsigned long long>(first_wrong));
}

// After a failed check: the regions whose rules did not match once at their
// own place are searched further. False when none of them can be, which would
// be a fault.
bool grow_what_failed(DiffSearch& state, const RuleTable& rules) {
  bool grown = false;
  for (int k = 0; k < rules.count; ++k) {
    DiffRegion& region = state.result.regions[static_cast<std::size_t>(k)];
    if (selected_once_at(state, k, region.start) || region.pin != DiffRegion::Pin::None) continue;
    grow(region, state.inputs);
    if (region.pin == DiffRegion::Pin::None && all_matches_kept(state.kept, k)) {
      set_jump(state, k, k);
    }
    grown = true;
  }
  return grown;
}

// A side window that lost its pages (see input.h): its file shrank, or a page of
// it could not be read.
void fail_if_window_lost(const DiffInputs& inputs) {
  for (int slot = 0; slot < SIDE_WINDOWS; ++slot) {
    if (!side_window_lost(slot)) continue;
    const char* what = slot == 0 ? inputs.old_name : inputs.new_name;
    struct stat status {};
    if (fstat(slot == 0 ? inputs.old_fd : inputs.new_fd, &status) == 0 &&
        status.st_size < inputs.size) {
      fail("rebyte: --diff: %s became shorter while it was read\n", what);
    }
    fail("rebyte: --diff: cannot read %s (%s)\n", what, std::strerror(EIO));
  }
}

// Whether [offset, offset + length) of fd is a hole (zeros the file system keeps
// no blocks for): not read, as a sparse image is mostly made of them.
bool hole_in(int fd, std::int64_t offset, std::int64_t length) {
  const off_t data = lseek(fd, offset, SEEK_DATA);
  if (data < 0) return errno == ENXIO;  // no data from offset on
  return data >= offset + length;
}

alignas(64) const std::array<unsigned char, BLOCK_LEN> zero_block{};

// One read of both files: their digests, and the runs of differing bytes as
// regions. A window that is a hole in both is equal, and hashed as the zeros it is.
void collect_regions(DiffSearch& state, Sha256& old_hash, Sha256& new_hash) {
  const DiffInputs& inputs = state.inputs;
  DiffResult& result = state.result;
  std::array<unsigned char, BLOCK_LEN>& old_block = state.old_block;
  std::array<unsigned char, BLOCK_LEN>& new_block = state.new_block;
  result.count = 0;
  bool open_run = false;
  const unsigned char* old_window = nullptr;  // both mapped, or both null (read)
  const unsigned char* new_window = nullptr;
  std::int64_t window_start = 0;
  std::int64_t hole_end = 0;  // both files are holes up to here
  for (std::int64_t offset = 0; offset < inputs.size;) {
    const auto n = static_cast<int>(std::min<std::int64_t>(BLOCK_LEN, inputs.size - offset));
    if (offset % SIDE_WINDOW_LEN == 0) {
      const std::int64_t length = std::min(SIDE_WINDOW_LEN, inputs.size - offset);
      if (hole_in(inputs.old_fd, offset, length) && hole_in(inputs.new_fd, offset, length)) {
        hole_end = offset + length;
      }
    }
    if (offset < hole_end) {
      sha256_update_pair(old_hash, zero_block.data(), new_hash, zero_block.data(),
                         static_cast<std::size_t>(n));
      open_run = false;
      offset += n;
      continue;
    }
    if (offset % SIDE_WINDOW_LEN == 0) {
      const std::int64_t length = std::min(SIDE_WINDOW_LEN, inputs.size - offset);
      window_start = offset;
      old_window = map_side_window(0, inputs.old_fd, offset, length);
      new_window =
          old_window != nullptr ? map_side_window(1, inputs.new_fd, offset, length) : nullptr;
      if (new_window == nullptr) old_window = nullptr;
    }
    const unsigned char* olds = old_block.data();
    const unsigned char* news = new_block.data();
    if (old_window != nullptr) {
      olds = old_window + (offset - window_start);
      news = new_window + (offset - window_start);
    } else {
      read_at(inputs.old_fd, old_block.data(), n, offset, inputs.old_name);
      read_at(inputs.new_fd, new_block.data(), n, offset, inputs.new_name);
    }
    sha256_update_pair(old_hash, olds, new_hash, news, static_cast<std::size_t>(n));
    // Equal stretches are passed over a long compare at a time, then a short one
    // where the long one differs: 64-byte compares alone were a tenth of the run
    // on 1 GiB with 10 changes, one call each.
    constexpr int LONG_STRIDE = 4096;
    constexpr int STRIDE = 64;
    for (int j = 0; j < n;) {
      if (!open_run && j + LONG_STRIDE <= n && std::memcmp(olds + j, news + j, LONG_STRIDE) == 0) {
        j += LONG_STRIDE;
        continue;
      }
      if (!open_run && j + STRIDE <= n && std::memcmp(olds + j, news + j, STRIDE) == 0) {
        j += STRIDE;
        continue;
      }
      const bool differs = olds[j] != news[j];
      const std::int64_t at = offset + j;
      ++j;
      if (!differs) {
        open_run = false;
        continue;
      }
      DiffRegion* region = open_run ? &result.regions[result.count - 1] : nullptr;
      if (region != nullptr && changed_span(*region) == CHUNK_LEN) region = nullptr;
      if (region == nullptr) {
        if (result.count == MAX_RULES) {
          fail(
              "rebyte: --diff: OLD and NEW differ in more than %d places; a rules file holds "
              "at most %d rules\n",
              MAX_RULES, MAX_RULES);
        }
        region = &result.regions[static_cast<std::size_t>(result.count++)];
        *region = DiffRegion{};
        region->first = at;
        region->end = at;
        open_run = true;
      }
      region->end = at + 1;
      ++region->changed;
    }
    if (old_window != nullptr) fail_if_window_lost(inputs);
    offset += n;
  }
  unmap_side_windows();
}

// --- The patch refuses NEW: applied to the file it makes, at least one of its
// expectations fails. Where two changes swap bytes (74 at one site, 75 at
// another, and the other way round in NEW), each rule occurs once in NEW too,
// and the patch would turn NEW back into OLD with every expect=1 held.

// Checks of NEW that grow a rule before one is pinned instead.
constexpr int MAX_REFUSALS = 4;

// The least extra context beyond region k's settled one with which its rule no
// longer matches at `at` in NEW, where it matched; past max_extra when none.
// A longer rule holds the shorter, so it matches nowhere else in NEW either.
int least_extra_missing_in_new(const DiffSearch& state, int k, std::int64_t at) {
  const DiffInputs& inputs = state.inputs;
  const DiffRegion& region = state.result.regions[static_cast<std::size_t>(k)];
  const int extra = region.search.hi;
  const int most = max_extra(region, inputs);
  const Sides now = sides(region, extra, inputs);
  const Sides longest = sides(region, most, inputs);
  const std::int64_t reach_before = longest.before - now.before;
  const std::int64_t reach_after = longest.after - now.after;
  const std::int64_t length = region.stop - region.start;
  read_at(inputs.old_fd, own_before.data(), reach_before, region.start - reach_before,
          inputs.old_name);
  read_at(inputs.old_fd, own_after.data(), reach_after, region.stop, inputs.old_name);
  const std::int64_t same_before =
      agreeing(inputs.new_fd, inputs.new_name, own_before.data() + reach_before - 1, at,
               std::min(reach_before, at), -1);
  const std::int64_t same_after =
      agreeing(inputs.new_fd, inputs.new_name, own_after.data(), at + length,
               std::min(reach_after, inputs.size - (at + length)), 1);
  for (int e = extra + 1; e <= most; ++e) {
    const Sides then = sides(region, e, inputs);
    if (then.before - now.before > same_before || then.after - now.after > same_after) return e;
  }
  return most + 1;
}

// The rules, which passed the check, applied to NEW as --rules applies them.
// True where an expectation fails there: at once where a rule is pinned (its
// range holds only its own place, where NEW differs). Where every rule is
// selected once, the one that needs the fewest more bytes of context to stop
// matching in NEW has its search go on from that context; where none can, or
// at the `last` try, the first region is pinned instead. False then: the
// rules are to be searched and checked again.
bool refuses_new(DiffSearch& state, const RuleTable& rules, bool last) {
  DiffResult& result = state.result;
  const DiffInputs& inputs = state.inputs;
  PassResult& pass_result = state.pass;
  for (int k = 0; k < result.count; ++k) {
    if (result.regions[static_cast<std::size_t>(k)].pin != DiffRegion::Pin::None) return true;
  }
  if (lseek(inputs.new_fd, 0, SEEK_SET) < 0) {
    fail_reading(inputs.new_name, errno);
  }
  PassSettings pass;
  pass.rules = &rules;
  pass.matching = Matching::LeftmostFirst;
  pass.output = PassOutput::Count;
  pass.input_fd = inputs.new_fd;
  pass.on_match = keep_match;
  forget_matches(state.kept, rules.count);
  keeping = &state.kept;
  run_pass(pass, pass_result);
  if (pass_result.read_errno != 0) {
    fail_reading(inputs.new_name, pass_result.read_errno);
  }
  for (int k = 0; k < rules.count; ++k) {
    if (pass_result.selected[static_cast<std::size_t>(k)] != 1) return true;
  }
  int grown = -1;
  int grown_by = 0;
  int grown_to = 0;
  for (int k = 0; k < result.count && !last; ++k) {
    const std::int64_t at = kept_at(state.kept, state.kept.first_kept[static_cast<std::size_t>(k)]);
    const int e = least_extra_missing_in_new(state, k, at);
    const int by = e - result.regions[static_cast<std::size_t>(k)].search.hi;
    if (e <= max_extra(result.regions[static_cast<std::size_t>(k)], inputs) &&
        (grown < 0 || by < grown_by)) {
      grown = k;
      grown_by = by;
      grown_to = e;
    }
  }
  if (grown < 0) {
    result.regions[0].pin = DiffRegion::Pin::AppliesToNew;
    if (inputs.verbosity >= 1) {
      std::fputs("rebyte: --diff: the rules would apply to NEW too; site-1 is pinned\n", stderr);
    }
    return false;
  }
  RegionSearch& search = result.regions[static_cast<std::size_t>(grown)].search;
  search.floor = grown_to;
  search.lo = grown_to - 1;
  search.hi = NONE;
  search.jump = grown_to;
  if (inputs.verbosity >= 1) {
    std::fprintf(stderr,
                 "rebyte: --diff: the rules would apply to NEW too; site-%d takes %d more "
                 "%s of context\n",
                 grown + 1, grown_by, grown_by == 1 ? "byte" : "bytes");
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

namespace {

std::int64_t file_size(int fd, const char* name) {
  struct stat status {};
  if (fstat(fd, &status) != 0) fail("rebyte: --diff: %s: %s\n", name, std::strerror(errno));
  if (S_ISREG(status.st_mode)) return status.st_size;
  const off_t end = S_ISBLK(status.st_mode) ? lseek(fd, 0, SEEK_END) : -1;
  if (end < 0) {
    fail("rebyte: --diff: %s is not a file or a disk: --diff reads it more than once\n", name);
  }
  return end;
}

// Without waiting for a writer where the name is a FIFO, which file_size then refuses.
int open_for_diff(const char* name) {
  const int fd = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fail("rebyte: --diff: cannot open %s (%s)\n", name, std::strerror(errno));
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    fail("rebyte: --diff: cannot open %s (%s)\n", name, std::strerror(errno));
  }
  return fd;
}

// -o names a file that is replaced: where it is something else (a pipe, as
// /dev/stdout may be, or a device), the run is refused before the search.
void refuse_output_not_a_file(const char* name) {
  struct stat status {};
  if (stat(name, &status) != 0 || S_ISREG(status.st_mode)) return;
  fail(
      "rebyte: --diff: -o %s is not a regular file; without -o the rules go to standard "
      "output\n",
      name);
}

// A file name in a comment line: control bytes as \xHH, so the comment stays one line.
void write_name(std::FILE* out, const char* name) {
  for (const char* c = name; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte < 0x20 || byte == 0x7F) {
      std::fprintf(out, "\\x%02x", byte);
    } else {
      std::fputc(byte, out);
    }
  }
}

void write_hex(std::FILE* out, const unsigned char* bytes, int n) {
  std::array<char, 3 * 256> line{};  // " hh" for 256 bytes at a time
  for (int start = 0; start < n; start += 256) {
    char* at = line.data();
    if (start > 0) *at++ = ' ';
    at = hex::put_bytes(at, bytes + start, n - start < 256 ? n - start : 256, ' ');
    std::fwrite(line.data(), 1, static_cast<std::size_t>(at - line.data()), out);
  }
}

void write_file_line(std::FILE* out, const char* which, const char* name, std::int64_t size,
                     Sha256& hash) {
  std::array<char, 65> hex{};
  sha256_hex(hash, hex);
  std::fprintf(out, "# %s: ", which);
  write_name(out, name);
  std::fprintf(out, ", %lld bytes, sha256 %s\n", static_cast<long long>(size), hex.data());
}

void write_rules(std::FILE* out, const char* old_name, const char* new_name, std::int64_t size,
                 Sha256& old_hash, Sha256& new_hash, const DiffResult& result,
                 const RuleTable& rules) {
  std::fputs("# rebyte " REBYTE_VERSION " --diff: the rules that turn old into new\n", out);
  write_file_line(out, "old", old_name, size, old_hash);
  write_file_line(out, "new", new_name, size, new_hash);
  if (result.count == 0) std::fputs("# old and new are the same: no rule\n", out);
  for (int k = 0; k < result.count; ++k) {
    const DiffRegion& region = result.regions[static_cast<std::size_t>(k)];
    const Rule& rule = rules.rules[static_cast<std::size_t>(k)];
    std::fprintf(out, "# 0x%08llx: %lld %s changed\n",
                 static_cast<unsigned long long>(region.first),
                 static_cast<long long>(region.changed), region.changed == 1 ? "byte" : "bytes");
    if (region.pin == DiffRegion::Pin::NotUnique) {
      std::fputs(
          "# pinned to its offset: these bytes occur elsewhere in old even with 4096 bytes of "
          "context\n",
          out);
    } else if (region.pin == DiffRegion::Pin::NeighbourTooClose) {
      std::fputs(
          "# pinned to its offset: one rule for it and the change beside it would pass 4096 "
          "bytes\n",
          out);
    } else if (region.pin == DiffRegion::Pin::AppliesToNew) {
      std::fputs(
          "# pinned to its offset: with any context these rules would also apply to new, each "
          "once\n",
          out);
    }
    write_hex(out, rule.value, rule.length);
    std::fputs(" => ", out);
    write_hex(out, rule.replacement, rule.replacement_length);
    std::fprintf(out, " expect=1 name=site-%d", k + 1);
    if (region.pin != DiffRegion::Pin::None) {
      std::fprintf(out, " range=0x%llx:0x%llx", static_cast<unsigned long long>(region.start),
                   static_cast<unsigned long long>(region.stop));
    }
    std::fputc('\n', out);
  }
}

struct FileState {
  struct stat status {};
};

// Size and times, which any write to the file changes: the rules are made from
// bytes read at several times, and are only good if the files stayed as they were.
FileState state_of(int fd, const char* name) {
  FileState state;
  if (fstat(fd, &state.status) != 0) fail("rebyte: --diff: %s: %s\n", name, std::strerror(errno));
  return state;
}

void fail_if_changed(int fd, const char* name, const FileState& before) {
  const struct stat& a = before.status;
  const struct stat b = state_of(fd, name).status;
  if (a.st_size != b.st_size || a.st_mtim.tv_sec != b.st_mtim.tv_sec ||
      a.st_mtim.tv_nsec != b.st_mtim.tv_nsec || a.st_ctim.tv_sec != b.st_ctim.tv_sec ||
      a.st_ctim.tv_nsec != b.st_ctim.tv_nsec) {
    fail("rebyte: --diff: %s changed while it was read; nothing written\n", name);
  }
}

bool same_file(int fd, const char* name) {
  struct stat a {
  }, b{};
  return fstat(fd, &a) == 0 && stat(name, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

constinit DiffSearch diff_search;  // 2 MiB of search state: static

// The rules found, as the pass and the rules writer take them: large, so static.
constinit RuleTable found_rules;

}  // namespace

int run_diff(const char* old_name, const char* new_name, const char* output_name, int context,
             int verbosity) {
  DiffInputs inputs;
  inputs.old_fd = open_for_diff(old_name);
  inputs.new_fd = open_for_diff(new_name);
  inputs.size = file_size(inputs.old_fd, old_name);
  const std::int64_t new_size = file_size(inputs.new_fd, new_name);
  if (inputs.size != new_size) {
    fail(
        "rebyte: --diff: %s is %lld bytes long and %s %lld: --diff needs files of the same "
        "length\n",
        old_name, static_cast<long long>(inputs.size), new_name, static_cast<long long>(new_size));
  }
  if (output_name != nullptr &&
      (same_file(inputs.old_fd, output_name) || same_file(inputs.new_fd, output_name))) {
    fail("rebyte: --diff: -o %s is one of the files compared\n", output_name);
  }
  if (output_name != nullptr) refuse_output_not_a_file(output_name);
  inputs.context = context;
  inputs.verbosity = verbosity;
  inputs.old_name = old_name;
  inputs.new_name = new_name;
  Sha256 old_hash, new_hash;
  const FileState old_state = state_of(inputs.old_fd, old_name);
  const FileState new_state = state_of(inputs.new_fd, new_name);
  diff_search.inputs = inputs;
  const bool checked = find_diff_rules(diff_search, old_hash, new_hash, found_rules);
  const DiffResult& diff_result = diff_search.result;
  // A file changed under the run is said first: a failed check is its likely cause.
  fail_if_changed(inputs.old_fd, old_name, old_state);
  fail_if_changed(inputs.new_fd, new_name, new_state);
  if (!checked) {
    fail(
        "rebyte: --diff: fault: the rules made do not turn OLD into NEW (first difference at "
        "0x%08llx); nothing written\n",
        static_cast<unsigned long long>(diff_result.first_wrong));
  }

  // -o FILE: written beside it and renamed over it (its target when it is a link),
  // by the one way this program replaces a file; through a stream of its own.
  std::FILE* out = stdout;
  if (output_name != nullptr) {
    const int fd = begin_replacing(output_name);
    if (fd < 0) std::exit(1);  // already reported
    const int stream_fd = dup(fd);
    if (stream_fd < 0 || (out = fdopen(stream_fd, "w")) == nullptr) {
      const int open_errno = errno;
      if (stream_fd >= 0) close(stream_fd);
      abandon_replacing();
      fail("rebyte: --diff: cannot write %s (%s)\n", output_name, std::strerror(open_errno));
    }
  }
  write_rules(out, old_name, new_name, inputs.size, old_hash, new_hash, diff_result, found_rules);
  errno = 0;
  bool written = std::fflush(out) == 0 && std::ferror(out) == 0;
  int write_errno = errno != 0 ? errno : EIO;
  if (output_name == nullptr) {
    if (!written) fail("Nuts, write error (%s)!\n", std::strerror(write_errno));
    return 0;
  }
  if (std::fclose(out) != 0 && written) {
    written = false;
    write_errno = errno;
  }
  if (!written) {
    abandon_replacing();
    fail("rebyte: --diff: cannot write %s (%s)\n", output_name, std::strerror(write_errno));
  }
  if (!finish_replacing(output_name)) std::exit(1);  // already reported, the file as it was
  return 0;
}
