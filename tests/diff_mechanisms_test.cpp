// --diff's mechanisms one at a time, each handed a DiffSearch as the search hands
// it: merging regions keeps each one's search state with it, a rule's periods
// tell where it occurs overlapping before its own place, a change inside a long
// run of one byte is pinned before any round, and a candidate with a copy far
// from every change is grown past that copy without a round.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "diff/context.h"
#include "diff/diff_search.h"
#include "diff/far_away.h"
#include "diff/regions.h"
#include "diff/sha256.h"
#include "diff/uniqueness.h"
#include "test_support.h"

namespace {

DiffSearch state;  // large: static
RuleTable rules;   // the rules found, likewise

DiffRegion changed_at(std::int64_t first, std::int64_t end, RegionSearch search = {}) {
  DiffRegion region;
  region.first = first;
  region.end = end;
  region.changed = end - first;
  region.search = search;
  return region;
}

// Two regions whose candidates overlap become one with a fresh search; two that
// would pass the pattern limit together are both pinned; every region keeps its
// own search state as the ones before it merge, whatever index it ends at.
TEST(DiffMechanisms, MergeOverlappingKeepsEachRegionsSearchWithIt) {
  state.inputs = DiffInputs{};
  state.inputs.size = 100000;  // first guess: 3 bytes, so 2 of context for a 1-byte change
  DiffResult& result = state.result;
  RegionSearch midway;  // bisecting, its jump between lo and hi
  midway.lo = 7;
  midway.hi = 9;
  midway.jump = 8;
  midway.floor = 1;
  midway.waits = 2;
  RegionSearch doubling;  // grown past 2: its next candidate is the most it may take
  doubling.lo = 2;
  RegionSearch waiting;
  waiting.waits = 5;
  RegionSearch tried;  // one context tried: its next candidate is 1, [1000, 1002)
  tried.lo = 0;
  tried.waits = 3;
  result.count = 5;
  result.regions[0] = changed_at(1000, 1001, tried);  // overlaps the next's [1001, 1004)
  result.regions[1] = changed_at(1002, 1003);
  result.regions[2] = changed_at(5000, 5001, midway);
  result.regions[3] = changed_at(20000, 22048, doubling);  // 2048 changed: together 4098
  result.regions[4] = changed_at(22050, 24098, waiting);
  merge_overlapping(state);

  ASSERT_EQ(result.count, 4);
  const DiffRegion& merged = result.regions[0];
  EXPECT_EQ(merged.first, 1000);
  EXPECT_EQ(merged.end, 1003);
  EXPECT_EQ(merged.changed, 2);
  EXPECT_EQ(merged.pin, DiffRegion::Pin::None);
  EXPECT_EQ(merged.search.lo, -1) << "the merged region's search starts afresh";
  EXPECT_EQ(merged.search.hi, NONE);
  EXPECT_EQ(merged.search.waits, 0);
  const DiffRegion& moved = result.regions[1];
  EXPECT_EQ(moved.first, 5000);
  EXPECT_EQ(moved.search.lo, 7);
  EXPECT_EQ(moved.search.hi, 9);
  EXPECT_EQ(moved.search.floor, 1);
  EXPECT_EQ(moved.search.waits, 2);
  EXPECT_EQ(moved.search.extra, 8) << "placed at the jump its kept matches called for";
  EXPECT_EQ(moved.stop - moved.start, 1 + 8);
  EXPECT_EQ(result.regions[2].pin, DiffRegion::Pin::NeighbourTooClose);
  EXPECT_EQ(result.regions[2].search.lo, 2);
  EXPECT_EQ(result.regions[3].pin, DiffRegion::Pin::NeighbourTooClose);
  EXPECT_EQ(result.regions[3].search.waits, 5);
  for (int k = 0; k + 1 < result.count; ++k) {
    EXPECT_LE(result.regions[k].stop, result.regions[k + 1].start) << "rules " << k << " overlap";
  }
  for (int k = 0; k < result.count; ++k) {
    EXPECT_LE(result.regions[k].start, result.regions[k].first);
    EXPECT_GE(result.regions[k].stop, result.regions[k].end);
  }
}

// overlaps_before against the plain search: p, at its own place after `before`,
// also occurs starting 1 to min(reach, n - 1) bytes earlier (where leftmost-first
// would take it first), over short alphabets where periods are common.
TEST(DiffMechanisms, OverlapsBeforeIsAnOccurrenceStartingInsideTheReach) {
  std::mt19937 random(2301);
  int overlapping = 0;
  for (int round = 0; round < 20000; ++round) {
    const unsigned alphabet = 1 + random() % 3;
    std::vector<unsigned char> text(1 + random() % 40);
    for (auto& byte : text) byte = static_cast<unsigned char>('a' + random() % alphabet);
    const auto own = static_cast<int>(random() % text.size());  // p starts here
    const auto n = static_cast<int>(text.size()) - own;
    const int reach = std::min(own, n - 1);
    bool expected = false;
    for (int d = 1; d <= reach && !expected; ++d) {
      expected = std::equal(text.begin() + own, text.end(), text.begin() + own - d);
    }
    const bool found = overlaps_before(text.data() + own, n, text.data() + own, reach);
    ASSERT_EQ(found, expected) << std::string(text.begin(), text.end()) << " from " << own;
    overlapping += found ? 1 : 0;
  }
  EXPECT_GT(overlapping, 1000);
}

// raise_past_overlaps against trying every context from the candidate's next one on,
// each through overlaps_before: the least whose rule does not occur overlapping before
// its own place, or the region pinned where none within the limit does. Over data of
// short periods broken here and there (and runs near the file's ends), the periods of a
// context are computed only where the one before it stopped keeping a period: over a
// run of period 2 the work is a few rules' length, where it was every context's (about
// 8.4 million bytes for this one on 8569038).
TEST(DiffMechanisms, TheLeastContextNotOverlappingIsFoundWithoutTryingEachOne) {
  TempDir dir;
  std::mt19937 random(2303);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    std::string bytes(3 * MAX_PATTERN + random() % (6 * MAX_PATTERN), 'a');
    const int period = 1 + static_cast<int>(random() % 4);
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>('a' + k % period);
    for (int breaks = static_cast<int>(random() % 6); breaks > 0; --breaks) {
      bytes[random() % bytes.size()] = 'x';
    }
    write_file(dir / "old", bytes);
    state.inputs = DiffInputs{};
    state.inputs.old_fd = open((dir / "old").c_str(), O_RDONLY);
    ASSERT_GE(state.inputs.old_fd, 0);
    state.inputs.size = static_cast<std::int64_t>(bytes.size());
    state.inputs.context = static_cast<int>(random() % 3);
    const auto first = static_cast<std::int64_t>(random() % bytes.size());
    const std::int64_t end =
        std::min<std::int64_t>(first + 1 + random() % 8, static_cast<std::int64_t>(bytes.size()));
    DiffRegion region = changed_at(first, end);
    region.before_first = random() % 2 == 0;
    const int most = max_extra(region, state.inputs);
    region.search.extra = static_cast<int>(random() % 200);
    const int from = region.search.extra + 1;
    // Every context tried, as overlaps_before sees it from what OLD holds around it.
    const auto* old = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::int64_t base = std::max<std::int64_t>(
        0, first - sides(region, most, state.inputs).before - (MAX_PATTERN - 1));
    int expected = most + 1;
    for (int e = from; e <= most; ++e) {
      const Sides context = sides(region, e, state.inputs);
      const std::int64_t start = first - context.before;
      const auto n = static_cast<int>(end + context.after - start);
      const auto reach = static_cast<int>(std::min<std::int64_t>(start - base, n - 1));
      if (!overlaps_before(old + start, n, old + start, reach)) {
        expected = e;
        break;
      }
    }
    const std::int64_t work_before = overlap_border_bytes();
    raise_past_overlaps(region, state.inputs);
    const std::int64_t work = overlap_border_bytes() - work_before;
    close(state.inputs.old_fd);
    if (expected > most) {
      EXPECT_EQ(region.pin, DiffRegion::Pin::NotUnique);
    } else {
      EXPECT_EQ(region.pin, DiffRegion::Pin::None);
      EXPECT_EQ(region.search.jump, expected > from ? expected : -1);
    }
    // Each failure function computed ends a stretch of some period the rule was inside.
    EXPECT_LE(work, 16 * (MAX_PATTERN + 2 * state.inputs.context + 8));
  }
}

