// The linear automata against the plain reference matcher, on the inputs that
// make verifying candidates quadratic (runs of one byte, repeated short patterns,
// long rules of mostly one byte), fed in windows of awkward sizes; and their work
// counted, not timed, against a multiple of the input length.
#include "engine/linear_search.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "pass_harness.h"
#include "reference_pass.h"

namespace {

RefRule rule_of(const Bytes& search, const Bytes& mask = {}) {
  RefRule rule;
  rule.search = search;
  rule.mask = mask.empty() ? Bytes(search.size(), 0xFF) : mask;
  rule.find_only = true;
  return rule;
}

// The listing the reference writes for the matches found.
std::string listing_of(const std::vector<LinearFound>& matches, const Bytes& input,
                       const std::vector<RefRule>& rules) {
  std::string text;
  char label[64];
  for (const LinearFound& match : matches) {
    std::snprintf(label, sizeof label, "0x%08llx: ", static_cast<unsigned long long>(match.start));
    text += label;
    if (rules.size() > 1) text += "rule " + std::to_string(match.rule + 1) + ": ";
    const std::size_t length = rules[static_cast<std::size_t>(match.rule)].search.size();
    std::string dump = reference_dump(input.data() + match.start, length);
    dump.erase(dump.size() - 2, 1);
    text += dump;
  }
  return text;
}

struct LinearRun {
  std::vector<LinearFound> matches;
  std::int64_t work = 0;
  std::int64_t undecided_at_most = 0;  // the most bytes ever left pending at a window's end
};

// Feeds the input in windows of the given sizes (cycled), each holding only the
// bytes from the first undecided one on, as the pass's windows do.
LinearRun run_linear(const Bytes& input, const std::vector<RefRule>& rules,
                     const std::vector<std::size_t>& window_sizes, LinearKind expected_kind) {
  static RuleTable table;
  load_rules(rules, table);
  LinearRun run;
  EXPECT_EQ(prepare_linear(table, nullptr), expected_kind);
  LinearScan scan;
  linear_begin(scan, 0);
  linear_work = 0;
  std::array<LinearFound, LINEAR_FOUND> found;
  const auto size = static_cast<std::int64_t>(input.size());
  std::size_t turn = 0;
  while (true) {
    const std::int64_t limit = std::min<std::int64_t>(
        size, scan.next + static_cast<std::int64_t>(window_sizes[turn++ % window_sizes.size()]));
    const bool final = limit == size;
    const std::int64_t window_offset = scan.cursor;
    const Bytes window(input.begin() + window_offset, input.begin() + limit);
    for (;;) {
      const int n = linear_scan(window.data(), window_offset, limit, final, scan, found);
      run.matches.insert(run.matches.end(), found.begin(), found.begin() + n);
      if (n < LINEAR_FOUND) break;
    }
    EXPECT_EQ(scan.next, limit);
    run.undecided_at_most = std::max(run.undecided_at_most, limit - scan.cursor);
    if (final) {
      EXPECT_EQ(scan.cursor, size);
      break;
    }
  }
  run.work = linear_work;
  return run;
}

// The first line where two listings differ, and the one it should be.
std::string first_difference(const std::string& got, const std::string& want) {
  std::size_t line = 0;
  while (line < got.size() && line < want.size()) {
    const std::size_t end = got.find('\n', line);
    if (got.compare(line, end - line + 1, want, line, end - line + 1) != 0) break;
    line = end + 1;
  }
  return "got \"" + got.substr(line, got.find('\n', line) - line) + "\", want \"" +
         want.substr(line, want.find('\n', line) - line) + "\"";
}

void expect_reference(const Bytes& input, const std::vector<RefRule>& rules,
                      const std::vector<std::size_t>& windows, LinearKind kind,
                      const std::string& what) {
  const ReferenceResult want = reference_run(input, rules, false);
  const LinearRun run = run_linear(input, rules, windows, kind);
  const std::string got = listing_of(run.matches, input, rules);
  ASSERT_TRUE(got == want.listing) << what << ": " << first_difference(got, want.listing);
  std::size_t longest = 0;
  for (const RefRule& rule : rules) longest = std::max(longest, rule.search.size());
  EXPECT_LE(run.undecided_at_most, static_cast<std::int64_t>(longest)) << what;
}

// Rules and inputs over two or three byte values, with the structure of the bad cases.
struct Shape {
  std::vector<RefRule> rules;
  Bytes input;
};

Shape random_shape(std::mt19937& random, bool masks) {
  const Bytes alphabet{0x00, 0x01, 0x02};
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const Bytes unit = [&] {
    Bytes u(1 + pick(4));
    for (auto& b : u) b = alphabet[pick(2 + (random() % 3 == 0))];
    return u;
  }();
  Shape shape;
  const std::size_t count = 1 + pick(random() % 4 == 0 ? 40 : 6);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t length = 1 + pick(random() % 5 == 0 ? 300 : 12);
    Bytes search = periodic(unit, length + pick(unit.size()));
    search.erase(search.begin(), search.begin() + static_cast<long>(search.size() - length));
    for (int changes = static_cast<int>(pick(3)); changes > 0; --changes) {
      search[pick(length)] = alphabet[pick(alphabet.size())];
    }
    if (k > 0 && random() % 4 == 0) {  // a prefix, a suffix or a copy of an earlier rule
      const Bytes& other = shape.rules[pick(k)].search;
      const std::size_t cut = pick(other.size()) + 1;
      search = random() % 2 ? Bytes(other.begin(), other.begin() + static_cast<long>(cut))
                            : Bytes(other.end() - static_cast<long>(cut), other.end());
    }
    Bytes mask(search.size(), 0xFF);
    if (masks && random() % 2) {
      for (auto& m : mask) {
        if (random() % 6 == 0) m = random() % 2 ? 0x00 : 0xFE;
      }
    }
    shape.rules.push_back(rule_of(search, mask));
  }
  shape.input = periodic(unit, pick(5000));
  for (int changes = static_cast<int>(pick(6)); changes > 0 && !shape.input.empty(); --changes) {
    shape.input[pick(shape.input.size())] = alphabet[pick(alphabet.size())];
  }
  for (int copies = static_cast<int>(pick(4)); copies > 0 && !shape.input.empty(); --copies) {
    const Bytes& search = shape.rules[pick(shape.rules.size())].search;
    const std::size_t at = pick(shape.input.size());
    for (std::size_t j = 0; j < search.size() && at + j < shape.input.size(); ++j) {
      shape.input[at + j] = search[j];
    }
  }
  return shape;
}

