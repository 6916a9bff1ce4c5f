// A compiled rule: the bytes the pass looks for, under a mask, and what it
// writes in place of a match. The classic -s/-S/-r/-R options compile to one
// rule; --rule and --rules compile to as many as are given.
#pragma once

#include <array>
#include <cstdint>

// Limits of one run, fixed at build time. The rule table is static storage;
// only the pages a run fills are ever touched, so a run with a few short rules
// stays small (about 2 MiB peak) however large the limits are.
// A firmware update can change thousands of sites, and a patch --diff writes must
// be one --rules can apply.
constexpr int MAX_RULES = 4096;
constexpr int MAX_PATTERN = 4096;  // bytes in a search pattern or a replacement
// The bytes of all rules together: search bytes, their masks, replacements and
// replace masks. 4096 rules of 1 KiB searches; 4096 rules of the longest would
// need 64 MiB of address space for little use.
constexpr int POOL_LEN = 16 * 1024 * 1024;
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
  std::int64_t align = 1;  // a match begins only at an input offset that is a multiple of this
};

// A number a rule may set for itself; it reads as -1 when the rule sets none. Kept
// plus one (wrapping, so NO_LIMIT fits), so that an unset rule is all zero bytes and
// a table of MAX_RULES rules stays in zero-filled storage rather than in the binary.
class RuleCount {
 public:
  constexpr RuleCount() = default;
  constexpr RuleCount(std::int64_t value)  // NOLINT: reads and writes as a plain number
      : stored_(static_cast<std::uint64_t>(value) + 1) {}
  constexpr operator std::int64_t() const {  // NOLINT: likewise
    return static_cast<std::int64_t>(stored_ - 1);
  }

 private:
  std::uint64_t stored_ = 0;
};

// What a rule sets for itself, in place of the run's --skip, --max, --range,
// --align and --expect; -1 where it sets nothing and the run's value applies.
struct RuleOptions {
  RuleCount skip;
  RuleCount max;
  RuleCount range_start;  // with range_end: both set, or neither
  RuleCount range_end;
  RuleCount expect;
  RuleCount align;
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
  std::array<unsigned char, POOL_LEN + POOL_SLACK> pool{};
};

// Null when pattern fits in the table as its next rule; otherwise why not, as a
// message fragment ("more than 4096 rules").
const char* no_room_for(const RuleTable& table, const Pattern& pattern);

// Appends pattern as the next rule (the caller has checked no_room_for),
// its bytes copied into the pool.
void add_pattern(RuleTable& table, const Pattern& pattern);

// What messages call rule: its name=, else its text or FILE:LINE.
inline const char* rule_shown_name(const Rule& rule) {
  return rule.options.label[0] != '\0' ? rule.options.label.data() : rule.name.data();
}

// The selection that applies to rule: its own options where it has them, the run's elsewhere.
Selection effective_selection(const Rule& rule, const Selection& run_default);
// The number of matches rule must have: its own expect=, else the run's (-1: none).
std::int64_t effective_expect(const Rule& rule, std::int64_t run_default);
