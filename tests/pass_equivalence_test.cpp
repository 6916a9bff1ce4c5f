// The pass skips ahead, works on whole blocks and carries undecided bytes from
// one read to the next; these tests hold it to the plain byte-at-a-time rules
// over many seeded random cases, with reads of every awkward size.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "engine/scan_variant.h"
#include "pass_harness.h"
#include "reference_pass.h"

namespace {

struct Case {
  Bytes input;
  std::vector<RefRule> rules;
  bool no_retry = true;
  RefSelection selection;
  int verbosity = 0;
  std::vector<std::size_t> read_sizes;  // empty: read from a file
  std::int64_t least_segment = 0;       // PassSettings::least_segment
};

Bytes random_bytes(std::mt19937& random, std::size_t n, const Bytes& alphabet) {
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  Bytes out(n);
  for (auto& b : out) b = alphabet[pick(random)];
  return out;
}

Bytes all_byte_values() {
  Bytes values(256);
  for (int b = 0; b < 256; ++b) values[static_cast<std::size_t>(b)] = static_cast<unsigned char>(b);
  return values;
}

RefRule random_rule(std::mt19937& random, std::size_t length, bool rules_syntax) {
  const Bytes every = all_byte_values();
  const Bytes mask_bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0x0F, 0x00, 0x81, 0xFE};
  RefRule rule;
  rule.search = random_bytes(random, length, random() % 2 ? every : Bytes{0x41, 0x42, 0x00});
  rule.mask = random() % 3 ? Bytes(length, 0xFF) : random_bytes(random, length, mask_bytes);
  rule.has_replacement = random() % 4 != 0;
  if (rules_syntax) rule.find_only = !rule.has_replacement && random() % 2;
  if (rule.has_replacement) {
    rule.replacement = random_bytes(random, random() % 17, every);
    const std::size_t longest = std::min(rule.replacement.size(), length);
    if (random() % 2) rule.replace_mask = random_bytes(random, random() % (longest + 1), every);
  }
  return rule;
}

// Input drawn from the rules' own bytes and a few others, so partial matches abound.
Bytes random_input(std::mt19937& random, const std::vector<RefRule>& rules) {
  Bytes alphabet{0x00, 0x41, 0xFF};
  for (const RefRule& rule : rules)
    alphabet.insert(alphabet.end(), rule.search.begin(), rule.search.end());
  Bytes input;
  const std::size_t pieces = random() % 40;
  for (std::size_t k = 0; k < pieces; ++k) {
    const RefRule& rule = rules[random() % rules.size()];
    Bytes piece = random() % 3 ? rule.search : random_bytes(random, random() % 8, alphabet);
    if (random() % 4 == 0 && !piece.empty()) piece.resize(random() % piece.size());
    for (std::size_t j = 0; j < piece.size() && j < rule.search.size(); ++j) {
      if (random() % 4 == 0)
        piece[j] ^= static_cast<unsigned char>(~rule.mask[j]);  // still matches
    }
    input.insert(input.end(), piece.begin(), piece.end());
    const Bytes filler = random_bytes(random, random() % 300, alphabet);
    input.insert(input.end(), filler.begin(), filler.end());
  }
  return input;
}

std::vector<std::size_t> random_reads(std::mt19937& random) {
  switch (random() % 4) {
    case 0:
      return {};
    case 1:
      return {1 + random() % 16};
    case 2:
      return {1, 7, 1023, 1025};
    default:
      return {1 + random() % 2000, 1 + random() % 3};
  }
}

RefSelection random_selection(std::mt19937& random, std::size_t input_size) {
  RefSelection selection;
  if (random() % 3 == 0) selection.skip = random() % 4;
  if (random() % 3 == 0) selection.max = random() % 4;
  if (random() % 3 == 0) selection.range_start = random() % (input_size + 2);
  if (random() % 3 == 0) {
    selection.range_end =
        selection.range_start + static_cast<std::int64_t>(random() % (input_size + 2));
  }
  if (random() % 4 == 0) selection.align = 1 + static_cast<std::int64_t>(random() % 9);
  return selection;
}

PassSettings settings_for(const Case& c, PassOutput output) {
  PassSettings settings;
  settings.matching = c.no_retry ? Matching::NoRetry : Matching::LeftmostFirst;
  settings.selection = {c.selection.skip, c.selection.max, c.selection.range_start,
                        c.selection.range_end, c.selection.align};
  settings.verbosity = c.verbosity;
  settings.output = output;
  settings.least_segment = c.least_segment;
  return settings;
}

void expect_same_as_reference(const Case& c, std::uint32_t seed) {
  static RuleTable table;
  load_rules(c.rules, table);
  PassSettings settings = settings_for(c, PassOutput::Copy);
  settings.rules = &table;
  const ReferenceResult want =
      reference_run(c.input, c.rules, c.no_retry, c.selection, c.verbosity);

  const HarnessRun copy = run_harness(c.input, settings, c.read_sizes);
  ASSERT_EQ(copy.output, want.output) << "seed " << seed;
  ASSERT_EQ(copy.result.total_selected, want.matches) << "seed " << seed;
  for (std::size_t k = 0; k < c.rules.size(); ++k) {
    ASSERT_EQ(copy.result.selected[k], want.per_rule[k]) << "seed " << seed << " rule " << k;
  }
  ASSERT_EQ(copy.reports, want.reports) << "seed " << seed;
  ASSERT_EQ(copy.result.bytes_read, static_cast<std::int64_t>(c.input.size()));

  settings.output = PassOutput::List;
  settings.verbosity = 0;
  settings.on_match = harness_record;
  const HarnessRun list = run_harness(c.input, settings, c.read_sizes);
  ASSERT_EQ(list.listing, want.listing) << "seed " << seed;
  ASSERT_EQ(list.records, want.records) << "seed " << seed;
  ASSERT_TRUE(list.output.empty()) << "seed " << seed;
}

TEST(PassEquivalence, ClassicShortSearchStrings) {
  for (std::uint32_t seed = 1; seed <= 3000; ++seed) {
    std::mt19937 random(seed);
    Case c;
    c.rules = {random_rule(random, 1 + seed % 8, false)};
    c.input = random_input(random, c.rules);
    const int levels[] = {0, 0, 1, 3, 4};
    c.verbosity = levels[random() % 5];
    c.read_sizes = random_reads(random);
    if (seed % 4 == 0) c.selection = random_selection(random, c.input.size());
    expect_same_as_reference(c, seed);
    if (HasFatalFailure()) return;
  }
}

TEST(PassEquivalence, ClassicLongestSearchStrings) {
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 random(seed);
    Case c;
    c.rules = {random_rule(random, 511 + seed % 2, false)};
    c.input = random_input(random, c.rules);
    c.read_sizes = random_reads(random);
    expect_same_as_reference(c, seed);
    if (HasFatalFailure()) return;
  }
}

TEST(PassEquivalence, RuleSetsLeftmostFirst) {
  for (std::uint32_t seed = 1; seed <= 3000; ++seed) {
    std::mt19937 random(seed);
    Case c;
    c.no_retry = false;
    const std::size_t count = 1 + random() % (seed % 10 == 0 ? 40 : 6);
    for (std::size_t k = 0; k < count; ++k) {
      c.rules.push_back(random_rule(random, 1 + random() % (seed % 7 == 0 ? 40 : 8), true));
    }
    c.input = random_input(random, c.rules);
    c.verbosity = random() % 4 == 0 ? 1 : 0;
    c.read_sizes = random_reads(random);
    if (seed % 3 == 0) c.selection = random_selection(random, c.input.size());
    expect_same_as_reference(c, seed);
    if (HasFatalFailure()) return;
  }
}

// Rules with skip=, max= and range= of their own, some named, beside the run's selection:
// a rule outside its range is not there, and a later rule may match in its place.
TEST(PassEquivalence, RulesWithTheirOwnSelection) {
  for (std::uint32_t seed = 1; seed <= 2000; ++seed) {
    std::mt19937 random(seed);
    Case c;
    c.no_retry = false;
    const std::size_t count = 1 + random() % 6;
    for (std::size_t k = 0; k < count; ++k) {
      c.rules.push_back(random_rule(random, 1 + random() % 8, true));
    }
    c.input = random_input(random, c.rules);
    for (RefRule& rule : c.rules) {
      const RefSelection own = random_selection(random, c.input.size());
      if (random() % 2) rule.own.skip = own.skip;
      if (random() % 2) rule.own.max = own.max;
      if (random() % 2) {
        rule.own.range_start = own.range_start;
        rule.own.range_end = own.range_end;
      }
      if (random() % 3 == 0) rule.own.align = 1 + static_cast<std::int64_t>(random() % 5);
      if (random() % 3 == 0) rule.label = "r" + std::to_string(random() % 100);
    }
    c.verbosity = random() % 4 == 0 ? 1 : 0;
    c.read_sizes = random_reads(random);
    if (seed % 2 == 0) c.selection = random_selection(random, c.input.size());
    expect_same_as_reference(c, seed);
    if (HasFatalFailure()) return;
  }
}

