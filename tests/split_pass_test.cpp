// --count over one large file in worker processes: the same counts, and the same
// failures, as one pass, with matches and attempts placed across every boundary.
#include "engine/split_pass.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "engine/pass.h"
#include "pass_harness.h"
#include "reference_pass.h"

namespace {

constexpr std::size_t FILE_SIZE = SPLIT_FROM + 3 * 1024 * 1024 + 7;

struct SplitCase {
  const char* what = "";
  Bytes input;
  std::vector<RefRule> rules;
  bool no_retry = false;
  Selection selection;
  int workers = 4;
  bool listed = false;  // --list too (matches far enough apart that the lines stay few)
  // Holes punched into the file (page-aligned offsets and lengths, zeros in input): the
  // ranges step over them as one pass does, doing no more work than it.
  std::vector<std::pair<std::size_t, std::size_t>> holes;
};

RefRule exact(const std::string& search) {
  RefRule rule = replacing(Bytes(search.begin(), search.end()), {});
  rule.find_only = true;
  return rule;
}

// Rules no input of these tests holds ('#' and digits): 65 of them take a set past the
// few rules the scanner's tables take, for which a written copy is split.
void add_absent_rules(std::vector<RefRule>& rules) {
  for (int k = 0; k < 65; ++k) {
    char text[8];
    std::snprintf(text, sizeof text, "#%03d#", k);
    rules.push_back(exact(text));
  }
}

// The kth boundary between `workers` ranges of the stretch [first, end) that is split.
std::size_t boundary(std::size_t first, std::size_t end, int workers, int k) {
  return first + (end - first) / static_cast<std::size_t>(workers) * static_cast<std::size_t>(k);
}

// Writes text at each boundary of `workers` ranges, from `before` bytes ahead of it.
void plant_at_boundaries(Bytes& input, int workers, const std::string& text, std::size_t before,
                         std::size_t first = 0, std::size_t end = 0) {
  if (end == 0) end = input.size();
  for (int k = 1; k < workers; ++k) {
    std::copy(text.begin(), text.end(),
              input.begin() + static_cast<long>(boundary(first, end, workers, k) - before));
  }
}

RefRule ranged(RefRule rule, std::int64_t start, std::int64_t end) {
  rule.own.range_start = start;
  rule.own.range_end = end;
  return rule;
}

// A match hook such as --report's: a line a selected match, numbered from the matches
// selected before it, written to records_fd.
int records_fd = -1;
int record_rules = 0;
std::int64_t record_number = 0;
void write_record(int rule, std::int64_t offset, const unsigned char*, int, const unsigned char*,
                  int) {
  std::array<char, 80> line{};
  const int n = std::snprintf(line.data(), line.size(), "%lld: rule %d at %lld\n",
                              static_cast<long long>(record_number++), rule + 1,
                              static_cast<long long>(offset));
  ASSERT_EQ(write(records_fd, line.data(), static_cast<std::size_t>(n)), n);
}
// The records are numbered from the matches selected before: a range's shift.
std::int64_t records_shift(const std::int64_t* selected_before) {
  std::int64_t before = 0;
  for (int k = 0; k < record_rules; ++k) before += selected_before[k];
  return before;
}
void records_begin(std::int64_t shift) {
  record_number = shift;
}
bool records_end() {
  return true;
}
void write_records(const char* bytes, std::size_t n) {
  ASSERT_EQ(write(records_fd, bytes, n), static_cast<ssize_t>(n));
}

// One as --diff's: its records (a match's rule and offset) need no moving.
void write_place(int rule, std::int64_t offset, const unsigned char*, int, const unsigned char*,
                 int) {
  const std::array<std::int64_t, 2> place{rule, offset};
  ASSERT_EQ(write(records_fd, place.data(), sizeof place), static_cast<ssize_t>(sizeof place));
}
std::int64_t no_shift(const std::int64_t*) {
  return 0;
}

std::string contents(int fd) {
  std::string text;
  std::array<char, 65536> chunk;
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, chunk.data(), chunk.size(), at);
    if (n <= 0) return text;
    text.append(chunk.data(), static_cast<std::size_t>(n));
    at += n;
  }
}