std::vector<std::size_t> random_windows(std::mt19937& random) {
  switch (random() % 4) {
    case 0:
      return {1 << 20};
    case 1:
      return {1 + random() % 7};
    case 2:
      return {1, 255, 4095, 4097};
    default:
      return {1 + random() % 700, 1 + random() % 3};
  }
}

TEST(LinearSearch, ExactAutomatonAgreesWithReference) {
  for (std::uint32_t seed = 1; seed <= 1500; ++seed) {
    std::mt19937 random(seed);
    const Shape shape = random_shape(random, false);
    expect_reference(shape.input, shape.rules, random_windows(random), LinearKind::Exact,
                     "seed " + std::to_string(seed));
    if (HasFatalFailure()) return;
  }
}

TEST(LinearSearch, MaskedAutomatonAgreesWithReference) {
  for (std::uint32_t seed = 1; seed <= 1500; ++seed) {
    std::mt19937 random(seed);
    Shape shape = random_shape(random, true);
    bool any_mask = false;
    for (const RefRule& rule : shape.rules) {
      for (unsigned char m : rule.mask) any_mask = any_mask || m != 0xFF;
    }
    if (!any_mask) shape.rules[0].mask[0] = 0xFE;
    expect_reference(shape.input, shape.rules, random_windows(random), LinearKind::Masked,
                     "seed " + std::to_string(seed));
    if (HasFatalFailure()) return;
  }
}

// More matches than one call hands back, and starts that stay pending for the
// longest rule's length, across windows of one byte.
TEST(LinearSearch, ManyMatchesAndLongPendingStarts) {
  const Bytes zeros(20000, 0x00);
  Bytes long_rule(4095, 0x00);
  long_rule.push_back(0x01);
  const std::vector<std::vector<RefRule>> sets{
      {rule_of({0x00})},
      {rule_of(long_rule), rule_of({0x00})},
      {rule_of(long_rule), rule_of({0x00, 0x00, 0x00})},
      {rule_of(Bytes(4096, 0x00))},
  };
  for (const auto& rules : sets) {
    for (const auto& windows : {std::vector<std::size_t>{1}, std::vector<std::size_t>{1 << 20}}) {
      expect_reference(zeros, rules, windows, LinearKind::Exact, "zeros");
      Bytes masked_zeros = zeros;
      std::vector<RefRule> masked_rules = rules;
      masked_rules[0].mask[0] = 0xFE;
      expect_reference(zeros, masked_rules, windows, LinearKind::Masked, "masked zeros");
    }
  }
}

