// The 3-byte candidates of a round, looked for together in one scan of OLD.
#include "diff/short_candidates.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/full_io.h"
#include "diff/context.h"
#include "diff/far_away.h"
#include "diff/helper_process.h"
#include "engine/split_pass.h"

namespace {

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

}  // namespace

// Notes region k's candidate with `extra` context for settle_short_candidates
// when it is SHORT_CANDIDATE bytes long; false where it is not.
bool note_short_candidate(DiffSearch& state, int k, int extra, bool other_split) {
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

namespace {

// The table of the candidates not yet found: made again as each is, so that
// strings that recur everywhere (00 00 00 in padding) stop being looked up.
void make_short_table(ShortCandidates& shorts) {
  shorts.table.fill(0);
  shorts.first_two.fill(0);
  for (int i = 0; i < shorts.count; ++i) {
    const ShortCandidate& c = shorts.candidates[static_cast<std::size_t>(i)];
    if (c.region < 0) continue;
    const std::uint32_t bit = short_bit(c.bytes);
    shorts.table[bit / 64] |= std::uint64_t{1} << (bit % 64);
    const std::uint32_t two = c.bytes & 0xFFFFU;
    shorts.first_two[two / 64] |= std::uint64_t{1} << (two % 64);
  }
}

// A scan of the candidates' starts in [from, to) of OLD for the noted candidates
// (sorted by their bytes), each marked FOUND or OTHER_FOUND in its owner's `found`
// where it occurs far from every change, until all are. Returns how many are not.
int scan_for_short_candidates(DiffSearch& state, std::int64_t from, std::int64_t to) {
  const DiffInputs& inputs = state.inputs;
  ShortCandidates& shorts = state.shorts;
  make_short_table(shorts);
  int left = 0;  // candidates not yet found
  for (int i = 0; i < shorts.count; ++i) left += shorts.candidates[i].region >= 0 ? 1 : 0;
  const std::int64_t end = std::min(to + SHORT_CANDIDATE - 1, inputs.size);  // bytes read
  for (std::int64_t offset = from; offset + SHORT_CANDIDATE <= end && left > 0;) {
    const auto got = static_cast<int>(std::min<std::int64_t>(BLOCK_LEN, end - offset));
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
    // Whether the first two of the bytes at `at` begin a candidate: a direct index, with
    // no hash to make.
    const auto first_two_marked = [&](int at) {
      std::uint16_t two = 0;
      std::memcpy(&two, block + at, 2);
      return (shorts.first_two[two / 64] >> (two % 64)) & 1;
    };
    int at = 0;
    // 8 positions a test, as the tables mark few: the branch is taken seldom.
    for (; at + 8 + 3 <= got && left > 0; at += 8) {
      std::uint64_t any = 0;
      for (int i = 0; i < 8; ++i) any |= first_two_marked(at + i);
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
    if (offset + got == end) break;
    offset += got - (SHORT_CANDIDATE - 1);
  }
  return left;
}

// What a helper's scan of its range found, per candidate.
constexpr unsigned char SCANNED_FOUND = 1;
constexpr unsigned char SCANNED_ELSEWHERE = 2;
constexpr int MOST_SCAN_HELPERS = 16;
constinit std::array<std::array<unsigned char, 2 * MAX_RULES>, MOST_SCAN_HELPERS> scanned{};

// The scan of all of OLD: with workers (--jobs) and a file whose passes are split, each
// of them scans a range of its own in a helper and the results are joined, which a
// candidate's being found far from every change, or seen elsewhere, does not depend on
// the order of; a range whose helper did not finish is scanned here. True where some
// candidate is found nowhere far from every change in all of OLD.
bool scan_all_for_short_candidates(DiffSearch& state) {
  const DiffInputs& inputs = state.inputs;
  ShortCandidates& shorts = state.shorts;
  const int helpers = std::min(inputs.jobs, MOST_SCAN_HELPERS);
  if (helpers < 2 || inputs.size < SPLIT_FROM) {
    return scan_for_short_candidates(state, 0, inputs.size) > 0;
  }
  std::array<HelperProcess, MOST_SCAN_HELPERS> started{};
  const auto range_start = [&](int r) { return inputs.size / helpers * r; };
  const auto range_end = [&](int r) { return r + 1 == helpers ? inputs.size : range_start(r + 1); };
  for (int r = 0; r < helpers; ++r) {
    started[static_cast<std::size_t>(r)] = fork_helper();
    if (started[static_cast<std::size_t>(r)].pid != 0) continue;
    scan_for_short_candidates(state, range_start(r), range_end(r));
    std::array<unsigned char, 2 * MAX_RULES>& result = scanned[0];
    for (int i = 0; i < shorts.count; ++i) {
      const ShortCandidate& c = shorts.candidates[static_cast<std::size_t>(i)];
      result[static_cast<std::size_t>(i)] = static_cast<unsigned char>(
          (c.region < 0 ? SCANNED_FOUND : 0) | (c.elsewhere ? SCANNED_ELSEWHERE : 0));
    }
    _exit(write_all(started[static_cast<std::size_t>(r)].pipe, result.data(),
                    static_cast<std::size_t>(shorts.count))
              ? 0
              : 1);
  }
  std::array<bool, MOST_SCAN_HELPERS> finished{};
  for (int r = 0; r < helpers; ++r) {
    HelperProcess& helper = started[static_cast<std::size_t>(r)];
    finished[static_cast<std::size_t>(r)] =
        helper.pid > 0 && finish_helper(helper, scanned[static_cast<std::size_t>(r)].data(),
                                        static_cast<std::size_t>(shorts.count));
  }
  const auto join = [&](int r) {
    for (int i = 0; i < shorts.count; ++i) {
      ShortCandidate& c = shorts.candidates[static_cast<std::size_t>(i)];
      const unsigned char got = scanned[static_cast<std::size_t>(r)][static_cast<std::size_t>(i)];
      c.elsewhere = c.elsewhere || (got & SCANNED_ELSEWHERE) != 0;
      if ((got & SCANNED_FOUND) != 0 && c.region >= 0) {
        shorts.found[static_cast<std::size_t>(c.owner)] |= c.other_split ? OTHER_FOUND : FOUND;
        c.region = -1;
      }
    }
  };
  for (int r = 0; r < helpers; ++r) {
    if (finished[static_cast<std::size_t>(r)]) join(r);
  }
  int left = 0;
  for (int i = 0; i < shorts.count; ++i) left += shorts.candidates[i].region >= 0 ? 1 : 0;
  int here = 0;
  for (int r = 0; r < helpers && left > 0; ++r) {
    if (!finished[static_cast<std::size_t>(r)]) {
      left = scan_for_short_candidates(state, range_start(r), range_end(r));
      ++here;
    }
  }
  // REBYTE_TRACE, as for a pass: how the scan was split.
  const char* trace = std::getenv("REBYTE_TRACE");
  if (trace != nullptr && trace[0] != '\0' && std::strcmp(trace, "0") != 0) {
    std::fprintf(stderr, "short candidates: %d looked for in %d ranges, %d of them scanned here\n",
                 shorts.count, helpers, here);
  }
  return left > 0;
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

}  // namespace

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
  const bool whole = scan_all_for_short_candidates(state);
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
