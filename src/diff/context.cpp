// A region's context: the sides of its extra bytes, its rule's place, its next candidate.
#include "diff/context.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/fail.h"

// Reads exactly n bytes at offset, or fails naming the file.
void read_at(int fd, unsigned char* to, std::int64_t n, std::int64_t offset, const char* what) {
  while (n > 0) {
    const ssize_t got = pread(fd, to, static_cast<std::size_t>(n), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("rebyte: --diff: cannot read %s (%s)\n", what, std::strerror(errno));
    if (got == 0) fail_shorter(what);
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

[[noreturn]] void fail_reading(const char* name, int error) {
  fail("rebyte: --diff: cannot read %s (%s)\n", name, std::strerror(error));
}

[[noreturn]] void fail_shorter(const char* name) {
  fail("rebyte: --diff: %s became shorter while it was read\n", name);
}
