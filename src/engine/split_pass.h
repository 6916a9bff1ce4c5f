// One large regular file searched on several cores: the pass of --count or --list
// run by worker processes over ranges of the file, their findings joined
// (range_join.h) into exactly what one pass over the whole file finds, and their
// lines and records written out in range order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/pass_types.h"

// A file this large is worth splitting: a fork and the join cost about a millisecond
// all told, a pass over 64 MiB about 20 ms on one core, so below it a split gains little.
constexpr std::int64_t SPLIT_FROM = 64 * 1024 * 1024;
// No range shorter than this: each worker maps and faults in its own windows.
constexpr std::int64_t MIN_RANGE = 16 * 1024 * 1024;
// Workers one file is split among; more ranges than cores gain nothing.
constexpr int MAX_RANGES = 256;

// A match hook's records in workers (--report's): they write to records_fd, which each
// worker points at a file of its own; the parent writes them out in range order.
struct SplitHooks {
  int records_fd = -1;
  // How far the output offsets of a range's records move, given the matches of each rule
  // selected before it (the length changes of their replacements).
  std::int64_t (*shift)(const std::int64_t* selected_before) = nullptr;
  // In a worker, before its pass: that shift, of its range.
  void (*range_begins)(std::int64_t shift) = nullptr;
  // In a worker, after its pass: writes out what waits; false (errno set) when that failed.
  bool (*range_ends)() = nullptr;
  // In the parent: a worker's records, in their turn.
  void (*write_records)(const char* bytes, std::size_t length) = nullptr;
  // Whether the parent may run the match hook itself over a stretch, in its turn among
  // the records (it keeps nothing a range's records would need from those before).
  bool parent_may_take = false;
};

// Whether run_split_pass would take these settings: a count or a listing (no -v lines or
// progress, a match hook only with hooks), leftmost-first or classic, without an
// alignment, where some rule is searched to the end of the input (no --max and no range
// that ends, with which one pass stops as soon as nothing more can be selected) or every
// rule's range ends (the stretch they cover is then split).
bool split_applies(const PassSettings& settings, const SplitHooks* hooks = nullptr);

// Runs the pass of settings over its input_fd in `workers` processes, each over a range
// (hooks: for the match hook's records, as SplitHooks says),
// when split_applies, the input is a regular file whose stretch the rules' ranges cover
// from where its offset stands is at least SPLIT_FROM bytes, and the workers can be
// started. result is then what run_pass gives (read errors and a file that changed while
// read included; bytes_read aside where every rule's range ends, which one pass stops at
// as soon as it can) and true is returned. False,
// with nothing written and the input where it stood: the caller runs the pass itself. So
// too when a worker ends abnormally (the others are ended) or its lines cannot wait.
bool run_split_pass(const PassSettings& settings, int workers, PassResult& result,
                    const SplitHooks* hooks = nullptr);