void expect_split_as_one_pass(const SplitCase& c) {
  static RuleTable table;
  load_rules(c.rules, table);
  const int fd = memfd_create("split-pass", 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
  for (const auto& [from, length] : c.holes) {
    ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                        static_cast<off_t>(length)),
              0);
  }
  PassSettings settings;
  settings.rules = &table;
  settings.matching = c.no_retry ? Matching::NoRetry : Matching::LeftmostFirst;
  settings.selection = c.selection;
  settings.output = PassOutput::Count;
  settings.input_fd = fd;
  ASSERT_TRUE(split_applies(settings)) << c.what;

  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  PassResult one;
  run_pass(settings, one);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  PassResult split;
  ASSERT_TRUE(run_split_pass(settings, c.workers, split)) << c.what;
  EXPECT_EQ(split.total_selected, one.total_selected) << c.what;
  for (int k = 0; k < table.count; ++k) {
    EXPECT_EQ(split.selected[static_cast<std::size_t>(k)],
              one.selected[static_cast<std::size_t>(k)])
        << c.what << ", rule " << k + 1;
  }
  // One pass that stops where every rule's range has ended reads less than the ranges do.
  if (!one.stopped_early) {
    EXPECT_EQ(split.bytes_read, one.bytes_read) << c.what;
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(c.input.size())) << c.what;
  }
  EXPECT_FALSE(split.input_changed) << c.what;
  EXPECT_EQ(split.read_errno, 0) << c.what;
  if (!c.holes.empty()) {
    EXPECT_GT(one.hole_bytes, 0) << c.what;
    EXPECT_LE(split.search_work, 2 * one.search_work + (1 << 20)) << c.what;
  }
  if (!c.listed) {
    close(fd);
    return;
  }

  // --list: the lines of one pass, in order, after the lines already waiting.
  settings.output = PassOutput::List;
  settings.list_prefix = "big:";
  std::string lines[2];
  for (int split_it = 0; split_it < 2; ++split_it) {
    std::FILE* listing = std::tmpfile();
    std::fputs("before\n", listing);
    settings.listing = listing;
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    PassResult result;
    if (split_it == 1) {
      ASSERT_TRUE(run_split_pass(settings, c.workers, result)) << c.what;
    } else {
      run_pass(settings, result);
    }
    EXPECT_EQ(result.total_selected, one.total_selected) << c.what;
    std::rewind(listing);
    std::array<char, 65536> chunk;
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), listing)) > 0;) {
      lines[split_it].append(chunk.data(), n);
    }
    std::fclose(listing);
  }
  EXPECT_GT(lines[0].size(), 7U) << c.what;
  EXPECT_TRUE(lines[0] == lines[1]) << c.what << ": the listings differ";

  // A count whose records take the place of the lines: the records of one pass.
  settings.output = PassOutput::Count;
  settings.listing = nullptr;
  settings.on_match = write_record;
  record_rules = table.count;
  const SplitHooks hooks{-1, records_shift, records_begin, records_end, write_records};
  std::string records[2];
  for (int split_it = 0; split_it < 2; ++split_it) {
    records_fd = memfd_create("records", 0);
    ASSERT_EQ(write(records_fd, "before\n", 7), 7);
    SplitHooks with = hooks;
    with.records_fd = records_fd;
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    record_number = 0;
    PassResult result;
    if (split_it == 1) {
      ASSERT_TRUE(run_split_pass(settings, c.workers, result, &with)) << c.what;
    } else {
      run_pass(settings, result);
    }
    EXPECT_EQ(result.total_selected, one.total_selected) << c.what;
    records[split_it] = contents(records_fd);
    close(records_fd);
  }
  EXPECT_GT(records[0].size(), 7U) << c.what;
  EXPECT_TRUE(records[0] == records[1]) << c.what << ": the records differ";
  close(fd);
}

Bytes random_file(std::uint32_t seed, const Bytes& alphabet) {
  std::mt19937 random(seed);
  Bytes input(FILE_SIZE);
  for (auto& b : input) b = alphabet[random() % alphabet.size()];
  return input;
}

