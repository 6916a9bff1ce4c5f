// Whether a candidate is unique, and the context its other matches call for.
#include "diff/uniqueness.h"

#include <algorithm>
#include <cstring>

#include "diff/context.h"
#include "diff/far_away.h"
#include "diff/kept_matches.h"

namespace {

std::array<int, MAX_PATTERN + 1> borders;  // KMP failure function of one rule
std::int64_t border_bytes = 0;  // bytes the failure function was computed over, for tests

}  // namespace

// The least d in 1..reach at which the n bytes p also occur starting d bytes before
// their own place (before[-d]: the byte d before it; reach of them can be read), where
// leftmost-first would match them first and miss their own place; 0 where none does.
// Such an occurrence shifted by d means the pattern has period d, so only the periods
// (from the border chain) are tried, each compared from its end.
int period_overlapping_before(const unsigned char* p, int n, const unsigned char* before,
                              int reach) {
  if (reach == 0) return 0;
  border_bytes += n;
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
    if (j < 0) return period;
  }
  return 0;
}

bool overlaps_before(const unsigned char* p, int n, const unsigned char* before, int reach) {
  return period_overlapping_before(p, n, before, reach) != 0;
}

std::int64_t overlap_border_bytes() {
  return border_bytes;
}

bool occurs_overlapping_before(DiffSearch& state, const Rule& rule, std::int64_t start) {
  const auto reach = static_cast<int>(std::min<std::int64_t>(start, rule.length - 1));
  const DiffInputs& inputs = state.inputs;
  read_at(inputs.old_fd, state.old_block.data(), reach, start - reach, inputs.old_name);
  return overlaps_before(rule.value, rule.length, state.old_block.data() + reach, reach);
}

namespace {

// OLD from MAX_PATTERN - 1 bytes before a region's longest rule to its end: its
// rules of every size, with what precedes each.
std::array<unsigned char, 2 * MAX_PATTERN> stretch;

// The least extra context from `from` on whose rule does not occur overlapping
// before its own place, which no round would find unique; past max_extra when
// none. In a run of zeros (or of any period) that is the context that reaches
// past the run's start, which doubling would take rounds to find. Where a rule
// occurs d bytes before its place, the stretch of OLD around it that keeps period d
// is measured, and every larger context whose rule, with the d bytes before it,
// stays inside that stretch occurs d bytes early too: those are passed over without
// their periods computed (a failure function of every context one by one was
// quadratic in the pattern limit, 1.2 s of a 16 MiB pair of period 2 with 300 changes).
int least_extra_not_overlapping(const DiffRegion& region, int from, const DiffInputs& inputs) {
  const int most = max_extra(region, inputs);
  if (from > most) return from;
  const Sides longest = sides(region, most, inputs);
  const std::int64_t base =
      std::max<std::int64_t>(0, region.first - longest.before - (MAX_PATTERN - 1));
  const std::int64_t length = region.end + longest.after - base;
  read_at(inputs.old_fd, stretch.data(), length, base, inputs.old_name);
  for (int e = from; e <= most;) {
    const Sides context = sides(region, e, inputs);
    const std::int64_t start = region.first - context.before - base;  // in stretch
    const std::int64_t stop = region.end + context.after - base;
    const auto n = static_cast<int>(stop - start);
    const unsigned char* p = stretch.data() + start;
    const auto reach = static_cast<int>(std::min<std::int64_t>(start, n - 1));
    const int d = period_overlapping_before(p, n, p, reach);
    if (d == 0) return e;
    // [low, high): the stretch with period d that holds this rule and the d bytes before it.
    std::int64_t low = start - d;
    std::int64_t high = stop;
    while (low > 0 && stretch[static_cast<std::size_t>(low - 1)] ==
                          stretch[static_cast<std::size_t>(low - 1 + d)]) {
      --low;
    }
    while (high < length &&
           stretch[static_cast<std::size_t>(high)] == stretch[static_cast<std::size_t>(high - d)]) {
      ++high;
    }
    for (++e; e <= most; ++e) {
      const Sides wider = sides(region, e, inputs);
      if (region.first - wider.before - base - d < low || region.end + wider.after - base > high) {
        break;
      }
    }
  }
  return most + 1;
}

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

// The least extra context beyond `extra` with which region k's rule, placed with
// `extra`, no longer matches at `at` in OLD, where it does; past max_extra when
// none. False where a rule with more context matching there would lie within
// reach of a change (the place would then not be far from every change).
bool least_extra_apart_at(const DiffSearch& state, int k, int extra, std::int64_t at, int& apart) {
  const DiffInputs& inputs = state.inputs;
  const DiffRegion& region = state.result.regions[static_cast<std::size_t>(k)];
  const int most = max_extra(region, inputs);
  const Sides now = sides(region, extra, inputs);
  const Sides longest = sides(region, most, inputs);
  const std::int64_t reach_before = longest.before - now.before;
  const std::int64_t reach_after = longest.after - now.after;
  const std::int64_t start = region.first - now.before;
  const std::int64_t stop = region.end + now.after;
  const std::int64_t length = stop - start;
  if (at < reach_before || at + length + reach_after > inputs.size ||
      !far_from_changes(state.result, at - reach_before,
                        static_cast<int>(reach_before + length + reach_after))) {
    return false;
  }
  read_at(inputs.old_fd, own_before.data(), reach_before, start - reach_before, inputs.old_name);
  read_at(inputs.old_fd, own_after.data(), reach_after, stop, inputs.old_name);
  const std::int64_t same_before = agreeing(
      inputs.old_fd, inputs.old_name, own_before.data() + reach_before - 1, at, reach_before, -1);
  const std::int64_t same_after =
      agreeing(inputs.old_fd, inputs.old_name, own_after.data(), at + length, reach_after, 1);
  apart = most + 1;
  for (int e = extra + 1; e <= most; ++e) {
    const Sides then = sides(region, e, inputs);
    if (then.before - now.before > same_before || then.after - now.after > same_after) {
      apart = e;
      break;
    }
  }
  return true;
}