// The longest pattern there is, carried across reads of every size around it.
TEST(PassEquivalence, LongestPatternAcrossReads) {
  std::mt19937 random(7);
  RefRule rule;
  rule.search = random_bytes(random, MAX_PATTERN, all_byte_values());
  rule.mask = Bytes(MAX_PATTERN, 0xFF);
  rule.mask[100] = 0;
  rule.has_replacement = true;
  rule.replacement = {0x01, 0x02};
  for (const bool no_retry : {true, false}) {
    for (const std::size_t read : {std::size_t{1000}, std::size_t{4095}, std::size_t{4097}}) {
      Case c;
      c.no_retry = no_retry;
      c.rules = {rule};
      c.input = Bytes(3000, 0x5A);
      c.input.insert(c.input.end(), rule.search.begin(), rule.search.end());
      c.input.insert(c.input.end(), rule.search.begin(), rule.search.end() - 1);
      c.read_sizes = {read};
      expect_same_as_reference(c, static_cast<std::uint32_t>(read));
    }
  }
}

// A match at every offset across the first read edges, and inputs that end
// inside the match or just after it.
TEST(PassEquivalence, MatchAtEveryOffset) {
  const Bytes search{0xDE, 0xAD, 0xBE};
  for (const bool no_retry : {true, false}) {
    for (std::size_t offset = 0; offset <= 2100; ++offset) {
      Case c;
      c.no_retry = no_retry;
      c.rules = {replacing(search, {0x01, 0x02, 0x03, 0x04})};
      c.input = Bytes(offset, 0x5A);
      c.input.insert(c.input.end(), search.begin(), search.end());
      c.input.resize(c.input.size() + offset % 5, 0x11);
      c.read_sizes = {1024};
      expect_same_as_reference(c, static_cast<std::uint32_t>(offset));
      for (std::size_t cut = 1; cut <= 2; ++cut) {
        Case ended = c;
        ended.input.resize(offset + 3 - cut);
        expect_same_as_reference(ended, static_cast<std::uint32_t>(offset));
      }
      if (HasFatalFailure()) return;
    }
  }
}

