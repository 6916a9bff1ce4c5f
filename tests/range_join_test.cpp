// A file searched as ranges, each from its own start, and the ranges joined: the
// joined counts must be those of one pass over the whole file, on random and
// periodic data, with boundaries placed inside matches and attempts.
#include "engine/range_join.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "engine/pass.h"
#include "pass_harness.h"
#include "reference_pass.h"

namespace {

struct Searcher {
  int fd = -1;
  const RuleTable* rules = nullptr;
  Matching matching = Matching::LeftmostFirst;
  std::array<Selection, MAX_RULES> every{};  // each rule's ranges, every match selected
  int searches = 0;
};

// The lines of a List pass from `from` over the matches that start before limit.
std::string listing_of(Searcher& searcher, std::int64_t from, std::int64_t limit,
                       const std::array<Selection, MAX_RULES>& selections) {
  EXPECT_EQ(lseek(searcher.fd, from, SEEK_SET), from);
  std::FILE* lines = std::tmpfile();
  PassSettings settings;
  settings.rules = searcher.rules;
  settings.matching = searcher.matching;
  settings.output = PassOutput::List;
  settings.listing = lines;
  settings.input_fd = searcher.fd;
  settings.origin = from;
  settings.start_limit = limit;
  settings.rule_selections = &selections;
  PassResult result;
  run_pass(settings, result);
  std::string text;
  std::rewind(lines);
  std::array<char, 65536> chunk;
  for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), lines)) > 0;)
    text.append(chunk.data(), n);
  std::fclose(lines);
  return text;
}

PassResult count_pass(Searcher& searcher, std::int64_t from, std::int64_t limit,
                      const Selection* run_selection = nullptr) {
  EXPECT_EQ(lseek(searcher.fd, from, SEEK_SET), from);
  PassSettings settings;
  settings.rules = searcher.rules;
  settings.matching = searcher.matching;
  settings.output = PassOutput::Count;
  settings.input_fd = searcher.fd;
  settings.origin = from;
  settings.start_limit = limit;
  if (run_selection != nullptr) {
    settings.selection = *run_selection;
  } else {
    settings.rule_selections = &searcher.every;
  }
  PassResult result;
  run_pass(settings, result);
  return result;
}

bool search_range(void* context, std::int64_t from, std::int64_t limit, RangeFound& out) {
  auto& searcher = *static_cast<Searcher*>(context);
  ++searcher.searches;
  const PassResult result = count_pass(searcher, from, limit);
  if (result.read_errno != 0 || result.input_changed) return false;
  out.found = result.selected;
  out.resume = result.resume_offset;
  return true;
}

std::vector<std::int64_t>* match_starts = nullptr;
void note_start(int, std::int64_t offset, const unsigned char*, int, const unsigned char*, int) {
  match_starts->push_back(offset);
}

Bytes pick(std::mt19937& random, std::size_t n, const Bytes& alphabet) {
  Bytes out(n);
  for (auto& b : out) b = alphabet[random() % alphabet.size()];
  return out;
}

RefRule find_rule(const Bytes& search, std::mt19937& random) {
  RefRule rule;
  rule.search = search;
  rule.mask = Bytes(search.size(), 0xFF);
  if (random() % 4 == 0) rule.mask[random() % search.size()] = 0xF0;
  rule.find_only = true;
  return rule;
}

struct JoinCase {
  Bytes input;
  std::vector<RefRule> rules;
  bool no_retry = false;
  RefSelection selection;
};

