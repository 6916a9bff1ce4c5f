// The rules --diff finds, for random pairs of files: applied to OLD by the
// plainest leftmost-first matcher, written here, they give NEW with every rule
// matching exactly once, and each rule is its region's own bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "diff/diff_search.h"
#include "diff/sha256.h"
#include "engine/scan_limits.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Leftmost-first: at each offset the first rule whose bytes are there (and whose
// range, if it has one, holds the whole match) wins; otherwise the byte is copied.
Bytes apply(const RuleTable& rules, const Bytes& input, std::vector<int>& counts,
            std::vector<std::size_t>* first_at = nullptr) {
  Bytes output;
  output.reserve(input.size());
  counts.assign(static_cast<std::size_t>(rules.count), 0);
  if (first_at != nullptr) first_at->assign(static_cast<std::size_t>(rules.count), 0);
  std::array<std::vector<int>, 256> by_first;  // the rules in order, by their first byte
  // Where no rule can start: no rule of one byte is that byte, and none longer
  // begins with the two there (which spares most positions of 17 MiB the loop).
  std::array<bool, 256> one_byte_rule{};
  std::vector<bool> first_two(1 << 16);
  for (int k = 0; k < rules.count; ++k) {
    const Rule& rule = rules.rules[static_cast<std::size_t>(k)];
    by_first[rule.value[0]].push_back(k);
    if (rule.length == 1) {
      one_byte_rule[rule.value[0]] = true;
    } else {
      first_two[static_cast<std::size_t>(rule.value[0] << 8 | rule.value[1])] = true;
    }
  }
  for (std::size_t at = 0; at < input.size();) {
    if (!one_byte_rule[input[at]] &&
        (at + 1 == input.size() ||
         !first_two[static_cast<std::size_t>(input[at] << 8 | input[at + 1])])) {
      output.push_back(input[at++]);
      continue;
    }
    int winner = -1;
    for (const int k : by_first[input[at]]) {
      if (winner >= 0) break;
      const Rule& rule = rules.rules[static_cast<std::size_t>(k)];
      const auto length = static_cast<std::size_t>(rule.length);
      const RuleOptions& own = rule.options;
      const bool in_range =
          own.range_start < 0 || (static_cast<std::int64_t>(at) >= own.range_start &&
                                  static_cast<std::int64_t>(at + length) <= own.range_end);
      if (in_range && at + length <= input.size() &&
          std::equal(rule.value, rule.value + length, input.begin() + static_cast<long>(at))) {
        winner = k;
      }
    }
    if (winner < 0) {
      output.push_back(input[at++]);
      continue;
    }
    const Rule& rule = rules.rules[static_cast<std::size_t>(winner)];
    if (first_at != nullptr && counts[static_cast<std::size_t>(winner)] == 0) {
      (*first_at)[static_cast<std::size_t>(winner)] = at;
    }
    ++counts[static_cast<std::size_t>(winner)];
    output.insert(output.end(), rule.replacement, rule.replacement + rule.replacement_length);
    at += static_cast<std::size_t>(rule.length);
  }
  return output;
}

// OLD with many repeats: a short alphabet, a repeated block with some noise, or
// zeros with a few islands of random bytes.
Bytes random_old(std::mt19937& random) {
  const std::size_t size = 1 + random() % 3000;
  Bytes bytes(size);
  switch (random() % 3) {
    case 0:
      for (auto& byte : bytes) byte = static_cast<unsigned char>('a' + random() % 2);
      break;
    case 1: {
      Bytes block(1 + random() % 20);
      for (auto& byte : block) byte = static_cast<unsigned char>(random());
      for (std::size_t k = 0; k < size; ++k) bytes[k] = block[k % block.size()];
      for (int noise = static_cast<int>(random() % 4); noise > 0; --noise) {
        bytes[random() % size] = static_cast<unsigned char>(random());
      }
      break;
    }
    default:
      for (int island = static_cast<int>(random() % 5); island > 0; --island) {
        const std::size_t at = random() % size;
        for (std::size_t k = at; k < size && k < at + 8; ++k) {
          bytes[k] = static_cast<unsigned char>(random());
        }
      }
  }
  return bytes;
}

// OLD for more regions than a few-rules round takes: 3,000 to 6,000 bytes, random
// or of a short alphabet (where rules need about 12 bytes of context).
Bytes larger_old(std::mt19937& random) {
  Bytes bytes(3000 + random() % 3000);
  const unsigned kinds = random() % 2 == 0 ? 256 : 16;
  for (auto& byte : bytes) byte = static_cast<unsigned char>(random() % kinds);
  return bytes;
}