TEST(SplitPass, CountsAsOnePassWithMatchesAcrossBoundaries) {
  std::vector<SplitCase> cases;
  {
    SplitCase c;
    c.what = "rules whose matches cross each boundary, --skip=5";
    c.input = random_file(1, {'t', 'u', 'v', 'w', 'x', 'y', 'z', 'A', 'B'});
    plant_at_boundaries(c.input, c.workers, "AABAAB", 3);
    c.rules = {exact("AABAAB"), exact("BAA"), exact("AB")};
    c.selection.skip = 5;
    c.listed = true;
    cases.push_back(c);
  }
  {
    SplitCase c;
    c.what = "the classic rule, an attempt failing across each boundary";
    c.input = random_file(2, {'t', 'u', 'v', 'w', 'x', 'y', 'z', 'A', 'B'});
    plant_at_boundaries(c.input, c.workers, "AAAB", 2);  // the attempt at -2 fails at +1
    c.rules = {exact("AAB")};
    c.no_retry = true;
    c.listed = true;
    cases.push_back(c);
  }
  {
    SplitCase c;
    c.what = "--skip over the joined matches, 7 workers";
    c.input = random_file(3, {'A', 'B', 'C'});
    c.rules = {exact("ABCA"), exact("CC")};
    c.selection.skip = 1000;
    c.workers = 7;
    cases.push_back(c);
  }
  {
    // Pinned rules at the boundaries (one inside the match that crosses it, one across
    // it), and rules whose ranges begin or end in other ranges than their neighbours'.
    SplitCase c;
    c.what = "ranged and pinned rules beside unranged ones";
    c.input = random_file(4, {'t', 'u', 'v', 'w', 'x', 'y', 'z', 'A', 'B'});
    plant_at_boundaries(c.input, c.workers, "AABAAB", 3);
    const auto at = [&](int k, std::int64_t offset) {
      return static_cast<std::int64_t>(boundary(0, c.input.size(), c.workers, k)) + offset;
    };
    c.rules = {ranged(exact("BAAB"), at(1, -1), at(1, 3)),  // inside "AABAAB"'s match
               exact("AABAAB"),
               ranged(exact("Bzz"), at(2, -2), at(2, 3)),
               ranged(exact("AB"), at(1, 5), at(3, -2)),
               ranged(exact("tu"), 0, at(2, 1)),
               ranged(exact("vw"), at(1, -1), NO_LIMIT),
               exact("BAA")};
    std::copy_n("Bzz", 3, c.input.begin() + at(2, -2));
    c.selection.skip = 2;
    c.listed = true;
    cases.push_back(c);
  }
  {
    // No rule searched to the end: the stretch the ranges cover is what is split.
    SplitCase c;
    c.what = "every rule's range ends";
    c.input = random_file(5, {'t', 'u', 'v', 'w', 'x', 'y', 'z', 'A', 'B'});
    const std::size_t first = 1000;
    const std::size_t end = c.input.size() - 2000;
    plant_at_boundaries(c.input, c.workers, "AABAAB", 3, first, end);
    const auto at = [&](int k, std::int64_t offset) {
      return static_cast<std::int64_t>(boundary(first, end, c.workers, k)) + offset;
    };
    c.rules = {ranged(exact("AABAAB"), static_cast<std::int64_t>(first), at(3, 2)),
               ranged(exact("BAA"), at(1, 0), static_cast<std::int64_t>(end)),
               ranged(exact("Bzz"), at(2, -2), at(2, 3)), ranged(exact("xy"), at(1, 7), at(3, 1))};
    std::copy_n("Bzz", 3, c.input.begin() + at(2, -2));
    c.listed = true;
    cases.push_back(c);
  }
  // The classic rule over holes of 8 MiB across each boundary: a rule whose attempts in
  // zeros are every byte, and one whose attempts there are 3 bytes apart, each with a
  // match at a hole's edge.
  for (const bool zeros_first : {false, true}) {
    SplitCase c;
    c.what = zeros_first ? "the classic rule 00 00 e8 over holes across the boundaries"
                         : "the classic rule e8 00 00 00 over holes across the boundaries";
    c.input = random_file(6, {'t', 'u', 'v', 'A', 'B', 0xe8});
    constexpr std::size_t MIB = 1 << 20;
    for (int k = 1; k < c.workers; ++k) {
      const std::size_t from = (boundary(0, c.input.size(), c.workers, k) - 3 * MIB) / 4096 * 4096;
      c.holes.emplace_back(from, 8 * MIB);
      std::fill_n(c.input.begin() + static_cast<long>(from), 8 * MIB, 0);
      c.input[from - 1] = 0xe8;
      c.input[from + 8 * MIB] = 0xe8;
    }
    c.rules = {zeros_first ? exact(std::string("\0\0\xe8", 3))
                           : exact(std::string("\xe8\0\0\0", 4))};
    c.no_retry = true;
    c.listed = true;
    cases.push_back(c);
  }
  {
    SplitCase c;
    c.what = "all A's and AA: ranges whose own pairs never meet the true ones";
    c.input = Bytes(FILE_SIZE, 'A');
    c.rules = {exact("AA")};
    c.workers = 3;
    cases.push_back(c);
  }
  for (const SplitCase& c : cases) {
    expect_split_as_one_pass(c);
    if (HasFailure()) return;
  }
}