// Attempts that fail at each of their bytes, wherever they fall against the
// read edges, followed by a real match.
TEST(PassEquivalence, NearMissAtEveryOffset) {
  const Bytes search{0xDE, 0xAD, 0xBE, 0xEF, 0x99};
  for (const bool no_retry : {true, false}) {
    for (std::size_t offset = 1000; offset <= 1100; ++offset) {
      for (std::size_t wrong = 1; wrong < search.size(); ++wrong) {
        Case c;
        c.no_retry = no_retry;
        c.rules = {replacing(search, {0x01})};
        c.input = Bytes(offset, 0x5A);
        c.input.insert(c.input.end(), search.begin(), search.begin() + static_cast<long>(wrong));
        c.input.push_back(0x00);
        c.input.insert(c.input.end(), search.begin(), search.end());
        c.read_sizes = {1024};
        expect_same_as_reference(c, static_cast<std::uint32_t>(offset));
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace

namespace {

// A file large enough to be mapped window by window, with matches across every
// window and page edge, read from the start and from an offset.
TEST(PassEquivalence, MappedFileAcrossWindowEdges) {
  std::mt19937 random(11);
  RefRule longest;
  longest.search = random_bytes(random, MAX_PATTERN, all_byte_values());
  longest.mask = Bytes(MAX_PATTERN, 0xFF);
  longest.has_replacement = true;
  longest.replacement = {0x07};
  const RefRule short_rule = replacing({0xDE, 0xAD, 0xBE, 0xEF}, {0x01, 0x02, 0x03});
  Bytes input = random_bytes(random, 5 * 1024 * 1024 + 123, {0x00, 0x11, 0xDE, 0xAD, 0xBE});
  for (std::size_t edge = 4096; edge + 8192 < input.size(); edge += 4096) {
    const std::size_t at = edge - 1 - (edge / 4096) % 4;  // straddling the edge
    std::copy(short_rule.search.begin(), short_rule.search.end(),
              input.begin() + static_cast<long>(at));
  }
  for (std::size_t edge = 512 * 1024; edge + MAX_PATTERN < input.size(); edge += 512 * 1024) {
    std::copy(longest.search.begin(), longest.search.end(),
              input.begin() + static_cast<long>(edge - MAX_PATTERN / 2));
  }
  // The file ends inside an attempt of each rule, which stays undecided until the end.
  input.insert(input.end(), longest.search.begin(), longest.search.end() - 1);
  input.insert(input.end(), {0xDE, 0xAD, 0xBE});
  static RuleTable table;
  for (const bool no_retry : {true, false}) {
    const std::vector<RefRule> rules =
        no_retry ? std::vector<RefRule>{short_rule} : std::vector<RefRule>{longest, short_rule};
    load_rules(rules, table);
    for (const std::size_t skip_first : {std::size_t{0}, std::size_t{4099}}) {
      const Bytes tail(input.begin() + static_cast<long>(skip_first), input.end());
      RefSelection range;
      range.range_start = 3 * 512 * 1024 - 3;
      range.range_end = 4 * 512 * 1024 + 5;
      for (const RefSelection& selection : {RefSelection{}, range}) {
        const ReferenceResult want = reference_run(tail, rules, no_retry, selection);
        PassSettings settings;
        settings.rules = &table;
        settings.matching = no_retry ? Matching::NoRetry : Matching::LeftmostFirst;
        settings.selection = {selection.skip, selection.max, selection.range_start,
                              selection.range_end};
        const HarnessRun run = run_harness(input, settings, {}, skip_first);
        EXPECT_EQ(run.result.total_selected, want.matches);
        EXPECT_TRUE(run.output == want.output) << "no_retry " << no_retry << " from " << skip_first;
        settings.output = PassOutput::List;
        EXPECT_EQ(run_harness(input, settings, {}, skip_first).listing, want.listing);
      }
    }
  }
}

}  // namespace

namespace {

// Unchanged runs long enough to be written straight from the window, each
// followed by a match, more of them in one mapped window than an iovec table holds.
TEST(PassEquivalence, ManyDirectRunsInOneWindow) {
  const RefRule rule = replacing({0xDE, 0xAD, 0xBE, 0xEF}, {0x01, 0x02, 0x03});
  Bytes input;
  for (int k = 0; input.size() < 3 * 1024 * 1024; ++k) {
    input.insert(input.end(), 600 + k % 7, static_cast<unsigned char>(k));
    input.insert(input.end(), rule.search.begin(), rule.search.end());
  }
  static RuleTable table;
  load_rules({rule}, table);
  for (const bool no_retry : {true, false}) {
    const ReferenceResult want = reference_run(input, {rule}, no_retry);
    PassSettings settings;
    settings.rules = &table;
    settings.matching = no_retry ? Matching::NoRetry : Matching::LeftmostFirst;
    for (const auto& reads : {std::vector<std::size_t>{}, std::vector<std::size_t>{65536}}) {
      const HarnessRun run = run_harness(input, settings, reads);
      EXPECT_EQ(run.result.total_selected, want.matches);
      EXPECT_TRUE(run.output == want.output) << "no_retry " << no_retry;
    }
  }
}

}  // namespace

namespace {

// The inputs that make verifying candidates expensive: runs of one byte,
// repeated short patterns, rules of mostly one byte and their prefixes. The pass
// switches to the linear automaton there, mid-input, and goes on with it across
// reads; the classic rule is decided without it.
Case uniform_case(std::mt19937& random, bool no_retry) {
  const Bytes alphabet{0x00, 0xFF, 0x01};
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  Bytes unit(1 + pick(3));
  for (auto& b : unit) b = alphabet[pick(2)];
  Case c;
  c.no_retry = no_retry;
  const std::size_t count = no_retry ? 1 : 1 + pick(random() % 3 == 0 ? 40 : 4);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t length = 1 + pick(random() % 2 ? 400 : 24);
    RefRule rule = replacing(periodic(unit, length + pick(unit.size())), {0x77});
    rule.search.erase(rule.search.begin(),
                      rule.search.begin() + static_cast<long>(rule.search.size() - length));
    if (random() % 2) rule.search[pick(length)] = alphabet[pick(alphabet.size())];
    if (k > 0 && random() % 4 == 0) {  // a prefix of an earlier rule
      const Bytes& other = c.rules[pick(k)].search;
      rule.search.assign(other.begin(), other.begin() + static_cast<long>(1 + pick(other.size())));
    }
    rule.mask.assign(rule.search.size(), 0xFF);
    if (random() % 4 == 0) rule.mask[pick(rule.mask.size())] = random() % 2 ? 0x00 : 0xFE;
    if (random() % 3 == 0) rule.replacement = random_bytes(random, pick(20), {0x55, 0x66});
    if (!no_retry && random() % 5 == 0) {
      rule.has_replacement = false;
      rule.replacement.clear();
      rule.find_only = random() % 2;
    }
    c.rules.push_back(rule);
  }
  c.input = periodic(unit, pick(12000));
  // Stretches of other data and copies of the rules, so that the prefilter has
  // its turn and matches fall on every side of a switch.
  for (int pieces = static_cast<int>(pick(5)); pieces > 0 && !c.input.empty(); --pieces) {
    const std::size_t at = pick(c.input.size());
    const Bytes piece = random() % 2 ? c.rules[pick(c.rules.size())].search
                                     : random_bytes(random, pick(300), all_byte_values());
    for (std::size_t j = 0; j < piece.size() && at + j < c.input.size(); ++j) {
      c.input[at + j] = piece[j];
    }
  }
  c.read_sizes = random_reads(random);
  if (random() % 4 == 0) c.selection = random_selection(random, c.input.size());
  if (random() % 8 == 0) c.verbosity = 1;
  return c;
}

TEST(PassEquivalence, UniformAndPeriodicInputs) {
  for (std::uint32_t seed = 1; seed <= 1500; ++seed) {
    std::mt19937 random(seed);
    const Case c = uniform_case(random, seed % 4 == 0);
    expect_same_as_reference(c, seed);
    if (HasFatalFailure()) return;
  }
}

// A periodic stretch long enough for the automaton to run its whole stay and
// hand back to the prefilter, between stretches the prefilter passes quickly, in
// a mapped file and in reads; matches on both sides of every switch and across
// the windows.
TEST(PassEquivalence, SwitchesBetweenPrefilterAndAutomaton) {
  std::mt19937 random(5);
  // Its rarest bytes, 01 and 00, agree at every other position of 00 01 00 01 ...,
  // its last does not.
  Bytes periodic_rule = periodic({0x00, 0x01}, 60);
  periodic_rule.push_back(0x01);
  RefRule masked = replacing(periodic_rule, {0x09});
  masked.mask[5] = 0xFE;
  const std::vector<std::vector<RefRule>> rule_sets{
      {replacing(periodic_rule, {0x07})},
      {masked},
      {replacing(periodic_rule, {0x07}), replacing({0xDE, 0xAD, 0xBE, 0xEF}, {0x08}),
       replacing(Bytes(24, 0x00), {})},
  };
  Bytes input(3 * 1024 * 1024, 0x00);  // mapped, in windows
  const Bytes middle = periodic({0x00, 0x01}, 1300 * 1024);
  std::copy(middle.begin(), middle.end(), input.begin() + 300 * 1024);
  const Bytes tail = random_bytes(random, 1000 * 1024, {0x00, 0x01, 0xDE, 0xAD, 0xBE, 0xEF});
  std::copy(tail.begin(), tail.end(), input.end() - static_cast<long>(tail.size()));
  for (std::size_t at = 1000; at + periodic_rule.size() < input.size(); at += 37 * 1024 + 13) {
    std::copy(periodic_rule.begin(), periodic_rule.end(), input.begin() + static_cast<long>(at));
    input[at + periodic_rule.size() + 7] = 0xDE;  // a near miss of the other rule
  }
  static RuleTable table;
  for (const auto& rules : rule_sets) {
    load_rules(rules, table);
    const ReferenceResult want = reference_run(input, rules, false);
    PassSettings settings;
    settings.rules = &table;
    settings.matching = Matching::LeftmostFirst;
    for (const auto& reads : {std::vector<std::size_t>{}, std::vector<std::size_t>{4093, 7}}) {
      const HarnessRun run = run_harness(input, settings, reads);
      EXPECT_EQ(run.result.total_selected, want.matches);
      EXPECT_TRUE(run.output == want.output) << rules.size() << " rules";
    }
  }
}

// The work of the search, counted rather than timed, stays within a few steps
// an input byte on the data that made it quadratic: the prefilter's verifying
// until the budget runs out, then the automaton. The classic rule never backs up.
TEST(PassEquivalence, SearchWorkIsLinearInTheInput) {
  const std::size_t n = 1 << 20;
  const Bytes one_late = zeros_then_one_late();
  std::vector<RefRule> sixty_four;
  for (const Bytes& search : sixty_four_zero_searches()) {
    sixty_four.push_back(replacing(search, {0x77}));
  }
  // Its rarest bytes agree at every other position of the pair, its last two do not.
  Bytes pair_rule = periodic({0x01, 0x02}, 4094);
  pair_rule.insert(pair_rule.end(), {0x02, 0x02});
  std::vector<RefRule> decreasing;
  for (std::size_t length = 90; length >= 2; --length) {
    decreasing.push_back(replacing(Bytes(length, 0x00), {0x77}));
  }
  decreasing.push_back(replacing(one_late, {}));
  RefRule masked = replacing(one_late, {});
  masked.mask[3] = 0xF0;
  struct Row {
    const char* name;
    std::vector<RefRule> rules;
    bool no_retry;
    Bytes input;
    std::int64_t steps_a_byte;
  };
  const std::vector<Row> rows{
      {"a 4096-byte rule on zeros", {replacing(one_late, {0x77})}, false, Bytes(n, 0x00), 16},
      {"64 rules of 64 bytes on zeros", sixty_four, false, Bytes(n, 0x00), 16},
      {"a rule on a repeated pair",
       {replacing(pair_rule, {0x77})},
       false,
       periodic({0x01, 0x02}, n),
       16},
      {"rules of zeros, longest first", decreasing, false, Bytes(n, 0x00), 16},
      {"the classic rule on zeros", {replacing(one_late, {0x77})}, true, Bytes(n, 0x00), 4},
      {"the classic rule failing at its second byte",
       {replacing(periodic({0x00, 0x01}, 4096), {})},
       true,
       Bytes(n, 0x00),
       4},
      // Shift-and: a word step for each 64 rule positions, 64 for this rule.
      {"a masked 4096-byte rule on zeros", {masked}, false, Bytes(n, 0x00), 16 + 64},
  };
  static RuleTable table;
  for (const Row& row : rows) {
    load_rules(row.rules, table);
    PassSettings settings;
    settings.rules = &table;
    settings.matching = row.no_retry ? Matching::NoRetry : Matching::LeftmostFirst;
    settings.output = PassOutput::Count;
    for (const auto& reads : {std::vector<std::size_t>{}, std::vector<std::size_t>{1000}}) {
      const HarnessRun run = run_harness(row.input, settings, reads);
      EXPECT_EQ(run.result.bytes_read, static_cast<std::int64_t>(n)) << row.name;
      EXPECT_LE(run.result.search_work, row.steps_a_byte * static_cast<std::int64_t>(n))
          << row.name;
    }
  }
}

}  // namespace

namespace {

// The reference with a range of each rule's own: a rule exists only at starts
// from which all of it lies in its range, so a later rule may match there instead.
Bytes reference_with_own_ranges(const Bytes& input, const std::vector<RefRule>& rules,
                                const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges) {
  Bytes output;
  std::size_t at = 0;
  while (at < input.size()) {
    std::size_t winner = rules.size();
    for (std::size_t k = 0; k < rules.size() && winner == rules.size(); ++k) {
      const auto start = static_cast<std::int64_t>(at);
      const auto length = static_cast<std::int64_t>(rules[k].search.size());
      if (start >= ranges[k].first && start + length <= ranges[k].second &&
          reference_agrees(rules[k], input, at)) {
        winner = k;
      }
    }
    if (winner == rules.size()) {
      output.push_back(input[at++]);
      continue;
    }
    output.insert(output.end(), rules[winner].replacement.begin(), rules[winner].replacement.end());
    at += rules[winner].search.size();
  }
  return output;
}

// Rules with ranges of their own on data that sends the pass to the automaton:
// out of its range a rule is not there, for the prefilter and the automaton alike.
TEST(PassEquivalence, OwnRangesOnUniformData) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 random(seed);
    Case c = uniform_case(random, false);
    c.selection = {};
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    static RuleTable table;
    load_rules(c.rules, table);
    const auto size = static_cast<std::int64_t>(c.input.size()) + 1;
    for (std::size_t k = 0; k < c.rules.size(); ++k) {
      c.rules[k].has_replacement = true;  // every match shows in the output
      c.rules[k].find_only = false;
      std::int64_t start = 0;
      std::int64_t end = NO_LIMIT;
      if (random() % 2) {
        start = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(size));
        end = start + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(size));
      }
      ranges.emplace_back(start, end);
    }
    load_rules(c.rules, table);
    for (std::size_t k = 0; k < c.rules.size(); ++k) {
      if (ranges[k].first == 0 && ranges[k].second == NO_LIMIT) continue;
      table.rules[k].options.range_start = ranges[k].first;
      table.rules[k].options.range_end = ranges[k].second;
    }
    PassSettings settings;
    settings.rules = &table;
    settings.matching = Matching::LeftmostFirst;
    const HarnessRun run = run_harness(c.input, settings, c.read_sizes);
    ASSERT_TRUE(run.output == reference_with_own_ranges(c.input, c.rules, ranges))
        << "seed " << seed;
  }
}

}  // namespace