void write_bytes(const std::string& path, const Bytes& bytes) {
  write_file(path, std::string(bytes.begin(), bytes.end()));
}

DiffSearch search;  // large: static
const DiffResult& found = search.result;
RuleTable rule_table;  // the rules found, likewise

// --diff's rules for the pair into `found` and rule_table.
void find_rules(const TempDir& dir, const Bytes& old_bytes, const Bytes& new_bytes, int context) {
  write_bytes(dir / "old", old_bytes);
  write_bytes(dir / "new", new_bytes);
  DiffInputs& inputs = search.inputs;
  inputs = DiffInputs{};
  inputs.old_fd = open((dir / "old").c_str(), O_RDONLY);
  inputs.new_fd = open((dir / "new").c_str(), O_RDONLY);
  inputs.size = static_cast<std::int64_t>(old_bytes.size());
  inputs.context = context;
  Sha256 old_hash, new_hash;
  ASSERT_TRUE(find_diff_rules(search, old_hash, new_hash, rule_table));
  close(inputs.old_fd);
  close(inputs.new_fd);
}

TEST(DiffProperty, RulesAppliedToOldGiveNewWithEveryRuleMatchingOnce) {
  TempDir dir;
  std::mt19937 random(18);
  // The last rounds change more sites, in larger files, than a few-rules round
  // takes (16, or 64 with AVX2), so that their rounds count only the unsettled
  // regions' rules: half of them past 64 in every scanner variant, half between.
  int some_rules = 0;
  int many_rules = 0;
  for (int round = 0; round < 400; ++round) {
    const Bytes old_bytes = round < 300 ? random_old(random) : larger_old(random);
    Bytes new_bytes = old_bytes;
    const int sites = round < 300   ? static_cast<int>(random() % 10)
                      : round < 350 ? 20 + static_cast<int>(random() % 40)
                                    : 70 + static_cast<int>(random() % 60);
    for (int site = sites; site >= 0; --site) {
      const std::size_t at = random() % new_bytes.size();
      for (std::size_t k = at; k < new_bytes.size() && k < at + 1 + random() % 5; ++k) {
        new_bytes[k] ^= static_cast<unsigned char>(1 + random() % 255);
      }
    }
    const int context = round % 4 == 0 ? static_cast<int>(random() % 4) : 0;
    find_rules(dir, old_bytes, new_bytes, context);

    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(old_bytes.size()) +
                 " bytes, context " + std::to_string(context));
    ASSERT_EQ(rule_table.count, found.count);
    if (found.count > few_rules_most(false)) ++some_rules;
    if (found.count > few_rules_most(true)) ++many_rules;
    std::vector<int> counts;
    EXPECT_EQ(apply(rule_table, old_bytes, counts), new_bytes);
    EXPECT_EQ(counts, std::vector<int>(static_cast<std::size_t>(found.count), 1));
    if (found.count > 0) {
      apply(rule_table, new_bytes, counts);
      EXPECT_NE(counts, std::vector<int>(static_cast<std::size_t>(found.count), 1))
          << "the rules apply to new too, every expectation held";
    }
    std::int64_t previous_stop = 0;
    for (int k = 0; k < found.count; ++k) {
      const DiffRegion& region = found.regions[static_cast<std::size_t>(k)];
      const Rule& rule = rule_table.rules[static_cast<std::size_t>(k)];
      EXPECT_LE(previous_stop, region.start) << "rules overlap";
      EXPECT_TRUE(
          std::equal(rule.value, rule.value + rule.length, old_bytes.begin() + region.start))
          << "site " << k + 1;
      EXPECT_NE(old_bytes[static_cast<std::size_t>(region.first)],
                new_bytes[static_cast<std::size_t>(region.first)]);
      EXPECT_EQ(rule.options.expect, 1);
      previous_stop = region.stop;
    }
  }
  EXPECT_GT(some_rules - many_rules, 20);
  EXPECT_GT(many_rules, 20);
}

