#include "engine/range_join.h"

#include <algorithm>

namespace {

// Past this the range's own pass is given up, and only the true one goes on to the
// range's end: on data where the two never meet, a range then costs two passes, not three.
constexpr std::int64_t GIVE_UP_AFTER = 16 * 1024 * 1024;

void add_found(RangeFound& to, const RangeFound& from, int rule_count, int sign) {
  for (int k = 0; k < rule_count; ++k) {
    const auto index = static_cast<std::size_t>(k);
    to.found[index] += sign * from.found[index];
  }
}

}  // namespace

bool join_ranges(SearchedRange* ranges, int count, int rule_count, RangeSearch search,
                 void* context, RangeFound& joined) {
  joined = RangeFound{};
  std::int64_t next = count > 0 ? ranges[0].start : 0;  // where matching really goes on
  for (int r = 0; r < count; ++r) {
    SearchedRange& range = ranges[r];
    range.entry = next;
    range.first_stretch_resume = -1;
    std::copy_n(joined.found.begin(), rule_count, range.found_before.begin());
    if (next == range.start) {
      add_found(joined, range.found, rule_count, 1);
      next = range.found.resume;
      continue;
    }
    if (next >= range.limit) continue;  // the match before covers all of the range's starts
    std::int64_t own = range.start;     // where the range's own pass stands
    RangeFound own_part;                // what that pass found before `own`
    std::int64_t stretch = JOIN_FIRST_STRETCH;
    bool met = false;
    for (std::int64_t until = range.start; !met && next < range.limit;) {
      until = std::min(range.limit, until + stretch);
      if (until - range.start > GIVE_UP_AFTER) until = range.limit;
      stretch *= 4;
      RangeFound part;
      if (!search(context, next, until, part)) return false;
      add_found(joined, part, rule_count, 1);
      next = part.resume;
      if (until == range.limit) break;
      if (until == range.start + JOIN_FIRST_STRETCH) range.first_stretch_resume = next;
      if (!search(context, own, until, part)) return false;
      add_found(own_part, part, rule_count, 1);
      own = part.resume;
      met = own == next;
    }
    if (met) {
      // From `next` on, the range's own findings are the true ones.
      add_found(joined, range.found, rule_count, 1);
      add_found(joined, own_part, rule_count, -1);
      next = range.found.resume;
    }
  }
  joined.resume = next;
  return true;
}

std::int64_t selected_of_found(std::int64_t found, const Selection& selection) {
  const std::int64_t past_skip = std::max<std::int64_t>(0, found - selection.skip);
  return std::min(past_skip, selection.max);
}

Selection selection_after(const Selection& selection, std::int64_t before) {
  Selection after = selection;
  after.skip = std::max<std::int64_t>(0, selection.skip - before);
  if (selection.max != NO_LIMIT) {
    // Selected of all: the (skip, skip + max]th; of those after `before`, the same less before.
    const std::int64_t last = std::min(NO_LIMIT - selection.skip, selection.max) + selection.skip;
    after.max = std::max<std::int64_t>(0, last - before - after.skip);
  }
  return after;
}