namespace {

// Sets of rules whose first 4 bytes are exact, as a patch's rules are: found by
// the trigram and quad filters, every other position tested, a start either side
// of each test. Rules that share their first 4 bytes, rules that begin with a run
// of 00 or FF (the run skip), some with a masked byte in the run, rules of the
// run's byte alone, rules that begin as an earlier one does, run and all (long runs among them,
// which take an atom past the run when every rule of their key has one); now and then one rule of
// another kind beside them, which makes every position tested again. Input: copies of the rules,
// runs of 00 and FF of every length, and random bytes.
Case quad_rules_case(std::mt19937& random) {
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const Bytes every = all_byte_values();
  Case c;
  c.no_retry = false;
  const std::size_t count = 2 + pick(random() % 4 == 0 ? 300 : 12);
  // Now and then every run is exact and followed by another byte, so that each
  // rule can begin only at one place in a run (the rules are then tried by run).
  const bool runs_end_inside = random() % 3 == 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t length = (runs_end_inside ? 5 : 4) + pick(random() % 3 == 0 ? 60 : 12);
    RefRule rule =
        replacing(random_bytes(random, length, every), random_bytes(random, pick(9), every));
    const unsigned char run_byte = random() % 2 ? 0x00 : 0xFF;
    switch (pick(6)) {
      case 0: {  // begins with a run
        const std::size_t run = std::min(runs_end_inside ? length - 1 : length, 4 + pick(40));
        std::fill_n(rule.search.begin(), run, run_byte);
        if (run < length && rule.search[run] == run_byte) rule.search[run] ^= 1;
        // Now and then a long run, as a patch's rule in padding has: found past it.
        if (random() % 3 == 0) rule.search.insert(rule.search.begin(), 12 + pick(600), run_byte);
        break;
      }
      case 1:  // shares its first 4 bytes with an earlier rule
        if (k > 0) std::copy_n(c.rules[pick(k)].search.begin(), 4, rule.search.begin());
        break;
      case 2:  // shares a longer head with an earlier rule: its run, and bytes after it
        if (k > 0) {
          const Bytes& earlier = c.rules[pick(k)].search;
          const std::size_t n = std::min(length, earlier.size());
          std::copy_n(earlier.begin(), 4 + pick(n - 3), rule.search.begin());
        }
        break;
      default:
        break;
    }
    rule.mask.assign(rule.search.size(), 0xFF);
    if (length > 4 && random() % 4 == 0 && !runs_end_inside)
      rule.mask[4 + pick(length - 4)] = random() % 2 ? 0x00 : 0xF0;
    c.rules.push_back(rule);
  }
  if (random() % 5 == 0) {  // one rule of another kind: short, or masked in its first 4
    RefRule other = random_rule(random, 1 + pick(6), true);
    if (other.search.size() >= 4) other.mask[pick(4)] = 0x0F;
    c.rules.insert(c.rules.begin() + static_cast<long>(pick(c.rules.size() + 1)), other);
  }
  for (int pieces = static_cast<int>(pick(60)); pieces > 0; --pieces) {
    Bytes piece;
    switch (pick(4)) {
      case 0:
        piece = c.rules[pick(c.rules.size())].search;
        if (random() % 3 == 0) piece.resize(pick(piece.size() + 1));
        break;
      case 1:
        piece.assign(pick(random() % 4 == 0 ? 5000 : 80), random() % 2 ? 0x00 : 0xFF);
        break;
      default:
        piece = random_bytes(random, pick(400), every);
        break;
    }
    c.input.insert(c.input.end(), piece.begin(), piece.end());
  }
  c.read_sizes = random_reads(random);
  if (random() % 6 == 0) c.selection = random_selection(random, c.input.size());
  return c;
}

TEST(PassEquivalence, QuadRuleSets) {
  for (std::uint32_t seed = 1; seed <= 600; ++seed) {
    std::mt19937 random(seed);
    const Case c = quad_rules_case(random);
    expect_same_as_reference(c, seed);
    if (HasFatalFailure()) return;
  }
}

}  // namespace

namespace {

// Rules with ranges of their own beside others: pinned ones (a range a few bytes
// longer than the rule, or exactly its length, as --diff writes them) on sites of
// the input whose bytes occur elsewhere too, some on the same or overlapping sites,
// and wider ranges; short rules beside long ones; placed anywhere in rule order,
// so that either side may win where both match.
void add_ranged_rules(std::mt19937& random, Case& c) {
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  if (c.input.empty()) c.input = random_bytes(random, 1 + pick(300), {0x00, 0x41});
  const std::size_t size = c.input.size();
  for (std::size_t n = 1 + pick(random() % 4 == 0 ? 60 : 6); n > 0; --n) {
    const std::size_t length = 1 + pick(random() % 3 == 0 ? 40 : 8);
    const std::size_t site = pick(size);
    RefRule rule = replacing({}, random_bytes(random, pick(9), {0x55, 0x66, 0x77}));
    rule.search.assign(c.input.begin() + static_cast<long>(site),
                       c.input.begin() + static_cast<long>(std::min(size, site + length)));
    if (random() % 5 == 0) rule.search[pick(rule.search.size())] ^= 0x01;  // no match there
    rule.mask.assign(rule.search.size(), 0xFF);
    if (random() % 6 == 0) rule.mask[pick(rule.mask.size())] = 0xF0;
    if (random() % 6 == 0) {
      rule.has_replacement = false;
      rule.replacement.clear();
      rule.find_only = random() % 2;
    }
    const auto before = static_cast<std::int64_t>(random() % 3 == 0 ? pick(70) : pick(3));
    const auto after = static_cast<std::int64_t>(random() % 3 == 0 ? pick(70) : pick(3));
    rule.own.range_start = std::max<std::int64_t>(0, static_cast<std::int64_t>(site) - before);
    rule.own.range_end = static_cast<std::int64_t>(site + rule.search.size()) + after;
    if (random() % 5 == 0) {  // a wide range anywhere, or one shorter than the rule
      rule.own.range_start = static_cast<std::int64_t>(pick(size + 2));
      rule.own.range_end = rule.own.range_start + static_cast<std::int64_t>(pick(size + 2));
    }
    if (random() % 4 == 0) rule.own.max = static_cast<std::int64_t>(pick(2));
    if (random() % 5 == 0) rule.own.skip = 1;
    if (random() % 6 == 0) rule.own.align = 1 + static_cast<std::int64_t>(pick(4));
    c.rules.insert(c.rules.begin() + static_cast<long>(pick(c.rules.size() + 1)), rule);
  }
}

TEST(PassEquivalence, PinnedAndRangedRulesBesideOthers) {
  for (std::uint32_t seed = 1; seed <= 800; ++seed) {
    std::mt19937 random(seed);
    Case c;
    switch (seed % 3) {
      case 0: {
        c.no_retry = false;
        const std::size_t count = random() % (seed % 5 == 0 ? 80 : 6);
        for (std::size_t k = 0; k < count; ++k) {
          c.rules.push_back(random_rule(random, 1 + random() % (seed % 7 == 0 ? 40 : 8), true));
        }
        if (!c.rules.empty()) c.input = random_input(random, c.rules);
        c.read_sizes = random_reads(random);
        break;
      }
      case 1:
        c = quad_rules_case(random);
        break;
      default:
        c = uniform_case(random, false);
        break;
    }
    add_ranged_rules(random, c);
    c.verbosity = random() % 4 == 0 ? 1 : 0;
    if (seed % 5 == 0) c.selection = random_selection(random, c.input.size());
    expect_same_as_reference(c, seed);
    if (HasFatalFailure()) return;
  }
}

}  // namespace