// The least context: a rule one byte shorter (its first or its last byte of
// context dropped), where its context is then still split as evenly as the ends
// of the file allow, is not selected once at its place with the others in place,
// or lets the rules apply to new.
void expect_least_context(const TempDir& dir, const Bytes& old_bytes, const Bytes& new_bytes) {
  find_rules(dir, old_bytes, new_bytes, 0);
  std::vector<int> counts;
  std::vector<std::size_t> first_at;
  ASSERT_EQ(apply(rule_table, old_bytes, counts), new_bytes);
  for (int k = 0; k < found.count; ++k) {
    const DiffRegion& region = found.regions[static_cast<std::size_t>(k)];
    Rule& rule = rule_table.rules[static_cast<std::size_t>(k)];
    if (region.pin != DiffRegion::Pin::None) continue;
    const Rule whole = rule;
    // ... and the rules still refuse new, which may take a rule more context.
    const auto once_at_its_place = [&](std::int64_t start) {
      apply(rule_table, old_bytes, counts, &first_at);
      if (counts[static_cast<std::size_t>(k)] != 1 ||
          first_at[static_cast<std::size_t>(k)] != static_cast<std::size_t>(start)) {
        return false;
      }
      std::vector<int> in_new;
      apply(rule_table, new_bytes, in_new);
      return in_new != std::vector<int>(static_cast<std::size_t>(found.count), 1);
    };
    bool first_dropped_suffices = false;
    bool last_dropped_suffices = false;
    if (region.start < region.first) {
      rule.value = whole.value + 1;
      rule.replacement = whole.replacement + 1;
      rule.length = rule.replacement_length = whole.length - 1;
      first_dropped_suffices = once_at_its_place(region.start + 1);
      rule = whole;
    }
    if (region.stop > region.end) {
      rule.length = rule.replacement_length = whole.length - 1;
      last_dropped_suffices = once_at_its_place(region.start);
      rule = whole;
    }
    // One byte fewer, split as evenly as the ends of the file allow, is not unique.
    const std::int64_t before = region.first - region.start;
    const std::int64_t after = region.stop - region.end;
    const bool at_start = region.start == 0;
    const bool at_end = region.stop == static_cast<std::int64_t>(old_bytes.size());
    if (std::abs(before - 1 - after) <= 1 || (at_end && before > 0)) {
      EXPECT_FALSE(first_dropped_suffices)
          << "site " << k + 1 << ": " << before << " + " << after << " bytes of context, "
          << before - 1 << " before would do";
    }
    if (std::abs(after - 1 - before) <= 1 || (at_start && after > 0)) {
      EXPECT_FALSE(last_dropped_suffices)
          << "site " << k + 1 << ": " << before << " + " << after << " bytes of context, "
          << after - 1 << " after would do";
    }
  }
}

// After find_rules: no unpinned rule whose changed bytes alone occur once in old would
// do with the other rules as they are (reproduce new, each selected once, new refused).
void expect_no_needless_context(const Bytes& old_bytes, const Bytes& new_bytes) {
  for (int k = 0; k < found.count; ++k) {
    const DiffRegion& region = found.regions[static_cast<std::size_t>(k)];
    if (region.pin != DiffRegion::Pin::None) continue;
    if (region.start == region.first && region.stop == region.end) continue;
    const auto bare_begin = old_bytes.begin() + region.first;
    const auto bare_end = old_bytes.begin() + region.end;
    const auto once = std::search(old_bytes.begin(), old_bytes.end(), bare_begin, bare_end);
    if (std::search(once + 1, old_bytes.end(), bare_begin, bare_end) != old_bytes.end()) continue;
    Rule& rule = rule_table.rules[static_cast<std::size_t>(k)];
    const Rule whole = rule;
    rule.value = whole.value + (region.first - region.start);
    rule.replacement = whole.replacement + (region.first - region.start);
    rule.length = rule.replacement_length = static_cast<int>(region.end - region.first);
    std::vector<int> counts;
    std::vector<int> in_new;
    const bool bare_would_do =
        apply(rule_table, old_bytes, counts) == new_bytes &&
        counts == std::vector<int>(static_cast<std::size_t>(found.count), 1) &&
        (apply(rule_table, new_bytes, in_new), in_new != counts);
    rule = whole;
    EXPECT_FALSE(bare_would_do) << "site " << k + 1 << " has context its changed bytes do not need";
  }
}

// Changes of 1 to 3 bytes at random sites of random bytes.
Bytes changed(std::mt19937& random, const Bytes& old_bytes, int sites, int most_changed) {
  Bytes new_bytes = old_bytes;
  for (int site = sites; site > 0; --site) {
    const std::size_t at = random() % new_bytes.size();
    const std::size_t n = 1 + random() % static_cast<unsigned>(most_changed);
    for (std::size_t k = at; k < new_bytes.size() && k < at + n; ++k) {
      new_bytes[k] ^= static_cast<unsigned char>(1 + random() % 255);
    }
  }
  return new_bytes;
}