// --diff's check: the rules applied and the output compared with another file as it is
// made. Split, each range compares its own part: the same figures and the same match
// records as one pass, with the compared file differing at and around the boundaries.
TEST(SplitPass, ComparesItsOutputAsOnePass) {
  static RuleTable table;
  for (const bool every_range_ends : {false, true}) {
    const Bytes a6{'A', 'A', 'B', 'A', 'A', 'B'};
    std::vector<RefRule> rules{replacing(a6, {'1', '2', '3', '4', '5', '6'}),
                               replacing({'B', 'A', 'A', 'z'}, {'b', 'a', 'a', 'Z'}),
                               replacing({'A', 'B', 'z'}, {'a', 'b', 'z'}), exact("tuvw")};
    // A match across the first boundary, and a rule pinned to its one start across the
    // second, as --diff writes them: those two ranges are searched again from where
    // matching enters them, the others stand as their first pass made them.
    Bytes input = random_file(4, {'t', 'u', 'v', 'w', 'x', 'y', 'z', 'A', 'B'});
    constexpr int workers = 4;
    const std::size_t boundary = input.size() / workers;
    std::copy(a6.begin(), a6.end(), input.begin() + static_cast<long>(boundary - 3));
    const std::size_t pinned_at = 2 * boundary - 2;
    const Bytes pinned{'y', 'x', 'x', 'y'};
    std::copy(pinned.begin(), pinned.end(), input.begin() + static_cast<long>(pinned_at));
    rules.push_back(replacing(pinned, {'Y', 'X', 'X', 'Y'}));
    rules.back().own.range_start = static_cast<std::int64_t>(pinned_at);
    rules.back().own.range_end = static_cast<std::int64_t>(pinned_at + pinned.size());
    // Every range ending in the third range: its pass stops searching before its end and
    // still compares its part, the last range's only compares.
    for (RefRule& rule : rules) {
      if (!every_range_ends || rule.own.range_start >= 0) continue;
      rule.own.range_start = 0;
      rule.own.range_end = static_cast<std::int64_t>(2 * boundary + 100);
    }
    load_rules(rules, table);
    const int fd = memfd_create("old", 0);
    ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    PassSettings settings;
    settings.rules = &table;
    settings.matching = Matching::LeftmostFirst;
    settings.input_fd = fd;
    settings.output_fd = memfd_create("new", 0);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    PassResult made;
    run_pass(settings, made);
    ASSERT_EQ(made.write_errno, 0);
    ASSERT_EQ(made.selected[4], 1);
    const Bytes new_bytes = [&] {
      const std::string text = contents(settings.output_fd);
      return Bytes(text.begin(), text.end());
    }();
    ASSERT_EQ(new_bytes.size(), input.size());

    settings.on_match = write_place;
    SplitHooks hooks{-1, no_shift, records_begin, records_end, write_records};
    struct Variant {
      const char* what;
      std::size_t changed_at;  // the byte of NEW made different; SIZE_MAX: none
      bool shorter = false;    // NEW one byte short
    };
    const std::size_t none = SIZE_MAX;
    // The parent may take the stretch before where a range entered past its start meets
    // its worker's pass, or (as for --report's records) not: the range is searched again.
    for (const bool may_take : {false, true}) {
      hooks.parent_may_take = may_take;
      for (const Variant& v : std::initializer_list<Variant>{
               {"the output is NEW", none},
               {"differs at a range's first byte", boundary},
               {"differs inside the match across a boundary", boundary - 1},
               {"differs just after that match", boundary + 3},
               {"differs in the pinned rule's replacement", pinned_at + 1},
               {"differs in the last range", 3 * boundary + 12345},
               {"NEW is one byte short", none, true}}) {
        Bytes other = new_bytes;
        if (v.changed_at != none) other[v.changed_at] ^= 0x80;
        if (v.shorter) other.pop_back();
        const int compare_fd = memfd_create("compared", 0);
        ASSERT_EQ(write(compare_fd, other.data(), other.size()),
                  static_cast<ssize_t>(other.size()));
        settings.compare_fd = compare_fd;
        ASSERT_TRUE(split_applies(settings, &hooks));
        PassResult results[2];
        std::string records[2];
        for (int split_it = 0; split_it < 2; ++split_it) {
          records_fd = memfd_create("records", 0);
          SplitHooks with = hooks;
          with.records_fd = records_fd;
          ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
          if (split_it == 1) {
            ASSERT_TRUE(run_split_pass(settings, workers, results[1], &with)) << v.what;
          } else {
            run_pass(settings, results[0]);
          }
          records[split_it] = contents(records_fd);
          close(records_fd);
        }
        const PassResult& one = results[0];
        const PassResult& split = results[1];
        EXPECT_EQ(one.first_difference, v.changed_at != none
                                            ? static_cast<std::int64_t>(v.changed_at)
                                        : v.shorter ? static_cast<std::int64_t>(input.size() - 1)
                                                    : -1)
            << v.what;
        EXPECT_EQ(split.first_difference, one.first_difference) << v.what;
        EXPECT_EQ(split.output_bytes, one.output_bytes) << v.what;
        EXPECT_EQ(split.write_errno, one.write_errno) << v.what;
        EXPECT_EQ(split.bytes_read, one.bytes_read) << v.what;
        for (int k = 0; k < table.count; ++k) {
          EXPECT_EQ(split.selected[static_cast<std::size_t>(k)],
                    one.selected[static_cast<std::size_t>(k)])
              << v.what << ", rule " << k + 1;
        }
        EXPECT_GT(records[0].size(), 1000U) << v.what;
        EXPECT_TRUE(records[0] == records[1]) << v.what << ": the records differ";
        close(compare_fd);
      }
    }
    if (every_range_ends) {
      close(settings.output_fd);
      close(fd);
      continue;
    }
    // A rule that changes length moves what follows it: not split.
    static RuleTable longer;
    load_rules({replacing({'A', 'B'}, {'a', 'b', 'c'})}, longer);
    PassSettings moving = settings;
    moving.rules = &longer;
    EXPECT_FALSE(split_applies(moving, &hooks));
    close(settings.output_fd);
    close(fd);
  }
}