namespace {

// An image as firmware and disk images are: stretches of random bytes, of one 4 KiB
// block repeated and of zeros.
Bytes repeated_block_image(std::mt19937& random, std::size_t size) {
  const Bytes every = all_byte_values();
  const Bytes block = random_bytes(random, 4096, every);
  Bytes image;
  while (image.size() < size) {
    const auto kind = random() % 20;
    const Bytes stretch = kind < 12   ? random_bytes(random, 16384, every)
                          : kind < 17 ? periodic(block, 16384)
                                      : Bytes(16384, 0x00);
    image.insert(image.end(), stretch.begin(), stretch.end());
  }
  image.resize(size);
  return image;
}

std::int64_t count_work(const Bytes& input, const std::vector<RefRule>& rules) {
  static RuleTable table;
  load_rules(rules, table);
  PassSettings settings;
  settings.rules = &table;
  settings.matching = Matching::LeftmostFirst;
  settings.output = PassOutput::Count;
  return run_harness(input, settings, {}).result.search_work;
}

// Near a window's end, closer than the longest rule, a start is left for the next window
// rather than tried against every rule in turn (2fb9df7): long rules whose first 4 bytes
// begin every fifth byte of the input cost about a step at each, fed in reads of 8 KiB or
// read as a file, in every scanner build. Before, the last 4 KiB of each window cost a
// step a rule at each (0.92 and 1.41 steps a byte where 0.22 are left).
TEST(PassEquivalence, AWindowsEndCostsNoMoreThanItsMiddle) {
  std::mt19937 random(27);
  std::vector<RefRule> rules;
  for (int k = 0; k < 200; ++k) {
    Bytes pattern(4000);
    for (auto& b : pattern) b = static_cast<unsigned char>('a' + random() % 26);
    rules.push_back(replacing(pattern, {}));
    rules.back().find_only = true;
  }
  Bytes input;
  while (input.size() < (4 << 20)) {
    const Bytes& head = rules[random() % rules.size()].search;
    input.insert(input.end(), head.begin(), head.begin() + 4);
    input.push_back('Z');
  }
  static RuleTable table;
  load_rules(rules, table);
  PassSettings settings;
  settings.rules = &table;
  settings.matching = Matching::LeftmostFirst;
  settings.output = PassOutput::Count;
  const auto bound = static_cast<std::int64_t>(input.size() / 3);
  const HarnessRun whole = run_harness(input, settings, {});
  const HarnessRun pieces = run_harness(input, settings, {8192});
  EXPECT_EQ(pieces.result.total_selected, whole.result.total_selected);
  EXPECT_LE(whole.result.search_work, bound);
  EXPECT_LE(pieces.result.search_work, bound);
}

// A patch's rules on a repeated-block image: ordinary rules from its random stretches,
// short ones, and many pinned to sites in its repeated blocks and zeros (their bytes
// occur all over the image), some of them short. Together they do the work of their
// parts: a pinned rule is a few comparisons at its own offsets, whatever the others,
// and a short rule's starts are not tried against the others' filters. With a few
// rules (at most scan_few_rules_most, Teddy's tables with AVX2 or AVX-512BW) a short
// rule takes a bucket of its own and the others share 7 of the 8: up to twice the work.
TEST(PassEquivalence, PinnedAndShortRulesDoTheWorkOfTheirParts) {
  std::mt19937 random(24);
  const std::size_t n = 2 << 20;
  const Bytes image = repeated_block_image(random, n);
  const auto site_rule = [&](std::size_t at, std::size_t length) {
    return replacing(Bytes(image.begin() + static_cast<long>(at),
                           image.begin() + static_cast<long>(at + length)),
                     {0x5A});
  };
  const auto joined = [](std::vector<RefRule> a, const std::vector<RefRule>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<RefRule> short_rules{replacing({0xC3, 0x5F}, {0x90}),
                                         replacing({0x3D, 0x3E, 0x7E}, {})};
  const std::int64_t short_work = count_work(image, short_rules);
  for (const std::size_t ordinary_count : {std::size_t{60}, std::size_t{200}}) {
    std::vector<RefRule> ordinary;
    std::vector<RefRule> pinned;
    while (ordinary.size() < ordinary_count || pinned.size() < 200) {
      const std::size_t at = 16 + random() % (n - 64);
      const bool random_bytes_there = image[at] != 0x00 && image[at] != image[(at + 4096) % n] &&
                                      image[at] != image[(at + n - 4096) % n];
      if (random_bytes_there && ordinary.size() < ordinary_count) {
        ordinary.push_back(site_rule(at, 12));
      } else if (!random_bytes_there && pinned.size() < 200) {
        RefRule rule = site_rule(at, 1 + random() % 8);
        const auto slack = static_cast<std::int64_t>(random() % 3 == 0 ? random() % 16 : 0);
        rule.own.range_start = static_cast<std::int64_t>(at) - slack;
        rule.own.range_end = static_cast<std::int64_t>(at + rule.search.size()) + slack;
        pinned.push_back(rule);
      }
    }
    const std::int64_t ordinary_work = count_work(image, ordinary);
    const std::int64_t pinned_work = count_work(image, pinned);
    const std::int64_t searched_work = count_work(image, joined(ordinary, short_rules));
    const std::int64_t all_work = count_work(image, joined(joined(ordinary, short_rules), pinned));
    // A pinned start costs a comparison of each pinned rule that may begin there and of
    // the other rules that may, and the search's few extra starts where it stops for it.
    constexpr std::int64_t WORK_A_PINNED_START = 16;
    std::int64_t pinned_starts = 0;
    for (const RefRule& rule : pinned) {
      pinned_starts += rule.own.range_end - rule.own.range_start -
                       static_cast<std::int64_t>(rule.search.size()) + 1;
    }
    const std::int64_t buckets_shared =
        static_cast<int>(ordinary_count) <= scan_few_rules_most() ? 2 : 1;
    SCOPED_TRACE(std::to_string(ordinary_count) + " ordinary rules: ordinary " +
                 std::to_string(ordinary_work) + ", short " + std::to_string(short_work) +
                 ", pinned " + std::to_string(pinned_work));
    EXPECT_LE(pinned_work, 2 * pinned_starts);
    EXPECT_LE(searched_work, buckets_shared * (ordinary_work + short_work) + 64);
    EXPECT_LE(all_work, searched_work + WORK_A_PINNED_START * pinned_starts);
  }
}

// A patch's long rules on a repeated-block image: each begins in a copy of the block and
// ends in the random bytes after it, as --diff grows a rule's context until it is unique,
// so at every other copy its head agrees for up to 16 KiB. Each such start costs a few
// compares (its tail disagrees), not one a 16 bytes of the copy: the search stays on
// the prefilter, where 9a7ef9f and 8569038 ran out of credit and took the automaton.
TEST(PassEquivalence, RulesWithRepeatedHeadsFailAtTheirTails) {
  std::mt19937 random(240);
  const std::size_t n = 4 << 20;
  const Bytes image = repeated_block_image(random, n);
  std::vector<RefRule> rules;
  constexpr std::size_t STRETCH = 16384;
  for (std::size_t stretch = 0; stretch + STRETCH < n && rules.size() < 40; stretch += STRETCH) {
    const bool block_then_random = image[stretch] == image[stretch + 4096] &&
                                   image[stretch] != 0x00 &&
                                   image[stretch + STRETCH] != image[stretch + STRETCH + 4096];
    if (!block_then_random) continue;
    const std::size_t head = 64 + random() % 3000;  // its bytes in the block
    const std::size_t at = stretch + STRETCH - head;
    const std::size_t length = head + 16 + random() % 48;
    rules.push_back(replacing(Bytes(image.begin() + static_cast<long>(at),
                                    image.begin() + static_cast<long>(at + length)),
                              {0x5A}));
  }
  ASSERT_GE(rules.size(), 20U);
  // Short rules beside them, so that the set takes the quad table.
  for (int k = 0; k < 40; ++k)
    rules.push_back(replacing(random_bytes(random, 6, all_byte_values()), {}));
  const std::int64_t work = count_work(image, rules);
  SCOPED_TRACE(std::to_string(rules.size()) + " rules: work " + std::to_string(work));
  EXPECT_LE(work, static_cast<std::int64_t>(n / 16));
  Case c;
  c.no_retry = false;
  c.input = image;
  c.rules = rules;
  expect_same_as_reference(c, 240);
}

// Rules with wide ranges of their own take part in the search only inside them. The
// image: 4 MiB of four letters, where the ranged rules' first bytes are everywhere and
// each start must be tried, then 4 MiB of random bytes where they are not. Ranged rules
// past the image's end leave the work of the others exactly as it was; ranged rules over
// the random half cost nothing in the letters, and the work is that of the parts.
TEST(PassEquivalence, RangedRulesAreSearchedOnlyInsideTheirRanges) {
  std::mt19937 random(27);
  const std::size_t half = 4 << 20;
  const Bytes letters{'a', 'b', 'c', 'd'};
  Bytes image = random_bytes(random, half, letters);
  const Bytes noise = random_bytes(random, half, all_byte_values());
  image.insert(image.end(), noise.begin(), noise.end());
  std::vector<RefRule> ordinary;
  for (int k = 0; k < 30; ++k) {
    const Bytes search = random_bytes(random, 12, all_byte_values());
    ordinary.push_back(replacing(search, {0x5A}));
    std::copy(search.begin(), search.end(),
              image.begin() + static_cast<long>(random() % (image.size() - 12)));
  }
  const auto with_ranged = [&](std::int64_t start, std::int64_t end) {
    std::vector<RefRule> rules = ordinary;
    std::mt19937 same(5);
    for (int k = 0; k < 30; ++k) {
      RefRule rule = replacing(random_bytes(same, 12, letters), {0x5A});
      rule.own.range_start = start;
      rule.own.range_end = end;
      rules.insert(rules.begin() + static_cast<long>(same() % (rules.size() + 1)), rule);
    }
    return rules;
  };
  const auto size = static_cast<std::int64_t>(image.size());
  const std::int64_t ordinary_work = count_work(image, ordinary);
  const std::vector<RefRule> past_the_end = with_ranged(size + (1 << 20), size + (9 << 20));
  const std::vector<RefRule> in_the_noise = with_ranged(static_cast<std::int64_t>(half), NO_LIMIT);
  EXPECT_EQ(count_work(image, past_the_end), ordinary_work);
  // Over the random half, the rule set of both kinds does what it does there alone.
  std::vector<RefRule> unranged = in_the_noise;
  for (RefRule& rule : unranged) rule.own = RefOwn{};
  const Bytes letters_half(image.begin(), image.begin() + static_cast<long>(half));
  const Bytes noise_half(image.begin() + static_cast<long>(half), image.end());
  const std::int64_t parts_work =
      count_work(letters_half, ordinary) + count_work(noise_half, unranged);
  EXPECT_LE(count_work(image, in_the_noise), parts_work + 64);
  EXPECT_GT(count_work(letters_half, unranged), 10 * parts_work);  // what they would cost there
  // And what they find is what the reference finds.
  for (const std::vector<RefRule>* rules : {&past_the_end, &in_the_noise}) {
    Case c;
    c.no_retry = false;
    c.input = image;
    c.rules = *rules;
    expect_same_as_reference(c, 27);
  }
}

// Rules whose ranges begin and end at least a segment apart, so that the pass is cut into
// segments (up to as many as a pass may have), some closer than that (those rules' ranges
// are checked at each start), pinned and aligned rules among them, against the reference,
// from a file and through reads of other sizes.
TEST(PassEquivalence, SegmentsOfRangedRules) {
  constexpr std::int64_t SEGMENT = 4096;
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 random(seed);
    Case c;
    c.no_retry = false;
    c.least_segment = SEGMENT;
    const std::size_t count = 2 + random() % (seed % 4 == 0 ? 90 : 12);
    for (std::size_t k = 0; k < count; ++k) {
      RefRule rule = random_rule(random, 2 + random() % 6, true);
      rule.mask.assign(rule.search.size(), 0xFF);
      c.rules.push_back(rule);
    }
    // Random bytes with each rule's bytes, whole or cut short, all over them.
    const std::size_t size = 40 * SEGMENT + random() % (80 * SEGMENT);
    c.input = random_bytes(random, size, all_byte_values());
    for (std::size_t k = 0; k < 40 * count; ++k) {
      const Bytes& search = c.rules[random() % count].search;
      const std::size_t length = random() % 4 == 0 ? random() % search.size() : search.size();
      std::copy_n(search.begin(), length,
                  c.input.begin() + static_cast<long>(random() % (size - 8)));
    }
    for (RefRule& rule : c.rules) {
      const auto segments = [&] { return static_cast<std::int64_t>(random() % 130) * SEGMENT; };
      const auto near = [&] { return static_cast<std::int64_t>(random() % 5); };
      switch (random() % 6) {
        case 0:
          break;  // the whole input
        case 1:
          rule.own.range_start = segments() + near();
          rule.own.range_end = rule.own.range_start + segments() + near();
          break;
        case 2:
          rule.own.range_start = segments();
          rule.own.range_end = NO_LIMIT;
          break;
        case 3:  // anywhere, closer than a segment to the others
          rule.own.range_start = static_cast<std::int64_t>(random() % size);
          rule.own.range_end = rule.own.range_start + static_cast<std::int64_t>(random() % 9000);
          break;
        case 4:  // pinned
          rule.own.range_start = static_cast<std::int64_t>(random() % size);
          rule.own.range_end =
              rule.own.range_start + static_cast<std::int64_t>(rule.search.size() + random() % 8);
          break;
        default:
          rule.own.range_start = segments();
          rule.own.range_end = rule.own.range_start + segments();
          rule.own.align = 1 + static_cast<std::int64_t>(random() % 4);
          break;
      }
    }
    c.read_sizes =
        seed % 3 == 0 ? std::vector<std::size_t>{1000 + seed, 7} : std::vector<std::size_t>{};
    if (seed % 5 == 0) c.selection.skip = 3;
    expect_same_as_reference(c, seed);
    if (HasFatalFailure()) return;
  }
}

}  // namespace