// A change inside a run of one byte that reaches past every context its rule can
// take, with a stretch of that byte as long as a pattern far from every change,
// can never be unique: pinned before any round. Where the run ends within the
// rule's reach, or no such stretch is found, it is left to the rounds.
TEST(DiffMechanisms, AChangeInsideALongRunIsPinnedAtOnce) {
  TempDir dir;
  std::mt19937 random(2302);
  const auto noise = [&random](std::string& bytes, std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) bytes[k] = static_cast<char>(1 + random() % 255);
  };
  std::string zeros(64 * 1024, '\0');
  std::string run_ends_near = zeros;  // non-zero 1000 bytes after the change
  noise(run_ends_near, 31000, 31010);
  std::string no_far_stretch(64 * 1024, '\0');  // zeros only around the change
  noise(no_far_stretch, 0, 25000);
  noise(no_far_stretch, 35000, no_far_stretch.size());
  const struct {
    const char* name;
    const std::string& bytes;
    bool pinned;
  } cases[] = {
      {"zeros", zeros, true},
      {"run ends near", run_ends_near, false},
      {"no far stretch", no_far_stretch, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "old", c.bytes);
    state.inputs = DiffInputs{};
    state.inputs.old_fd = open((dir / "old").c_str(), O_RDONLY);
    ASSERT_GE(state.inputs.old_fd, 0);
    state.inputs.size = static_cast<std::int64_t>(c.bytes.size());
    state.result.count = 1;
    state.result.regions[0] = changed_at(30000, 30001);
    EXPECT_EQ(inside_a_long_run(state, 0), c.pinned);
    close(state.inputs.old_fd);
  }
}

