// A compiled rule: the bytes the pass looks for, under a mask, and what it
// writes in place of a match. The classic -s/-S/-r/-R options compile to one
// rule; --rule and --rules compile to as many as are given.
#pragma once

#include <array>
#include <cstdint>

// Limits of one run, fixed at build time. The rule table is static storage
// (MAX_RULES * 4 * MAX_PATTERN bytes of pool, 4 MiB); only the pages a run fills
// are ever touched, so a run with a few short rules stays small.
constexpr int MAX_RULES = 256;
constexpr int MAX_PATTERN = 4096;   // bytes in a search pattern or a replacement
constexpr int RULE_NAME_LEN = 96;   // what messages call a rule: its text or FILE:LINE
constexpr int RULE_LABEL_LEN = 64;  // a name the user gives a rule (name=), with its terminator

constexpr std::int64_t NO_LIMIT = INT64_MAX;

// Which matches are acted on. A match that is found but not selected goes
// through unchanged, and matching resumes after it as after a replacement.
struct Selection {
  std::int64_t skip = 0;         // per rule: the first `skip` matches are not selected
  std::int64_t max = NO_LIMIT;   // per rule: at most `max` matches after those are selected
  std::int64_t range_start = 0;  // only bytes at offsets [range_start, range_end) are searched
  std::int64_t range_end = NO_LIMIT;
};

// What a rule sets for itself, in place of the run's --skip, --max, --range and
// --expect; -1 where it sets nothing and the run's value applies.
struct RuleOptions {
  std::int64_t skip = -1;
  std::int64_t max = -1;
  std::int64_t range_start = -1;  // with range_end: both set, or neither
  std::int64_t range_end = -1;
  std::int64_t expect = -1;
  std::array<char, RULE_LABEL_LEN> label{};  // NUL-terminated; "" when the rule has no name
};

struct Pattern {
  int length = 0;                                  // search bytes, 1 to MAX_PATTERN
  std::array<unsigned char, MAX_PATTERN> value{};  // search byte AND mask
  std::array<unsigned char, MAX_PATTERN> mask{};   // bits of the input byte that must agree

  // find_only: a match is counted and reported but its bytes go through unchanged.
  bool find_only = false;
  // Whether a replacement was given at all. The classic -s without -r deletes its
  // matches and reports no replacement lines; `SEARCH =>` is a replacement of length 0.
  bool has_replacement = false;
  int replacement_length = 0;
  std::array<unsigned char, MAX_PATTERN> replacement{};
  // For byte j < replace_mask_length (at most min(length, replacement_length)):
  // written = (replacement[j] AND replace_mask[j]) OR (matched[j] AND NOT replace_mask[j]).
  // Bytes from replace_mask_length on are written as the replacement has them.
  int replace_mask_length = 0;
  std::array<unsigned char, MAX_PATTERN> replace_mask{};

  std::array<char, RULE_NAME_LEN> name{};  // NUL-terminated; "" for the classic -s
  RuleOptions options;
};

// A rule in the table. Its bytes are kept in the table's pool, one rule after
// another, so that many short rules touch a few pages rather than five each.
struct Rule {
  int length = 0;
  bool find_only = false;
  bool has_replacement = false;
  int replacement_length = 0;
  int replace_mask_length = 0;
  const unsigned char* value = nullptr;         // length bytes
  const unsigned char* mask = nullptr;          // length bytes
  const unsigned char* replacement = nullptr;   // replacement_length bytes
  const unsigned char* replace_mask = nullptr;  // replace_mask_length bytes
  std::array<char, RULE_NAME_LEN> name{};
  RuleOptions options;
};

// The pass may copy 16 bytes from a replacement shorter than that.
constexpr int POOL_SLACK = 16;

struct RuleTable {
  int count = 0;
  std::array<Rule, MAX_RULES> rules{};
  int pool_used = 0;
  std::array<unsigned char, MAX_RULES * 4 * MAX_PATTERN + POOL_SLACK> pool{};
};

// Appends pattern as the next rule (the caller has checked that there is room),
// its bytes copied into the pool.
void add_pattern(RuleTable& table, const Pattern& pattern);

// The rules of this run, in the order given.
extern RuleTable rule_table;

// The selection that applies to rule: its own options where it has them, the run's elsewhere.
Selection effective_selection(const Rule& rule, const Selection& run_default);
// The number of matches rule must have: its own expect=, else the run's (-1: none).
std::int64_t effective_expect(const Rule& rule, std::int64_t run_default);