// OLD as disk images are: stretches of 64 KiB, random, a 4 KiB block repeated,
// or zeros, with changes at random sites, and some in the middle of a run of
// zeros. The rules give NEW; a change whose rule no context can make unique is
// pinned, and one inside a run of zeros reaching past every context a rule can
// take is pinned before any round (where it took a round); a region in a
// repeated block, whose first guess matches at more places than are kept, is
// pinned from a kept place far from every change.
TEST(DiffProperty, RepeatedBlocksAndZerosArePinnedFromWhatTheRoundsKept) {
  TempDir dir;
  std::mt19937 random(1803);
  constexpr std::size_t stretch = 64 * 1024;
  for (int round = 0; round < 3; ++round) {
    Bytes block(4096);
    for (auto& byte : block) byte = static_cast<unsigned char>(random());
    Bytes old_bytes(32 * stretch);
    for (std::size_t at = 0; at < old_bytes.size(); at += stretch) {
      const int kind = random() % 10 < 4 ? 0 : random() % 6 < 5 ? 1 : 2;
      for (std::size_t k = 0; k < stretch; ++k) {
        old_bytes[at + k] = kind == 0   ? static_cast<unsigned char>(random())
                            : kind == 1 ? block[k % block.size()]
                                        : 0;
      }
    }
    // Runs of zeros and of the block with a change in the middle.
    std::fill_n(old_bytes.begin() + 3 * stretch, stretch, 0);
    std::fill_n(old_bytes.begin() + 20 * stretch, stretch, 0);
    for (std::size_t k = 0; k < stretch; ++k) old_bytes[9 * stretch + k] = block[k % block.size()];
    // So many regions that a rule keeps fewer matches than the block has copies.
    Bytes new_bytes = changed(random, old_bytes, 300, 8);
    new_bytes[3 * stretch + stretch / 2] = 1;
    new_bytes[20 * stretch + stretch / 2] = 2;
    new_bytes[9 * stretch + 8192 + 100] ^= 0x55;

    // Only the two changes in runs of zeros: pinned with no round at all.
    Bytes zeros_changed = old_bytes;
    zeros_changed[3 * stretch + stretch / 2] = 1;
    zeros_changed[20 * stretch + stretch / 2] = 2;
    find_rules(dir, old_bytes, zeros_changed, 0);
    EXPECT_EQ(found.rounds, 0) << "the changes in runs of zeros were grown round after round";
    ASSERT_EQ(found.count, 2);
    EXPECT_EQ(found.regions[0].pin, DiffRegion::Pin::NotUnique);
    EXPECT_EQ(found.regions[1].pin, DiffRegion::Pin::NotUnique);

    find_rules(dir, old_bytes, new_bytes, 0);
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<int> counts;
    EXPECT_EQ(apply(rule_table, old_bytes, counts), new_bytes);
    EXPECT_EQ(counts, std::vector<int>(static_cast<std::size_t>(found.count), 1));
    apply(rule_table, new_bytes, counts);
    EXPECT_NE(counts, std::vector<int>(static_cast<std::size_t>(found.count), 1));
    int pinned = 0;
    for (int k = 0; k < found.count; ++k) {
      const DiffRegion& region = found.regions[static_cast<std::size_t>(k)];
      pinned += region.pin != DiffRegion::Pin::None ? 1 : 0;
      if (region.first == static_cast<std::int64_t>(9 * stretch + 8192 + 100)) {
        EXPECT_EQ(region.pin, DiffRegion::Pin::NotUnique) << "the change in a repeated block";
      }
    }
    EXPECT_GT(pinned, 2);
  }
}