// --in-place's copy written by the workers, each its part at its own offset: byte for
// byte the one pass's output, with a match across a boundary (whose tail past the range's
// end its worker keeps for the parent to write), a pinned rule across another, and a
// hole across a third (stepped over by both ranges, left a hole in the output). An
// output that does not end where it stands is not split.
TEST(SplitPass, WritesItsOutputAsOnePass) {
  static RuleTable table;
  const Bytes a6{'A', 'A', 'B', 'A', 'A', 'B'};
  std::vector<RefRule> rules{replacing(a6, {'1', '2', '3', '4', '5', '6'}),
                             replacing({'B', 'A', 'A', 'z'}, {'b', 'a', 'a', 'Z'}),
                             replacing({'A', 'B', 'z'}, {'a', 'b', 'z'}), exact("tuvw")};
  Bytes input = random_file(5, {'t', 'u', 'v', 'w', 'x', 'y', 'z', 'A', 'B'});
  constexpr int workers = 4;
  const std::size_t boundary = input.size() / workers;
  std::copy(a6.begin(), a6.end(), input.begin() + static_cast<long>(boundary - 3));
  const std::size_t pinned_at = 2 * boundary - 2;
  const Bytes pinned{'y', 'x', 'x', 'y'};
  std::copy(pinned.begin(), pinned.end(), input.begin() + static_cast<long>(pinned_at));
  add_absent_rules(rules);
  rules.push_back(replacing(pinned, {'Y', 'X', 'X', 'Y'}));
  rules.back().own.range_start = static_cast<std::int64_t>(pinned_at);
  rules.back().own.range_end = static_cast<std::int64_t>(pinned_at + pinned.size());
  constexpr std::size_t MIB = 1 << 20;
  const std::size_t hole_from = 3 * boundary / MIB * MIB - 4 * MIB;
  std::fill(input.begin() + static_cast<long>(hole_from),
            input.begin() + static_cast<long>(hole_from + 8 * MIB), 0);
  const int fd = memfd_create("old", 0);
  ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(hole_from),
                      8 * MIB),
            0);
  PassSettings settings;
  settings.rules = &table;
  settings.matching = Matching::LeftmostFirst;
  settings.input_fd = fd;
  // With a find-only rule, and without one: then every match only writes its replacement.
  for (const bool find_only : {true, false}) {
    SCOPED_TRACE(find_only ? "with a find-only rule" : "replacing rules only");
    std::vector<RefRule> used = rules;
    if (!find_only) used.erase(used.begin() + 3);
    load_rules(used, table);
    ASSERT_TRUE(split_applies(settings));
    PassResult results[2];
    std::string outputs[2];
    for (int split_it = 0; split_it < 2; ++split_it) {
      settings.output_fd = memfd_create("new", 0);
      ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
      if (split_it == 1) {
        ASSERT_TRUE(run_split_pass(settings, workers, results[1]));
      } else {
        run_pass(settings, results[0]);
      }
      EXPECT_EQ(lseek(settings.output_fd, 0, SEEK_CUR), static_cast<off_t>(input.size()));
      EXPECT_GT(lseek(settings.output_fd, static_cast<off_t>(hole_from + MIB), SEEK_DATA),
                static_cast<off_t>(hole_from + 6 * MIB))
          << "the hole was written out, split " << split_it;
      outputs[split_it] = contents(settings.output_fd);
      close(settings.output_fd);
    }
    const PassResult& one = results[0];
    const PassResult& split = results[1];
    ASSERT_EQ(one.selected[static_cast<std::size_t>(table.count - 1)], 1);
    EXPECT_GT(split.hole_bytes + one.hole_bytes, 0);
    EXPECT_EQ(split.write_errno, 0);
    EXPECT_EQ(split.bytes_read, one.bytes_read);
    EXPECT_EQ(split.selected, one.selected);
    EXPECT_EQ(outputs[1].size(), outputs[0].size());
    EXPECT_TRUE(outputs[1] == outputs[0]) << "the outputs differ";
  }

  // Past its end already: the workers' parts would not be all of what follows.
  settings.output_fd = memfd_create("used", 0);
  ASSERT_EQ(write(settings.output_fd, "ab", 2), 2);
  ASSERT_EQ(lseek(settings.output_fd, 1, SEEK_SET), 1);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  PassResult refused;
  EXPECT_FALSE(run_split_pass(settings, workers, refused));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
  close(settings.output_fd);
  close(fd);
}