// A candidate found beside its change, past its reach, is not unique: grown past
// where that copy stops agreeing before any round counts it (grow_past_far_copies),
// where the rounds counted every match of it (hundreds of thousands in a disk
// image). Changes in a file of one 5000-byte block repeated are pinned with no
// round (d875aaa: 5 rounds); in 16 copies of a 64 KiB block, each with its own
// byte at 1000, a change at 1500 of the sixth is given the context that reaches
// that byte in two rounds, the second for its other split (d875aaa: 3).
TEST(DiffMechanisms, CandidatesWithFarCopiesGrowWithoutARound) {
  TempDir dir;
  std::mt19937 random(2303);
  std::string block(5000, '\0');
  for (char& c : block) c = static_cast<char>(random());
  const std::string repeated = repeat(block, 600);
  std::string repeated_new = repeated;
  for (const std::size_t at : {100000, 700000, 1500000, 2200000, 2900000}) repeated_new[at] ^= 0x5a;
  std::string copy(64 * 1024, '\0');
  for (char& c : copy) c = static_cast<char>(random());
  std::string copies;
  for (int k = 0; k < 16; ++k) {
    copy[1000] = static_cast<char>(k);
    copies += copy;
  }
  std::string copies_new = copies;
  copies_new[5 * copy.size() + 1500] ^= 0x33;
  const struct {
    const char* name;
    const std::string& old_bytes;
    const std::string& new_bytes;
    int rounds;
    int pinned;
  } cases[] = {{"a block repeated", repeated, repeated_new, 0, 5},
               {"copies of a block", copies, copies_new, 2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "old", c.old_bytes);
    write_file(dir / "new", c.new_bytes);
    state.inputs = DiffInputs{};
    state.inputs.old_fd = open((dir / "old").c_str(), O_RDONLY);
    state.inputs.new_fd = open((dir / "new").c_str(), O_RDONLY);
    state.inputs.size = static_cast<std::int64_t>(c.old_bytes.size());
    Sha256 old_hash, new_hash;
    EXPECT_TRUE(find_diff_rules(state, old_hash, new_hash, rules));
    close(state.inputs.old_fd);
    close(state.inputs.new_fd);
    EXPECT_EQ(state.result.rounds, c.rounds);
    int pinned = 0;
    for (int k = 0; k < state.result.count; ++k) {
      pinned += state.result.regions[static_cast<std::size_t>(k)].pin == DiffRegion::Pin::NotUnique;
    }
    EXPECT_EQ(pinned, c.pinned);
  }
  ASSERT_EQ(state.result.count, 1);  // the copies' change
  const DiffRegion& region = state.result.regions[0];
  EXPECT_EQ(region.pin, DiffRegion::Pin::None);
  EXPECT_EQ(region.start, static_cast<std::int64_t>(5 * copy.size() + 1000))
      << "the rule does not reach just the byte that sets its copy apart";
}

// first_far_from against the plain definition: the least offset from `at` on
// where a string of n bytes lies farther than FAR_FROM_CHANGES (8 KiB) from every
// change, with changes as close together as a file with one every few KiB has.
TEST(DiffMechanisms, FirstFarFromIsTheLeastOffsetFarFromEveryChange) {
  std::mt19937 random(2304);
  constexpr std::int64_t far = 2 * MAX_PATTERN;
  for (int round = 0; round < 300; ++round) {
    DiffResult& result = state.result;
    result.count = 1 + static_cast<int>(random() % 12);
    std::int64_t next = static_cast<std::int64_t>(random() % 20000);
    for (int k = 0; k < result.count; ++k) {
      const std::int64_t first = next;
      const std::int64_t end = first + 1 + static_cast<std::int64_t>(random() % 50);
      result.regions[static_cast<std::size_t>(k)] = changed_at(first, end);
      next = end + static_cast<std::int64_t>(random() % (round % 2 == 0 ? 3000 : 30000));
    }
    const auto is_far = [&](std::int64_t at, int n) {
      for (int k = 0; k < result.count; ++k) {
        const DiffRegion& r = result.regions[static_cast<std::size_t>(k)];
        if (r.first < at + n + far && at < r.end + far) return false;
      }
      return true;
    };
    for (int probe = 0; probe < 20; ++probe) {
      const auto at = static_cast<std::int64_t>(random() % static_cast<unsigned>(next + 2 * far));
      const int n = 1 + static_cast<int>(random() % 5000);
      std::int64_t expected = at;
      while (!is_far(expected, n)) ++expected;
      ASSERT_EQ(first_far_from(result, at, n), expected) << "round " << round << ", at " << at;
      EXPECT_EQ(far_from_changes(result, at, n), expected == at);
    }
  }
}

}  // namespace
