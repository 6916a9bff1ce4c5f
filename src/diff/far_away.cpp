// Candidates and runs found far from every change: settled or pinned without a round.
#include "diff/far_away.h"

#include <algorithm>
#include <cstring>

#include "diff/context.h"

namespace {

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

}  // namespace

// Whether offset `at` (of a string of n bytes) is farther than FAR_FROM_CHANGES
// from every region's changed bytes.
bool far_from_changes(const DiffResult& result, std::int64_t at, int n) {
  return first_far_from(result, at, n) == at;
}

// The first offset from `at` on where a string of n bytes is far from every
// change: past each change in the way in turn (every offset before it is as near).
std::int64_t first_far_from(const DiffResult& result, std::int64_t at, int n) {
  const DiffRegion* begin = result.regions.data();
  const DiffRegion* end = begin + result.count;
  const DiffRegion* next = std::lower_bound(
      begin, end, at, [](const DiffRegion& r, std::int64_t offset) { return r.end <= offset; });
  if (next != begin && (next - 1)->end + FAR_FROM_CHANGES > at) {
    at = (next - 1)->end + FAR_FROM_CHANGES;
  }
  for (; next != end && next->first < at + n + FAR_FROM_CHANGES; ++next) {
    at = std::max(at, next->end + FAR_FROM_CHANGES);
  }
  return at;
}

// Whether region k's candidate with `extra` context occurs far from every change
// in OLD from `from` on, within what is left of `look_budget` (spent as OLD is read).
bool occurs_far_away_from(DiffSearch& state, int k, int extra, std::int64_t from,
                          std::int64_t& look_budget, std::int64_t* found_at) {
  const DiffResult& result = state.result;
  const DiffInputs& inputs = state.inputs;
  unsigned char* const old_block = state.old_block.data();
  const DiffRegion& region = result.regions[static_cast<std::size_t>(k)];
  const Sides context = sides(region, extra, inputs);
  const std::int64_t start = region.first - context.before;
  const auto n = static_cast<int>(region.end + context.after - start);
  read_at(inputs.old_fd, shorter.data(), n, start, inputs.old_name);
  for (std::int64_t offset = from; offset + n <= inputs.size && look_budget > 0;) {
    const auto got = static_cast<int>(std::min<std::int64_t>(BLOCK_LEN, inputs.size - offset));
    look_budget -= got;
    // Only from where a string could be far from every change: in a file with a
    // change every few KiB, nowhere, and nothing is read.
    auto at =
        static_cast<int>(std::min<std::int64_t>(first_far_from(result, offset, n) - offset, got));
    if (at + n <= got) read_at(inputs.old_fd, old_block, got, offset, inputs.old_name);
    while (at + n <= got) {
      const void* found = memmem(old_block + at, static_cast<std::size_t>(got - at), shorter.data(),
                                 static_cast<std::size_t>(n));
      if (found == nullptr) break;
      at = static_cast<int>(static_cast<const unsigned char*>(found) - old_block);
      const std::int64_t far = first_far_from(result, offset + at, n);
      if (far == offset + at) {
        if (found_at != nullptr) *found_at = offset + at;
        return true;
      }
      at = static_cast<int>(std::min<std::int64_t>(far - offset, got));
    }
    if (offset + got == inputs.size) break;
    offset += got - (n - 1);
  }
  return false;
}

bool occurs_far_away(DiffSearch& state, int k, int extra) {
  return occurs_far_away_from(state, k, extra, 0, state.look_budget);
}

namespace {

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

}  // namespace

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
