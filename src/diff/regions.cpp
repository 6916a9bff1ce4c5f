// The changed regions: found in one read of both files (holes in both not read),
// and merged or pinned where their rules would overlap.
#include "diff/regions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fail.h"
#include "diff/context.h"
#include "diff/sha256.h"
#include "engine/input.h"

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

}  // namespace

namespace {

// One read of both files: their digests (hash), and the runs of differing bytes as
// regions (compare). A window that is a hole in both is equal, and hashed as the
// zeros it is.
void read_both(DiffSearch& state, Sha256& old_hash, Sha256& new_hash, bool compare, bool hash) {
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
    for (int j = compare ? 0 : n; j < n;) {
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

}  // namespace

void collect_regions(DiffSearch& state, Sha256& old_hash, Sha256& new_hash) {
  read_both(state, old_hash, new_hash, true, !state.inputs.digests_apart);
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