TEST(SplitPass, TakesOnlyWhatItGivesExactly) {
  static RuleTable table;
  load_rules({exact("AB")}, table);
  PassSettings settings;
  settings.rules = &table;
  settings.output = PassOutput::Count;
  EXPECT_TRUE(split_applies(settings));
  PassSettings verbose = settings;
  verbose.verbosity = 1;
  PassSettings with_max = settings;
  with_max.selection.max = 3;
  PassSettings ending_with_max = with_max;
  ending_with_max.selection.range_end = 1 << 30;
  // A range's pass sees neither the file's start, which alignments count from, nor the
  // hits that overlap its edges.
  PassSettings aligned = settings;
  aligned.selection.align = 4;
  PassSettings overlapping = settings;
  overlapping.matching = Matching::Overlapping;
  for (const PassSettings& refused : {verbose, with_max, aligned, overlapping}) {
    EXPECT_FALSE(split_applies(refused));
  }
  // Where every range ends, what they cover is split (one pass would read as far).
  PassSettings ending = settings;
  ending.selection.range_end = 1 << 30;
  EXPECT_TRUE(split_applies(ending));
  EXPECT_TRUE(split_applies(ending_with_max));
  // With one rule unlimited, one pass reads to the end: split.
  static RuleTable two;
  std::vector<RefRule> rules{exact("AB"), exact("CD")};
  rules[0].own.max = 2;
  load_rules(rules, two);
  PassSettings one_unlimited = settings;
  one_unlimited.rules = &two;
  EXPECT_TRUE(split_applies(one_unlimited));
  // A written copy: only where some rule is searched to the end, by more rules than the
  // scanner's few-rules tables take (fewer search faster than one file takes writes); with
  // every range ending, one pass copies the rest at copy speed.
  PassSettings copy_unlimited = one_unlimited;
  copy_unlimited.output = PassOutput::Copy;
  EXPECT_FALSE(split_applies(copy_unlimited));
  static RuleTable many;
  add_absent_rules(rules);
  load_rules(rules, many);
  copy_unlimited.rules = &many;
  EXPECT_TRUE(split_applies(copy_unlimited));
  PassSettings copy_ending = copy_unlimited;
  copy_ending.selection.range_end = 1 << 30;
  EXPECT_FALSE(split_applies(copy_ending));
  // A small file is not split.
  const int fd = memfd_create("small", 0);
  ASSERT_EQ(write(fd, "xxABxx", 6), 6);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  settings.input_fd = fd;
  PassResult result;
  EXPECT_FALSE(run_split_pass(settings, 4, result));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
  close(fd);
}

}  // namespace
