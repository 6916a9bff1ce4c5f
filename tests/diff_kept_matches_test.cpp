// --diff's passes split among workers (keeping_pass): the pool of kept matches, the
// counts and the comparison with NEW end exactly as one pass leaves them, with rules
// that match more often than their share of the pool, spread over every range.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>

#include "diff/diff_search.h"
#include "diff/kept_matches.h"
#include "engine/split_pass.h"
#include "pass_harness.h"

namespace {

constexpr std::size_t SIZE = SPLIT_FROM + 5 * 1024 * 1024 + 3;
constexpr int WORKERS = 4;

DiffSearch one_state, split_state;  // large: static

void expect_same_kept(const DiffSearch& one, const DiffSearch& split, int rules) {
  const KeptMatches& a = one.kept;
  const KeptMatches& b = split.kept;
  ASSERT_EQ(b.pool_used, a.pool_used);
  EXPECT_EQ(b.kept_per_rule, a.kept_per_rule);
  const auto used = static_cast<std::size_t>(a.pool_used);
  EXPECT_TRUE(
      std::equal(a.kept_offset.begin(), a.kept_offset.begin() + used, b.kept_offset.begin()))
      << "the kept places differ";
  EXPECT_TRUE(std::equal(a.next_kept.begin(), a.next_kept.begin() + used, b.next_kept.begin()));
  for (int k = 0; k < rules; ++k) {
    const auto index = static_cast<std::size_t>(k);
    SCOPED_TRACE("rule " + std::to_string(k + 1));
    EXPECT_EQ(b.matches_seen[index], a.matches_seen[index]);
    EXPECT_EQ(b.matches_kept[index], a.matches_kept[index]);
    if (a.matches_kept[index] > 0) {
      EXPECT_EQ(b.first_kept[index], a.first_kept[index]);
      EXPECT_EQ(b.last_kept[index], a.last_kept[index]);
    }
    EXPECT_EQ(split.pass.selected[index], one.pass.selected[index]);
  }
  EXPECT_EQ(split.pass.output_bytes, one.pass.output_bytes);
  EXPECT_EQ(split.pass.first_difference, one.pass.first_difference);
}

TEST(DiffKeptMatches, ASplitPassKeepsWhatOnePassKeeps) {
  std::mt19937 random(2024);
  Bytes old_bytes(SIZE);
  for (auto& b : old_bytes) b = static_cast<unsigned char>('a' + random() % 8);
  // "hgfedcba" a few times a range, "abc" about 100,000 times in all (past its share,
  // which ends in the third range), and a repeated block at each boundary whose rule
  // runs across it.
  const Bytes block{'Q', 'Q', 'R', 'Q', 'Q', 'R'};
  for (std::size_t k = 1; k < WORKERS; ++k) {
    const std::size_t boundary = SIZE / WORKERS * k;
    std::copy(block.begin(), block.end(), old_bytes.begin() + static_cast<long>(boundary - 2));
    std::copy(block.begin(), block.end(), old_bytes.begin() + static_cast<long>(boundary + 700));
  }
  for (int n = 0; n < 24; ++n) {
    const Bytes rare{'h', 'g', 'f', 'e', 'd', 'c', 'b', 'a'};
    std::copy(rare.begin(), rare.end(),
              old_bytes.begin() + static_cast<long>(random() % (SIZE - 8)));
  }
  std::vector<RefRule> rules{replacing(block, {'q', 'q', 'r', 'q', 'q', 'r'}),
                             replacing({'h', 'g', 'f', 'e', 'd', 'c', 'b', 'a'}, Bytes(8, 'H')),
                             replacing({'a', 'b', 'c', 'd'}, {'A', 'B', 'C', 'D'}),
                             replacing({'a', 'b', 'c'}, {'x', 'y', 'z'})};
  // Enough rules that each rule's share is less than "abcd" and "abc" find.
  for (int k = 0; k < 60; ++k) {
    rules.push_back(replacing(
        {'Z', static_cast<unsigned char>('0' + k % 10), static_cast<unsigned char>('0' + k / 10)},
        {'z', 'z', 'z'}));
  }
  static RuleTable table;
  load_rules(rules, table);
  const int old_fd = memfd_create("old", 0);
  ASSERT_EQ(write(old_fd, old_bytes.data(), old_bytes.size()),
            static_cast<ssize_t>(old_bytes.size()));
  // NEW: OLD with the rules applied, a byte changed in the second range.
  PassSettings apply;
  apply.rules = &table;
  apply.matching = Matching::LeftmostFirst;
  apply.input_fd = old_fd;
  apply.output_fd = memfd_create("new", 0);
  ASSERT_EQ(lseek(old_fd, 0, SEEK_SET), 0);
  PassResult applied;
  run_pass(apply, applied);
  ASSERT_EQ(applied.write_errno, 0);
  const int new_fd = apply.output_fd;
  const unsigned char other = 0xff;
  ASSERT_EQ(pwrite(new_fd, &other, 1, static_cast<off_t>(SIZE / WORKERS + 123456)), 1);

  for (const bool compared : {false, true}) {
    SCOPED_TRACE(compared ? "compared with NEW" : "counted");
    for (DiffSearch* state : {&one_state, &split_state}) {
      *state = DiffSearch{};
      state->inputs.old_fd = old_fd;
      state->inputs.size = static_cast<std::int64_t>(SIZE);
      state->inputs.jobs = state == &one_state ? 1 : WORKERS;
      PassSettings pass;
      pass.rules = &table;
      pass.matching = Matching::LeftmostFirst;
      pass.output = compared ? PassOutput::Copy : PassOutput::Count;
      pass.compare_fd = compared ? new_fd : -1;
      pass.input_fd = old_fd;
      ASSERT_EQ(lseek(old_fd, 0, SEEK_SET), 0);
      EXPECT_EQ(keeping_pass(*state, pass), state == &split_state);
    }
    ASSERT_GT(one_state.kept.matches_seen[3], 3 * one_state.kept.kept_per_rule);
    ASSERT_LT(one_state.kept.matches_kept[2], one_state.kept.matches_seen[2]);
    EXPECT_EQ(one_state.pass.first_difference, compared ? SIZE / WORKERS + 123456 : -1);
    expect_same_kept(one_state, split_state, table.count);
  }
  close(old_fd);
  close(new_fd);
}

}  // namespace