// A sparse pair: the windows that are holes in both are not read but hashed as
// zeros, and the digests are those of the bytes; one window is a hole in one
// file and data (zeros) in the other, and changes lie beside holes.
TEST(DiffProperty, HolesOfASparsePairAreHashedAsZeros) {
  TempDir dir;
  std::mt19937 random(1805);
  const std::uint64_t size = (24 << 20) + 12345;
  const auto island = [&random](std::size_t n) {
    std::string bytes(n, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
  };
  Pieces old_pieces = {
      {0, island(5000)}, {(6 << 20) - 100, island(300)}, {size - 7000, island(7000)}};
  Pieces new_pieces = old_pieces;
  new_pieces[0].second[4999] ^= 1;
  new_pieces[1].second[150] ^= 2;
  new_pieces[2].second[0] ^= 3;
  new_pieces.push_back({10 << 20, std::string(3 << 20, '\0')});  // written zeros in new only
  write_sparse_file(dir / "old", size, old_pieces);
  write_sparse_file(dir / "new", size, new_pieces);
  const auto bytes_of = [&](const Pieces& pieces) {
    Bytes bytes(size);
    for (const auto& [at, piece] : pieces)
      std::copy(piece.begin(), piece.end(), bytes.begin() + static_cast<long>(at));
    return bytes;
  };
  const Bytes old_bytes = bytes_of(old_pieces);
  const Bytes new_bytes = bytes_of(new_pieces);
  DiffInputs& inputs = search.inputs;
  inputs = DiffInputs{};
  inputs.old_fd = open((dir / "old").c_str(), O_RDONLY);
  inputs.new_fd = open((dir / "new").c_str(), O_RDONLY);
  inputs.size = static_cast<std::int64_t>(size);
  Sha256 old_hash, new_hash;
  ASSERT_TRUE(find_diff_rules(search, old_hash, new_hash, rule_table));
  close(inputs.old_fd);
  close(inputs.new_fd);
  Sha256 old_expected, new_expected;
  sha256_update(old_expected, old_bytes.data(), old_bytes.size());
  sha256_update(new_expected, new_bytes.data(), new_bytes.size());
  std::array<char, 65> hex{}, expected_hex{};
  sha256_hex(old_hash, hex);
  sha256_hex(old_expected, expected_hex);
  EXPECT_EQ(std::string(hex.data()), std::string(expected_hex.data()));
  sha256_hex(new_hash, hex);
  sha256_hex(new_expected, expected_hex);
  EXPECT_EQ(std::string(hex.data()), std::string(expected_hex.data()));
  EXPECT_EQ(found.count, 3);
  std::vector<int> counts;
  EXPECT_EQ(apply(rule_table, old_bytes, counts), new_bytes);
  EXPECT_EQ(counts, std::vector<int>(static_cast<std::size_t>(found.count), 1));
}

// Random bytes of 66 to 130 KB, where the shortest unique strings are 2 or 3
// bytes and often found again far from every change (which settles a region
// without a round), and often not.
TEST(DiffProperty, EachRuleHasTheLeastContext) {
  TempDir dir;
  std::mt19937 random(1801);
  for (int round = 0; round < 60; ++round) {
    Bytes old_bytes(66000 + random() % 64000);
    for (auto& byte : old_bytes) byte = static_cast<unsigned char>(random());
    const Bytes new_bytes = changed(random, old_bytes, 1 + static_cast<int>(random() % 3), 2);
    SCOPED_TRACE("round " + std::to_string(round));
    find_rules(dir, old_bytes, new_bytes, 0);
    expect_no_needless_context(old_bytes, new_bytes);
  }
}

// Small files of few distinct bytes with several changes, where one rule's
// candidate takes the place of another's until it grows: the other is tried
// again rather than given context. A rule whose changed bytes alone occur once
// in old, and would do with the other rules as they are, is those bytes alone.
TEST(DiffProperty, RegionsThatInteractTakeNoContextTheyDoNotNeed) {
  TempDir dir;
  std::mt19937 random(1804);
  for (int round = 0; round < 300; ++round) {
    Bytes old_bytes(1000);
    for (auto& byte : old_bytes) byte = static_cast<unsigned char>(random() % 16);
    Bytes new_bytes = old_bytes;
    for (int site = 0; site < 6; ++site) {
      const std::size_t at = random() % new_bytes.size();
      for (std::size_t k = at; k < new_bytes.size() && k < at + 1 + random() % 3; ++k) {
        new_bytes[k] = static_cast<unsigned char>((new_bytes[k] + 1 + random() % 15) % 16);
      }
    }
    SCOPED_TRACE("round " + std::to_string(round));
    find_rules(dir, old_bytes, new_bytes, 0);
    expect_no_needless_context(old_bytes, new_bytes);
  }
}

// More regions than a few-rules round of any scanner takes, in 17 MiB of random
// bytes: the first guess is 4 bytes, and the 3-byte strings tried next, looked
// for together from the start of the file, are found again far from every change
// for about two in three of them; the others are unique, and their rules are 3
// bytes long.
TEST(DiffProperty, ManyRegionsOfALargeFileHaveTheLeastContext) {
  TempDir dir;
  std::mt19937 random(1802);
  Bytes old_bytes((17 << 20) + 1234);
  for (auto& byte : old_bytes) byte = static_cast<unsigned char>(random());
  const Bytes new_bytes = changed(random, old_bytes, 80, 3);
  expect_least_context(dir, old_bytes, new_bytes);
  int three_bytes = 0;
  for (int k = 0; k < rule_table.count; ++k) {
    three_bytes += rule_table.rules[static_cast<std::size_t>(k)].length == 3 ? 1 : 0;
  }
  EXPECT_GT(three_bytes, 0) << "no 3-byte string was unique: the test no longer shows the scan";
  EXPECT_GT(found.count, few_rules_most(true)) << "too few regions for the scan";
}

}  // namespace
