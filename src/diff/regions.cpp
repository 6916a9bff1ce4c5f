// The changed regions: found in one read of both files (holes in both not read),
// and merged or pinned where their rules would overlap.
#include "diff/regions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fail.h"
#include "base/full_io.h"
#include "diff/context.h"
#include "diff/helper_process.h"
#include "diff/sha256.h"
#include "engine/input.h"
#include "engine/split_pass.h"

namespace {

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

}  // namespace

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

namespace {

// A side window that lost its pages (see input.h): its file shrank, or a page of
// it could not be read.
void fail_if_window_lost(const DiffInputs& inputs) {
  for (int slot = 0; slot < SIDE_WINDOWS; ++slot) {
    if (!side_window_lost(slot)) continue;
    const char* what = slot == 0 ? inputs.old_name : inputs.new_name;
    struct stat status {};
    if (fstat(slot == 0 ? inputs.old_fd : inputs.new_fd, &status) == 0 &&
        status.st_size < inputs.size) {
      fail_shorter(what);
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

}  // namespace

namespace {

// The runs of differing bytes of a stretch of both files, as [first, end) pairs: a run
// longer than CHUNK_LEN is cut into pieces of CHUNK_LEN from its first byte, so that
// the pieces are known from where the run begins and ends.
struct Spans {
  std::array<std::array<std::int64_t, 2>, MAX_RULES> at{};
  int count = 0;
};
constinit Spans range_spans;  // 64 KiB: static

[[noreturn]] void fail_too_many() {
  fail(
      "rebyte: --diff: OLD and NEW differ in more than %d places; a rules file holds "
      "at most %d rules\n",
      MAX_RULES, MAX_RULES);
}

// One read of both files over [from, to) (from a multiple of SIDE_WINDOW_LEN): the runs
// of differing bytes into spans, and where hash is set, both files' digests. A window
// that is a hole in both is equal, and hashed as the zeros it is.
void read_both(DiffSearch& state, std::int64_t from, std::int64_t to, Spans& spans,
               Sha256& old_hash, Sha256& new_hash, bool hash) {
  const DiffInputs& inputs = state.inputs;
  std::array<unsigned char, BLOCK_LEN>& old_block = state.old_block;
  std::array<unsigned char, BLOCK_LEN>& new_block = state.new_block;
  spans.count = 0;
  bool open_run = false;
  const unsigned char* old_window = nullptr;  // both mapped, or both null (read)
  const unsigned char* new_window = nullptr;
  std::int64_t window_start = 0;
  std::int64_t hole_end = 0;  // both files are holes up to here
  for (std::int64_t offset = from; offset < to;) {
    const auto n = static_cast<int>(std::min<std::int64_t>(BLOCK_LEN, to - offset));
    if (offset % SIDE_WINDOW_LEN == 0) {
      const std::int64_t length = std::min(SIDE_WINDOW_LEN, inputs.size - offset);
      if (hole_in(inputs.old_fd, offset, length) && hole_in(inputs.new_fd, offset, length)) {
        hole_end = offset + length;
      }
    }
    if (offset < hole_end) {
      if (hash) {
        sha256_update_pair(old_hash, zero_block.data(), new_hash, zero_block.data(),
                           static_cast<std::size_t>(n));
      }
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
    if (hash) sha256_update_pair(old_hash, olds, new_hash, news, static_cast<std::size_t>(n));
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
      std::array<std::int64_t, 2>* span = open_run ? &spans.at[spans.count - 1] : nullptr;
      if (span != nullptr && (*span)[1] - (*span)[0] == CHUNK_LEN) span = nullptr;
      if (span == nullptr) {
        if (spans.count == MAX_RULES) fail_too_many();
        span = &spans.at[static_cast<std::size_t>(spans.count++)];
        *span = {at, at};
        open_run = true;
      }
      (*span)[1] = at + 1;
    }
    if (old_window != nullptr) fail_if_window_lost(inputs);
    offset += n;
  }
  unmap_side_windows();
}

void add_region(DiffResult& result, std::int64_t first, std::int64_t end) {
  if (result.count == MAX_RULES) fail_too_many();
  DiffRegion& region = result.regions[static_cast<std::size_t>(result.count++)];
  region = DiffRegion{};
  region.first = first;
  region.end = end;
  region.changed = end - first;
}

// A stretch's spans after the regions of the stretches before it, as one read of all of
// them would have found them: a run that the boundary cut is one run, cut again into
// pieces of CHUNK_LEN from its first byte.
void join_spans(DiffResult& result, const Spans& spans) {
  int next = 0;
  if (spans.count > 0 && result.count > 0 &&
      result.regions[static_cast<std::size_t>(result.count - 1)].end == spans.at[0][0]) {
    int run = result.count - 1;  // where the run begins among the regions
    while (run > 0 && result.regions[static_cast<std::size_t>(run - 1)].end ==
                          result.regions[static_cast<std::size_t>(run)].first) {
      --run;
    }
    const std::int64_t first = result.regions[static_cast<std::size_t>(run)].first;
    std::int64_t end = spans.at[0][1];
    for (next = 1; next < spans.count && spans.at[static_cast<std::size_t>(next)][0] == end;
         ++next) {
      end = spans.at[static_cast<std::size_t>(next)][1];
    }
    result.count = run;
    for (std::int64_t at = first; at < end; at += CHUNK_LEN) {
      add_region(result, at, std::min<std::int64_t>(at + CHUNK_LEN, end));
    }
  }
  for (; next < spans.count; ++next) {
    add_region(result, spans.at[static_cast<std::size_t>(next)][0],
               spans.at[static_cast<std::size_t>(next)][1]);
  }
}

constexpr int MOST_COMPARE_HELPERS = 16;

// With workers (digests made apart) and a pair whose passes are split: each of a few
// stretches of both files compared by a helper of its own, reading them through its own
// opens (a look for holes moves a descriptor's offset), and the spans joined in order;
// a stretch whose helper did not finish is compared here.
bool compare_split(DiffSearch& state) {
  DiffInputs& inputs = state.inputs;
  const int helpers = std::min(inputs.jobs, MOST_COMPARE_HELPERS);
  if (!inputs.digests_apart || helpers < 2 || inputs.size < SPLIT_FROM) return false;
  const auto stretch_start = [&](int r) {
    return inputs.size / helpers * r / SIDE_WINDOW_LEN * SIDE_WINDOW_LEN;
  };
  const auto stretch_end = [&](int r) {
    return r + 1 == helpers ? inputs.size : stretch_start(r + 1);
  };
  std::array<HelperProcess, MOST_COMPARE_HELPERS> started{};
  for (int r = 0; r < helpers; ++r) {
    HelperProcess& helper = started[static_cast<std::size_t>(r)];
    helper = fork_helper();
    if (helper.pid != 0) continue;
    inputs.old_fd = reopen_own(inputs.old_fd);
    inputs.new_fd = reopen_own(inputs.new_fd);
    if (inputs.old_fd < 0 || inputs.new_fd < 0) _exit(1);
    Sha256 unused;
    read_both(state, stretch_start(r), stretch_end(r), range_spans, unused, unused, false);
    const bool sent =
        write_all(helper.pipe, &range_spans.count, sizeof range_spans.count) &&
        write_all(helper.pipe, range_spans.at.data(),
                  static_cast<std::size_t>(range_spans.count) * sizeof range_spans.at[0]);
    _exit(sent ? 0 : 1);
  }
  DiffResult& result = state.result;
  result.count = 0;
  int here = 0;
  for (int r = 0; r < helpers; ++r) {
    HelperProcess& helper = started[static_cast<std::size_t>(r)];
    bool got = false;
    if (helper.pid > 0) {
      got = read_all(helper.pipe, &range_spans.count, sizeof range_spans.count) &&
            range_spans.count >= 0 && range_spans.count <= MAX_RULES &&
            finish_helper(helper, range_spans.at.data(),
                          static_cast<std::size_t>(range_spans.count) * sizeof range_spans.at[0]);
      if (helper.pid > 0) finish_helper(helper, nullptr, 0);  // what it sent was not whole
    }
    if (!got) {
      ++here;
      Sha256 unused;
      read_both(state, stretch_start(r), stretch_end(r), range_spans, unused, unused, false);
    }
    join_spans(result, range_spans);
  }
  // REBYTE_TRACE, as for a pass: how the first read was split.
  const char* trace = std::getenv("REBYTE_TRACE");
  if (trace != nullptr && trace[0] != '\0' && std::strcmp(trace, "0") != 0) {
    std::fprintf(stderr, "compare: %d stretches, %d of them compared here, %d regions\n", helpers,
                 here, result.count);
  }
  return true;
}

}  // namespace

void collect_regions(DiffSearch& state, Sha256& old_hash, Sha256& new_hash) {
  if (compare_split(state)) return;
  read_both(state, 0, state.inputs.size, range_spans, old_hash, new_hash,
            !state.inputs.digests_apart);
  state.result.count = 0;
  join_spans(state.result, range_spans);
}

void hash_one(DiffSearch& state, int slot, Sha256& hash) {
  const DiffInputs& inputs = state.inputs;
  const int fd = slot == 0 ? inputs.old_fd : inputs.new_fd;
  for (std::int64_t offset = 0; offset < inputs.size; offset += SIDE_WINDOW_LEN) {
    const std::int64_t length = std::min(SIDE_WINDOW_LEN, inputs.size - offset);
    const unsigned char* window =
        hole_in(fd, offset, length) ? nullptr : map_side_window(slot, fd, offset, length);
    for (std::int64_t done = 0; done < length; done += BLOCK_LEN) {
      const auto n = static_cast<int>(std::min<std::int64_t>(BLOCK_LEN, length - done));
      const unsigned char* bytes = zero_block.data();
      if (window != nullptr) {
        bytes = window + done;
      } else if (!hole_in(fd, offset + done, n)) {
        read_at(fd, state.old_block.data(), n, offset + done,
                slot == 0 ? inputs.old_name : inputs.new_name);
        bytes = state.old_block.data();
      }
      sha256_update(hash, bytes, static_cast<std::size_t>(n));
    }
    if (window != nullptr) fail_if_window_lost(inputs);
  }
  unmap_side_windows();
}