JoinCase random_case(std::uint32_t seed) {
  std::mt19937 random(seed);
  JoinCase c;
  c.no_retry = seed % 3 == 0;
  const Bytes alphabet{'A', 'B', 0x00};
  const std::size_t rule_count = c.no_retry ? 1 : 1 + random() % 4;
  for (std::size_t k = 0; k < rule_count; ++k) {
    c.rules.push_back(find_rule(pick(random, 1 + random() % 6, alphabet), random));
    RefOwn& own = c.rules.back().own;
    if (!c.no_retry && random() % 5 == 0) {
      own.range_start = static_cast<std::int64_t>(random() % 400000);
      own.range_end = own.range_start + random() % 2000000;
    } else if (!c.no_retry && random() % 5 == 0) {  // pinned, as --diff pins a rule
      own.range_start = static_cast<std::int64_t>(random() % 3000000);
      own.range_end =
          own.range_start + static_cast<std::int64_t>(c.rules.back().search.size() + random() % 8);
    }
  }
  // Sizes on both sides of the 2 MiB from which the pass maps the file.
  const std::size_t size = 200000 + random() % 3000000;
  switch (seed % 4) {
    case 0:  // one rule's bytes over and over, shifted against every boundary
      c.input = periodic(c.rules[0].search, size);
      break;
    case 1: {  // a short unit that overlaps itself: matches chain across boundaries
      Bytes unit = pick(random, 1 + random() % 3, alphabet);
      c.input = periodic(unit, size);
      for (int k = 0; k < 20; ++k) c.input[random() % size] = alphabet[random() % 3];
      break;
    }
    default:
      c.input = pick(random, size, alphabet);
      break;
  }
  if (random() % 3 == 0) c.selection.skip = random() % 5;
  if (random() % 3 == 0) c.selection.max = random() % 50;
  return c;
}