// Long runs of one byte that keep the automaton's state, passed a stretch at a
// time, with matches just before, inside and after them, and windows ending anywhere.
TEST(LinearSearch, RunsThatKeepTheState) {
  std::vector<RefRule> rules;
  for (int k = 1; k <= 64; ++k) {
    Bytes search(63, 0x00);
    search.push_back(static_cast<unsigned char>(k));
    rules.push_back(rule_of(search));
  }
  rules.push_back(rule_of({0x07, 0x00}));
  Bytes input(30000, 0x00);
  for (std::size_t at : {std::size_t{5}, std::size_t{100}, std::size_t{4160}, std::size_t{8191},
                         std::size_t{12000}, std::size_t{29990}}) {
    input[at] = static_cast<unsigned char>(1 + at % 64);
    input[at + 2] = 0x07;
  }
  for (const auto& windows : {std::vector<std::size_t>{1 << 20}, std::vector<std::size_t>{4095},
                              std::vector<std::size_t>{1, 8191, 3}}) {
    expect_reference(input, rules, windows, LinearKind::Exact, "runs of zeros");
  }
}

// The work of the exact automaton is at most a few steps an input byte, plus the
// longest rule once, whatever the rules; the shift-and automaton's is a word step
// per 64 rule positions an input byte.
TEST(LinearSearch, WorkIsLinearInTheInput) {
  const std::size_t n = 1 << 18;
  std::vector<RefRule> decreasing;  // 00 x 90 first, down to 00: a match of each ends everywhere
  for (std::size_t length = 90; length >= 1; --length) {
    decreasing.push_back(rule_of(Bytes(length, 0x00)));
  }
  const Bytes one_late = zeros_then_one_late();
  std::vector<RefRule> sixty_four;
  for (const Bytes& search : sixty_four_zero_searches()) sixty_four.push_back(rule_of(search));
  const Bytes ab_rule = [] {
    Bytes r = periodic({0x01, 0x02}, 2000);
    r.push_back(0x01);
    r.push_back(0x03);
    const Bytes tail = periodic({0x01, 0x02}, 2094);
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
  }();
  struct Case {
    const char* name;
    std::vector<RefRule> rules;
    Bytes input;
  };
  const std::vector<Case> cases{
      {"decreasing runs of zeros", decreasing, Bytes(n, 0x00)},
      {"4096-byte rule of zeros", {rule_of(one_late)}, Bytes(n, 0x00)},
      {"64 rules of 64 bytes", sixty_four, Bytes(n, 0x00)},
      {"a repeated pair", {rule_of(ab_rule)}, periodic({0x01, 0x02}, n)},
      {"a rule and its prefixes",
       {rule_of(one_late), rule_of(Bytes(2000, 0x00)), rule_of({0x00})},
       Bytes(n, 0x00)},
  };
  for (const Case& c : cases) {
    std::size_t total = 0;
    for (const RefRule& rule : c.rules) total += rule.search.size();
    for (const auto& windows : {std::vector<std::size_t>{1 << 20}, std::vector<std::size_t>{3}}) {
      const LinearRun run = run_linear(c.input, c.rules, windows, LinearKind::Exact);
      EXPECT_LE(run.work, static_cast<std::int64_t>(4 * n + total)) << c.name;
    }
    const Bytes start(c.input.begin(), c.input.begin() + (1 << 13));
    expect_reference(start, c.rules, {5}, LinearKind::Exact, c.name);
  }
  // Shift-and: a word step a byte for each 64 rule positions, less where the data
  // repeats a byte or a pair and the state with it.
  for (const Bytes& unit : {Bytes{0x00}, Bytes{0x00, 0x01}, Bytes{0x00, 0x01, 0x02}}) {
    std::vector<RefRule> masked{rule_of(periodic(unit, 4095))};
    masked[0].search.push_back(0x07);
    masked[0].mask.push_back(0xFF);
    masked[0].mask[17] = 0x00;
    const Bytes input = periodic(unit, n);
    const LinearRun run = run_linear(input, masked, {1 << 20}, LinearKind::Masked);
    EXPECT_LE(run.work, static_cast<std::int64_t>(n * 4096 / 64));
    const Bytes start(input.begin(), input.begin() + (1 << 14));
    expect_reference(start, masked, {7}, LinearKind::Masked, "masked");
  }
}

}  // namespace
