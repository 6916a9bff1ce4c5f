// One large file searched as several ranges, each from its own start (by workers),
// and the ranges' findings joined into what one pass over the whole file finds.
#pragma once

#include <array>
#include <cstdint>

#include "engine/pattern.h"

// What a pass over one range found (PassSettings::start_limit): every match per rule,
// selected or not, and where matching goes on past the range (PassResult::resume_offset).
struct RangeFound {
  std::array<std::int64_t, MAX_RULES> found{};
  std::int64_t resume = 0;
};

// A pass from `from` (where matching is about to try) over the matches that start
// before `limit`; false when it failed (the caller knows why).
using RangeSearch = bool (*)(void* context, std::int64_t from, std::int64_t limit, RangeFound& out);

// A range [start, limit) of the file and what its pass from start found; join_ranges
// adds where matching really enters it and the matches of each rule before there.
struct SearchedRange {
  std::int64_t start = 0;
  std::int64_t limit = 0;
  RangeFound found;
  std::int64_t entry = 0;
  std::array<std::int64_t, MAX_RULES> found_before{};
  // Set by join_ranges. Where the range was entered past its start: where matching from
  // the entry resumes after the starts before start + JOIN_FIRST_STRETCH (-1: not searched
  // that far). Zero before, so that the workers' static table of ranges stays in .bss.
  std::int64_t first_stretch_resume = 0;
};

// The first stretch a range entered past its start is searched again over; each next
// is four times as long. A match or an attempt crossing a boundary is short, and the
// two passes meet soon after it on all but periodic data.
constexpr std::int64_t JOIN_FIRST_STRETCH = 64 * 1024;

// Joins ranges that follow each other. Where the match (or attempt) before a range
// runs into it, matching really goes on past the range's start, so the range is
// searched again from there, alongside its own pass from its start, a stretch at a
// time, until the two resume at one offset: from there on the range's own findings
// hold. Where they never meet, the range is searched again to its end.
// Returns false when a search failed.
bool join_ranges(SearchedRange* ranges, int count, int rule_count, RangeSearch search,
                 void* context, RangeFound& joined);

// The matches selected of the joined ones, rule by rule: --skip and --max over all
// the file's matches.
std::int64_t selected_of_found(std::int64_t found, const Selection& selection);

// The selection that picks, of the matches of a rule after its first `before`, those
// that selection picks of all of them.
Selection selection_after(const Selection& selection, std::int64_t before);