void expect_joined_as_one_pass(const JoinCase& c, std::uint32_t seed) {
  static RuleTable table;
  load_rules(c.rules, table);
  Searcher searcher;
  searcher.fd = memfd_create("range-join", 0);
  ASSERT_GE(searcher.fd, 0);
  ASSERT_EQ(write(searcher.fd, c.input.data(), c.input.size()),
            static_cast<ssize_t>(c.input.size()));
  searcher.rules = &table;
  searcher.matching = c.no_retry ? Matching::NoRetry : Matching::LeftmostFirst;
  const Selection run{c.selection.skip, c.selection.max, 0, NO_LIMIT};
  for (int k = 0; k < table.count; ++k) {
    const auto index = static_cast<std::size_t>(k);
    searcher.every[index] = effective_selection(table.rules[index], Selection{});
  }

  // The one pass: every match, its starts, and the selected counts of the run.
  const auto size = static_cast<std::int64_t>(c.input.size());
  std::vector<std::int64_t> starts;
  match_starts = &starts;
  {
    EXPECT_EQ(lseek(searcher.fd, 0, SEEK_SET), 0);
    PassSettings settings;
    settings.rules = &table;
    settings.matching = searcher.matching;
    settings.output = PassOutput::Count;
    settings.input_fd = searcher.fd;
    settings.rule_selections = &searcher.every;
    settings.on_match = note_start;
    PassResult all;
    run_pass(settings, all);
    match_starts = nullptr;
    const PassResult selected = count_pass(searcher, 0, NO_LIMIT, &run);

    // Boundaries: some inside matches (one byte past a start up to its last byte),
    // some anywhere, a few closer together than the longest rule.
    std::mt19937 random(seed * 7919);
    std::vector<std::int64_t> cuts;
    const std::size_t wanted = 1 + random() % 12;
    for (std::size_t k = 0; k < wanted; ++k) {
      if (!starts.empty() && random() % 2) {
        const std::int64_t at = starts[random() % starts.size()];
        cuts.push_back(at + 1 + static_cast<std::int64_t>(random() % 6));
      } else {
        cuts.push_back(static_cast<std::int64_t>(random() % c.input.size()));
      }
      if (random() % 6 == 0)
        cuts.push_back(cuts.back() + 1 + static_cast<std::int64_t>(random() % 3));
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    cuts.erase(std::remove_if(cuts.begin(), cuts.end(),
                              [&](std::int64_t cut) { return cut <= 0 || cut >= size; }),
               cuts.end());
    cuts.insert(cuts.begin(), 0);
    std::vector<SearchedRange> ranges;
    for (std::size_t k = 0; k < cuts.size(); ++k) {
      SearchedRange range;
      range.start = cuts[k];
      range.limit = k + 1 < cuts.size() ? cuts[k + 1] : NO_LIMIT;
      ASSERT_TRUE(search_range(&searcher, range.start, range.limit, range.found));
      ranges.push_back(range);
    }
    RangeFound joined;
    ASSERT_TRUE(join_ranges(ranges.data(), static_cast<int>(ranges.size()), table.count,
                            search_range, &searcher, joined))
        << "seed " << seed;
    for (int k = 0; k < table.count; ++k) {
      const auto index = static_cast<std::size_t>(k);
      ASSERT_EQ(joined.found[index], all.selected[index])
          << "seed " << seed << " rule " << k + 1 << " of " << table.count << ", " << ranges.size()
          << " ranges";
      const Selection own = effective_selection(table.rules[index], run);
      ASSERT_EQ(selected_of_found(joined.found[index], own), selected.selected[index])
          << "seed " << seed << " rule " << k + 1;
    }
    // Each range listed from where matching really enters it, each rule's selection moved
    // on by its matches before there: the lines of the one pass, in order.
    static std::array<Selection, MAX_RULES> whole, after;
    for (int k = 0; k < table.count; ++k) {
      const auto index = static_cast<std::size_t>(k);
      whole[index] = effective_selection(table.rules[index], run);
    }
    std::string joined_lines;
    for (const SearchedRange& range : ranges) {
      if (range.entry >= range.limit) continue;
      for (int k = 0; k < table.count; ++k) {
        const auto index = static_cast<std::size_t>(k);
        after[index] = selection_after(whole[index], range.found_before[index]);
      }
      joined_lines += listing_of(searcher, range.entry, range.limit, after);
    }
    ASSERT_EQ(joined_lines, listing_of(searcher, 0, NO_LIMIT, whole)) << "seed " << seed;
  }
  close(searcher.fd);
}

TEST(RangeJoin, CountsOfJoinedRangesAreThoseOfOnePass) {
  for (std::uint32_t seed = 1; seed <= 160; ++seed) {
    expect_joined_as_one_pass(random_case(seed), seed);
    if (HasFatalFailure()) return;
  }
}

// "AA" over A's with a boundary at an odd offset: the range's own pass takes the
// pairs one byte off the true ones and never meets them, so the range is searched
// again to its end; with a boundary at an even offset the two agree at once.
TEST(RangeJoin, PassesThatNeverMeetSearchTheRangeAgain) {
  std::mt19937 random(1);
  JoinCase c;
  c.rules = {find_rule(Bytes{'A', 'A'}, random)};
  c.rules[0].mask = {0xFF, 0xFF};
  c.input = Bytes(3 * 1024 * 1024 + 1, 'A');
  expect_joined_as_one_pass(c, 0);
}

// A pass limited to matches that start before a boundary resumes where the match
// across it ends; the classic rule resumes at its next attempt past the boundary,
// which a failed attempt across the boundary moves on.
TEST(RangeJoin, ResumeOffsetIsWhereMatchingGoesOn) {
  struct Row {
    const char* input;
    const char* search;
    bool no_retry;
    std::int64_t limit;
    std::int64_t resume;
  };
  const Row rows[] = {
      {"xxAABxx", "AAB", false, 3, 5},  // the match at 2 ends at 5
      {"xxAABxx", "AAB", false, 2, 2},  // none starts before 2
      {"xAAABxx", "AAB", true, 3, 5},   // the attempt at 1 fails at 3, the next starts past it
      {"xAABxAx", "AAB", true, 3, 5},   // the match at 1 ends at 4, the next attempt is at 5
      {"xxxxxAx", "AAB", true, 3, 5},   // the first attempt past 3 is at 5
      {"xxxxxxx", "AAB", true, 3, 5},   // none before 3 + 2: at or past there alike
  };
  for (const Row& row : rows) {
    std::mt19937 random(1);
    const Bytes search(row.search, row.search + std::strlen(row.search));
    std::vector<RefRule> rules{find_rule(search, random)};
    rules[0].mask = Bytes(search.size(), 0xFF);
    static RuleTable table;
    load_rules(rules, table);
    Searcher searcher;
    searcher.fd = memfd_create("resume", 0);
    ASSERT_EQ(write(searcher.fd, row.input, std::strlen(row.input)),
              static_cast<ssize_t>(std::strlen(row.input)));
    searcher.rules = &table;
    searcher.matching = row.no_retry ? Matching::NoRetry : Matching::LeftmostFirst;
    searcher.every[0] = Selection{};
    EXPECT_EQ(count_pass(searcher, 0, row.limit).resume_offset, row.resume)
        << row.input << " " << row.search << " before " << row.limit;
    close(searcher.fd);
  }
}

}  // namespace
