// A region's context in --diff: how its extra bytes split around the change, how
// far it may grow, where its rule lies, the next candidate its search tries; and
// the reads of OLD and NEW every mechanism makes.
#pragma once

#include <cstdint>

#include "diff/diff_search.h"

// Reads exactly n bytes at offset, or fails naming the file.
void read_at(int fd, unsigned char* to, std::int64_t n, std::int64_t offset, const char* what);
[[noreturn]] void fail_reading(const char* name, int error);
[[noreturn]] void fail_shorter(const char* name);  // it shrank while it was read

bool settled(const DiffRegion& region);
std::int64_t changed_span(const DiffRegion& region);
int max_extra(const DiffRegion& region, const DiffInputs& inputs);

struct Sides {
  std::int64_t before = 0;
  std::int64_t after = 0;
};
Sides sides(const DiffRegion& region, int extra, const DiffInputs& inputs);
bool take_other_split(DiffRegion& region, int extra, const DiffInputs& inputs);
void place(DiffRegion& region, int extra, const DiffInputs& inputs);
int candidate(const DiffRegion& region, const DiffInputs& inputs);