namespace {

// Rule sets of signatures: rules masked in their first bytes (a nibble, a bit, or the
// whole byte) whose exact stretches of 2 to 4 bytes come late, which the scanner finds by
// their rarest exact stretch at its offset in the rule, beside exact rules (quad rules
// past the few-rules tables) and short ones; rules that share a stretch at different
// offsets or at the same one, so that one stretch names several starts and one start
// several rules, and starts named out of order; some with ranges of their own. Input:
// copies of the rules with their masked bytes changed, their stretches alone, pieces cut
// short, runs of the masked bytes' common values, random bytes; read in awkward sizes,
// so that windows end inside the rules and between a start and its stretch. Now and then
// the costly kind: every rule has one stretch, its other bytes wholly masked up to exact
// ones after it, and long pieces repeat the stretch, so that it names a start every few
// bytes, each verified by many rules up to its exact bytes and failing there: the budget
// runs out and the automaton takes over.
Case dense_atom_case(std::mt19937& random) {
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const Bytes every = all_byte_values();
  Case c;
  c.no_retry = false;
  const Bytes stretch = random_bytes(random, 2 + pick(2), every);
  const std::size_t count = 8 + pick(random() % 2 ? 60 : 12);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t head = 1 + pick(20);
    const std::size_t tail = 1 + pick(12);
    const std::size_t length = head + stretch.size() + tail;
    RefRule rule =
        replacing(random_bytes(random, length, every), random_bytes(random, pick(4), every));
    rule.mask.assign(length, 0xFF);
    std::fill_n(rule.mask.begin(), head, 0x00);
    std::copy(stretch.begin(), stretch.end(), rule.search.begin() + static_cast<long>(head));
    for (std::size_t j = 0; j < length; ++j) rule.search[j] &= rule.mask[j];
    c.rules.push_back(rule);
  }
  for (int pieces = 1 + static_cast<int>(pick(12)); pieces > 0; --pieces) {
    Bytes piece;
    if (random() % 3 == 0) {
      const RefRule& rule = c.rules[pick(c.rules.size())];
      piece = rule.search;
      for (std::size_t j = 0; j < piece.size(); ++j) {
        piece[j] |= static_cast<unsigned char>(~rule.mask[j] & random());
      }
    } else {
      piece = periodic(stretch, stretch.size() * (1 + pick(random() % 3 == 0 ? 6000 : 300)));
    }
    c.input.insert(c.input.end(), piece.begin(), piece.end());
  }
  c.read_sizes = random_reads(random);
  return c;
}

