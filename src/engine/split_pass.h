// One large regular file counted on several cores: the pass of --count run by
// worker processes over ranges of the file, and their findings joined
// (range_join.h) into exactly what one pass over the whole file finds.
#pragma once

#include <cstdint>

#include "engine/pass_types.h"

// A file this large is worth splitting: a fork and the join cost about a millisecond
// all told, a pass over 64 MiB about 20 ms on one core, so below it a split gains little.
constexpr std::int64_t SPLIT_FROM = 64 * 1024 * 1024;
// No range shorter than this: each worker maps and faults in its own windows.
constexpr std::int64_t MIN_RANGE = 16 * 1024 * 1024;
// Workers one file is split among; more ranges than cores gain nothing.
constexpr int MAX_RANGES = 256;

// Whether run_split_pass would take these settings: a count (no listing, reports, match
// hook or progress) whose every rule is searched to the end of the input (no --max and
// no range that ends, with which one pass stops as soon as nothing more can be selected).
bool split_applies(const PassSettings& settings);

// Runs the pass of settings over its input_fd in `workers` processes, each over a range,
// when split_applies, the input is a regular file of at least SPLIT_FROM bytes from where
// its offset stands, and the workers can be started. result is then what run_pass gives
// (read errors and a file that changed while read included) and true is returned. False,
// with nothing read: the caller runs the pass itself. A worker that ends abnormally makes it
// false too, after the others are ended.
bool run_split_pass(const PassSettings& settings, int workers, PassResult& result);