Case atom_rules_case(std::mt19937& random) {
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const Bytes every = all_byte_values();
  const Bytes head_masks{0xF0, 0x00, 0x0F, 0xFE, 0xF0};
  Case c;
  c.no_retry = false;
  const std::size_t count = 2 + pick(random() % 3 == 0 ? 150 : 10);
  const Bytes stretch_pool = random_bytes(random, 6, every);  // shared stretches
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t length = 3 + pick(random() % 4 == 0 ? 70 : 14);
    RefRule rule = replacing(random_bytes(random, length, Bytes{0x41, 0x42, 0x4F, 0x00, 0x90}),
                             random_bytes(random, pick(5), every));
    rule.mask.assign(length, 0xFF);
    if (random() % 5 != 0) {  // masked at the start, then an exact stretch somewhere after
      const std::size_t masked = 1 + pick(length - 1);
      for (std::size_t j = 0; j < masked; ++j) {
        if (j == 0 || random() % 4 != 0) rule.mask[j] = head_masks[pick(head_masks.size())];
      }
      const std::size_t stretch = std::min<std::size_t>(2 + pick(3), length);
      const std::size_t at = length - stretch - (length > stretch ? pick(length - stretch) / 2 : 0);
      for (std::size_t j = at; j < at + stretch; ++j) {
        rule.mask[j] = 0xFF;
        rule.search[j] =
            random() % 3 == 0 ? stretch_pool[(j - at) % stretch_pool.size()] : every[pick(256)];
      }
      for (std::size_t j = at + stretch; j < length; ++j) {
        if (random() % 3 == 0) rule.mask[j] = head_masks[pick(head_masks.size())];
      }
    }
    for (std::size_t j = 0; j < length; ++j) rule.search[j] &= rule.mask[j];
    if (random() % 6 == 0) {
      rule.has_replacement = false;
      rule.replacement.clear();
      rule.find_only = random() % 2;
    }
    c.rules.push_back(rule);
  }
  const Bytes common{0x41, 0x42, 0x4F, 0x00};
  for (int pieces = static_cast<int>(pick(80)); pieces > 0; --pieces) {
    Bytes piece;
    switch (pick(5)) {
      case 0:
      case 1: {
        const RefRule& rule = c.rules[pick(c.rules.size())];
        piece = rule.search;
        for (std::size_t j = 0; j < piece.size(); ++j) {
          if (random() % 2 == 0) piece[j] ^= static_cast<unsigned char>(~rule.mask[j] & random());
        }
        if (random() % 4 == 0) piece.resize(pick(piece.size() + 1));
        break;
      }
      case 2:
        piece = random_bytes(random, pick(random() % 4 == 0 ? 3000 : 90), common);
        break;
      case 3:
        piece = Bytes(stretch_pool.begin(), stretch_pool.begin() + 2 + static_cast<long>(pick(4)));
        break;
      default:
        piece = random_bytes(random, pick(300), every);
        break;
    }
    c.input.insert(c.input.end(), piece.begin(), piece.end());
  }
  c.read_sizes = random_reads(random);
  if (random() % 6 == 0) c.selection = random_selection(random, c.input.size());
  return c;
}

TEST(PassEquivalence, RulesFoundByTheirRarestStretch) {
  for (std::uint32_t seed = 1; seed <= 700; ++seed) {
    std::mt19937 random(seed);
    Case c = seed % 5 == 0 ? dense_atom_case(random) : atom_rules_case(random);
    if (seed % 4 == 0) add_ranged_rules(random, c);
    c.verbosity = random() % 5 == 0 ? 1 : 0;
    expect_same_as_reference(c, seed);
    if (HasFatalFailure()) return;
  }
}

// Signatures masked in their first bytes, whose only exact bytes are a rare stretch at
// their end, over data made of the bytes their masked heads accept (every position could
// begin each of them, by its first bytes): each rule is looked for by its stretch, so the
// work does not grow with the rules or the data's likeness to their heads. Also the rules
// with a stretch of 2 bytes only, and more rules than the automata's tables take.
TEST(PassEquivalence, MaskedHeadsWithRareStretchesDoWorkBoundedPerByte) {
  std::mt19937 random(62);
  const std::size_t n = 1 << 20;
  const Bytes heads = random_bytes(random, n, Bytes{0x40, 0x41, 0x45, 0x4A, 0x4F});
  static RuleTable table;
  for (const std::size_t stretch : {std::size_t{3}, std::size_t{2}}) {
    for (const std::size_t count : {std::size_t{20}, std::size_t{300}}) {
      std::vector<RefRule> rules;
      Bytes input = heads;
      while (rules.size() < count) {
        const std::size_t length = 40 + random() % 24;
        RefRule rule = replacing(Bytes(length, 0x40), {0x5A});
        rule.mask.assign(length, 0xF0);
        for (std::size_t j = length - stretch; j < length; ++j) {
          rule.mask[j] = 0xFF;
          rule.search[j] = static_cast<unsigned char>(0x80 + random() % 0x80);  // never in heads
        }
        // Once in the data, its masked bytes as the data's.
        std::copy(rule.search.begin() + static_cast<long>(length - stretch), rule.search.end(),
                  input.begin() + static_cast<long>(3000 * (rules.size() + 1) - stretch));
        rules.push_back(rule);
      }
      load_rules(rules, table);
      PassSettings settings;
      settings.rules = &table;
      settings.matching = Matching::LeftmostFirst;
      settings.output = PassOutput::Count;
      const PassResult result = run_harness(input, settings, {}).result;
      const std::int64_t work = result.search_work;
      SCOPED_TRACE(std::to_string(count) + " rules, stretches of " + std::to_string(stretch) +
                   ": work " + std::to_string(work) + " over " + std::to_string(n) + " bytes");
      EXPECT_EQ(result.total_selected, static_cast<std::int64_t>(count));
      // Each planted match: its start, a step for each byte of it past the first 16, and a
      // lookup at each offset the set's stretches have; and next to nothing for the data.
      std::int64_t matches_work = 0;
      std::set<std::size_t> offsets;
      for (const RefRule& rule : rules) offsets.insert(rule.search.size());
      for (const RefRule& rule : rules) {
        matches_work += 1 + static_cast<std::int64_t>(rule.search.size() + offsets.size());
      }
      EXPECT_LE(work, matches_work + static_cast<std::int64_t>(n / 1024));
    }
  }
}

}  // namespace

namespace {

// --overlapping: every hit of every rule, listed and counted, against the plain loop;
// rule sets of one to many rules (quad rules among them), with their own and the run's
// selection and alignment, on random and on periodic data, where hits overlap most.
TEST(PassEquivalence, OverlappingListsEveryHitOfEachRule) {
  static RuleTable table;
  for (std::uint32_t seed = 1; seed <= 1200; ++seed) {
    std::mt19937 random(seed);
    Case c = seed % 3 == 0 ? uniform_case(random, false) : Case{};
    if (seed % 3 != 0) {
      const std::size_t count = 1 + random() % (seed % 10 == 0 ? 40 : 6);
      for (std::size_t k = 0; k < count; ++k) {
        c.rules.push_back(random_rule(random, 1 + random() % (seed % 7 == 0 ? 40 : 8), true));
      }
      c.input = random_input(random, c.rules);
      c.read_sizes = random_reads(random);
      if (seed % 2 == 0) c.selection = random_selection(random, c.input.size());
    }
    // Periodic data matches short rules nearly everywhere: every hit is listed, so the
    // input and the rules are kept short enough for the listing to stay small.
    if (seed % 3 == 0 && c.input.size() > 500) c.input.resize(500);
    for (RefRule& rule : c.rules) {
      if (rule.search.size() > 48) {
        rule.search.resize(48);
        rule.mask.resize(48);
      }
      rule.find_only = true;
      rule.has_replacement = false;
      rule.replacement.clear();
      rule.replace_mask.clear();
      if (random() % 4 == 0) rule.own.align = 1 + static_cast<std::int64_t>(random() % 5);
      if (random() % 6 == 0) {
        rule.own.range_start = static_cast<std::int64_t>(random() % (c.input.size() + 1));
        rule.own.range_end = rule.own.range_start + static_cast<std::int64_t>(random() % 900);
      }
    }
    load_rules(c.rules, table);
    const ReferenceResult want = reference_overlapping(c.input, c.rules, c.selection, c.verbosity);
    PassSettings settings = settings_for(c, PassOutput::List);
    settings.rules = &table;
    settings.matching = Matching::Overlapping;
    settings.on_match = harness_record;
    const HarnessRun list = run_harness(c.input, settings, c.read_sizes);
    ASSERT_EQ(list.listing, want.listing) << "seed " << seed;
    ASSERT_EQ(list.records, want.records) << "seed " << seed;
    ASSERT_EQ(list.reports, want.reports) << "seed " << seed;
    ASSERT_TRUE(list.output.empty()) << "seed " << seed;
    settings.output = PassOutput::Count;
    settings.on_match = nullptr;
    const HarnessRun count = run_harness(c.input, settings, c.read_sizes);
    ASSERT_EQ(count.result.total_selected, want.matches) << "seed " << seed;
    for (std::size_t k = 0; k < c.rules.size(); ++k) {
      ASSERT_EQ(count.result.selected[k], want.per_rule[k]) << "seed " << seed << " rule " << k;
    }
  }
}

}  // namespace

namespace {

// A sparse file's holes are zeros the pass steps over rather than reads where no rule
// can match inside them. Whatever it steps over, it must find and write what it finds
// in the same bytes written out whole: matches across a hole's edges, a rule of zeros
// pinned inside a hole or ranged over one, the classic rule's attempts in zeros (which
// decide where its next one begins), --skip, --max and the run's range, listings and
// overlapping hits; the output written with holes, and written out where the output
// appends and can have none; a file mapped and one read. Holes of rules that may match
// anywhere in zeros are read.
TEST(PassEquivalence, HolesDecideAsTheZerosTheyHold) {
  constexpr std::size_t MIB = 1 << 20;
  constexpr std::size_t BLOCK = 64 * 1024;  // the harness leaves blocks of zeros as holes
  std::mt19937 random(41);
  Bytes input(6 * MIB + 77, 0x00);
  const auto put = [&](std::size_t at, const Bytes& bytes) {
    std::copy(bytes.begin(), bytes.end(), input.begin() + static_cast<long>(at));
  };
  put(0, random_bytes(random, BLOCK, {0x00, 0x11, 0xDE, 0xAD, 0xBE, 0xEF}));
  put(BLOCK - 2, {0xDE, 0xAD});  // on into the first hole: DE AD 00 00
  // Data blocks after holes of several lengths, each beginning a byte later: the
  // classic rule's attempts in the zeros before reach them at every phase.
  const std::size_t data_at[] = {20 * BLOCK, 39 * BLOCK, 58 * BLOCK, 77 * BLOCK};
  for (std::size_t k = 0; k < std::size(data_at); ++k) {
    put(data_at[k] + k, k == 0 ? Bytes{0xBE, 0xEF, 0x00} : Bytes{0xDE, 0xAD, 0xBE, 0xEF});
    put(data_at[k] + 1000, random_bytes(random, 700, {0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x01}));
  }
  const Bytes long_search(input.begin() + 100, input.begin() + 700);  // from the first block
  const Bytes small(input.begin(), input.begin() + 2 * MIB - 4096);

  RefRule ends_in_zeros = replacing({0xDE, 0xAD, 0x00, 0x00}, {0x01});
  RefRule after_zeros = replacing({0x00, 0x00, 0xBE, 0xEF}, {0x02, 0x03});
  RefRule zeros_then_one = replacing({0x00, 0x00, 0x00, 0x01}, {0x09});  // tried all over zeros
  RefRule pinned_zeros = replacing({0x00, 0x00, 0x00}, {0x07});
  pinned_zeros.own.range_start = 30 * BLOCK + 3;
  pinned_zeros.own.range_end = 30 * BLOCK + 9;
  RefRule ranged_zeros = replacing(Bytes(8, 0x00), {0x08, 0x08});
  ranged_zeros.mask = Bytes(8, 0xF0);  // and any low nibbles
  ranged_zeros.own.range_start = 65 * BLOCK;
  ranged_zeros.own.range_end = 65 * BLOCK + 100;
  const std::vector<RefRule> edges{ends_in_zeros, after_zeros, zeros_then_one,
                                   replacing({0xAD, 0xBE}, {}), replacing(long_search, {0x0A})};
  std::vector<RefRule> with_zero_rules = edges;
  with_zero_rules.push_back(pinned_zeros);
  with_zero_rules.push_back(ranged_zeros);
  std::vector<RefRule> zeros_anywhere = edges;
  zeros_anywhere.push_back(replacing(Bytes(64, 0x00), {0x0B}));

  RefSelection some;
  some.skip = 1;
  some.max = 3;
  RefSelection middle;
  middle.range_start = 30 * BLOCK + 5;
  middle.range_end = 70 * BLOCK;
  struct Case {
    const char* name;
    std::vector<RefRule> rules;
    Matching matching;
    RefSelection selection;
    bool steps_over;  // some hole is stepped over
  };
  const std::vector<Case> cases{
      {"edges", edges, Matching::LeftmostFirst, {}, true},
      {"edges, skip and max", edges, Matching::LeftmostFirst, some, true},
      {"edges, the run's range", edges, Matching::LeftmostFirst, middle, true},
      {"rules of zeros with ranges", with_zero_rules, Matching::LeftmostFirst, {}, true},
      {"a rule of zeros anywhere", zeros_anywhere, Matching::LeftmostFirst, {}, false},
      {"overlapping", with_zero_rules, Matching::Overlapping, {}, true},
      {"classic, zeros first",
       {replacing({0x00, 0x00, 0xDE, 0xAD}, {0x05})},
       Matching::NoRetry,
       {},
       true},
      {"classic, zeros first, a range",
       {replacing({0x00, 0x00, 0xDE, 0xAD}, {0x05})},
       Matching::NoRetry,
       middle,
       true},
      {"classic", {replacing({0xDE, 0xAD, 0xBE, 0xEF}, {0x06})}, Matching::NoRetry, {}, true},
      {"classic of zeros", {replacing(Bytes(64, 0x00), {0x07})}, Matching::NoRetry, {}, false},
  };
  static RuleTable table;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load_rules(c.rules, table);
    PassSettings settings;
    settings.rules = &table;
    settings.matching = c.matching;
    settings.selection = {c.selection.skip, c.selection.max, c.selection.range_start,
                          c.selection.range_end, c.selection.align};
    const std::vector<PassOutput> outputs =
        c.matching == Matching::Overlapping
            ? std::vector<PassOutput>{PassOutput::List, PassOutput::Count}
            : std::vector<PassOutput>{PassOutput::Copy, PassOutput::List, PassOutput::Count};
    for (const PassOutput output : outputs) {
      settings.output = output;
      settings.verbosity = c.matching == Matching::NoRetry && output == PassOutput::Copy ? 1 : 0;
      settings.on_match = output == PassOutput::List ? harness_record : nullptr;
      const HarnessRun dense = run_harness(input, settings);
      // The whole file, mapped; and its first 2 MiB less a page, read.
      const HarnessRun dense_start = run_harness(small, settings);
      for (const bool appending : {false, true}) {
        if (appending && output != PassOutput::Copy) continue;
        SCOPED_TRACE("output " + std::to_string(static_cast<int>(output)) +
                     (appending ? ", appending" : ""));
        const HarnessRun sparse_start = run_harness(small, settings, {}, 0, {true, appending});
        EXPECT_TRUE(sparse_start.output == dense_start.output);
        EXPECT_EQ(sparse_start.listing, dense_start.listing);
        EXPECT_EQ(sparse_start.reports, dense_start.reports);
        EXPECT_EQ(sparse_start.result.selected, dense_start.result.selected);
        EXPECT_EQ(sparse_start.result.hole_bytes > 0, c.steps_over);
        const HarnessRun sparse = run_harness(input, settings, {}, 0, {true, appending});
        EXPECT_TRUE(sparse.output == dense.output);
        EXPECT_EQ(sparse.output.size(), dense.output.size());
        EXPECT_EQ(sparse.listing, dense.listing);
        EXPECT_EQ(sparse.records, dense.records);
        EXPECT_EQ(sparse.reports, dense.reports);
        EXPECT_EQ(sparse.result.selected, dense.result.selected);
        if (!dense.result.stopped_early) {
          EXPECT_EQ(sparse.result.bytes_read, dense.result.bytes_read);
        }
        EXPECT_EQ(dense.result.hole_bytes, 0);
        if (c.steps_over) {
          EXPECT_GT(sparse.result.hole_bytes, static_cast<std::int64_t>(MIB));
        } else {
          EXPECT_EQ(sparse.result.hole_bytes, 0);
        }
      }
      if (c.name == std::string("edges") && output == PassOutput::Count) {
        // Read, the zeros cost a try of 00 00 00 01 at each of their 6 million
        // positions; stepped over, only those near the holes' edges and the data's.
        const HarnessRun sparse = run_harness(input, settings, {}, 0, {true, false});
        EXPECT_GT(sparse.result.hole_bytes, static_cast<std::int64_t>(4 * MIB));
        EXPECT_GT(dense.result.search_work, static_cast<std::int64_t>(5 * MIB));
        EXPECT_LT(sparse.result.search_work, static_cast<std::int64_t>(MIB));
      }
    }
  }
}

}  // namespace
