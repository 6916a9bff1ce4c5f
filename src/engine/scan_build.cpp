// The scanner's builders (scan_build.h): run once a pass, so plain functions,
// not the inline ones of the search.
#include "engine/scan_build.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "engine/byte_frequency.h"

namespace REBYTE_SCAN_NS {
namespace {

#if defined(REBYTE_VECTOR_SCAN)
Scanner::Head make_head(const Rule& rule) {
  std::array<unsigned char, WIDE_SEARCH> masks{};
  std::array<unsigned char, WIDE_SEARCH> values{};
  for (int j = 0; j < rule.length && j < WIDE_SEARCH; ++j) {
    masks[j] = rule.mask[j];
    values[j] = rule.value[j];
  }
  return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(masks.data())),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(values.data()))};
}
#endif

// Clears only the parts of the tables sized by MAX_RULES that the rules use, so
// that a run of a few rules does not touch the 256 KiB they take for 4096.
void reset_scanner(const RuleTable& rules, Scanner& scanner) {
  scanner.tested_bytes = 0;
  scanner.byte_tests = {};
  scanner.pairs.fill(0);
  scanner.first_bytes.fill(false);
  const int words = (rules.count + 63) / 64;
  for (auto& bits : scanner.rules_by_first) std::fill_n(bits.begin(), words, 0);
  scanner.other_rules = false;
  const int entries = std::clamp(static_cast<int>(std::bit_ceil(static_cast<unsigned>(
                                     std::max(rules.count, 1) * TRIGRAM_ENTRIES_PER_RULE))),
                                 FEWEST_TRIGRAM_ENTRIES, TRIGRAM_ENTRIES);
  scanner.trigram_shift = 32 - std::countr_zero(static_cast<unsigned>(entries));
  std::fill_n(scanner.trigram_filter.begin(), entries, 0);
  scanner.quad_filter.fill(0);
  scanner.quad_count = 0;
  scanner.run_keys = false;
  scanner.run_blocked.fill(false);
  scanner.longest = 0;
}

bool is_quad_rule(const RuleTable& rules, const Rule& rule) {
  return rules.count > FEW_RULES_MOST && rule.length >= QUAD && rule.mask[0] == 0xFF &&
         rule.mask[1] == 0xFF && rule.mask[2] == 0xFF && rule.mask[3] == 0xFF;
}

// Whether the rule begins with one byte four times, exactly.
bool begins_with_a_run(const Rule& rule) {
  return rule.length >= QUAD && rule.mask[0] == 0xFF && rule.mask[1] == 0xFF &&
         rule.mask[2] == 0xFF && rule.mask[3] == 0xFF &&
         quad_at(rule.value) == rule.value[0] * 0x01010101U;
}

// Whether the rule is in the quad rules' table.
bool in_quad_table(const RuleTable& rules, const Rule& rule) {
  return rules.count > FEW_RULES_MOST ? is_quad_rule(rules, rule) : begins_with_a_run(rule);
}

// The quad rules' table: their keys by bucket, each key's rules in rule order.
// With a few rules, only those that begin with a run (see run_blocked), which
// the scanner does not look for by it (quad_count 0).
void make_quad_table(const RuleTable& rules, Scanner& scanner) {
  const bool quad_rules = rules.count > FEW_RULES_MOST;
  // bucket << 48 | key << 16 | rule: sorted, so keys come by bucket and rules ascend.
  std::array<std::uint64_t, MAX_RULES> keyed{};
  int n = 0;
  for (int k = 0; k < rules.count; ++k) {
    const Rule& rule = rules.rules[static_cast<std::size_t>(k)];
    if (!in_quad_table(rules, rule) || scanner.by_atom[static_cast<std::size_t>(k)]) continue;
    const std::uint32_t key = quad_at(rule.value);
    keyed[static_cast<std::size_t>(n++)] =
        std::uint64_t{quad_bucket(key)} << 48 | std::uint64_t{key} << 16 | static_cast<unsigned>(k);
    if (!quad_rules) continue;
    const std::uint32_t bit = fibonacci_hash<QUAD_FILTER_BITS>(key);
    scanner.quad_filter[bit / 64] |= std::uint64_t{1} << (bit % 64);
    scanner.trigram_filter[trigram_entry(scanner, rule.value)] |= trigram_offset_0_bit(rule.value);
    scanner.trigram_filter[trigram_entry(scanner, rule.value + 1)] |=
        trigram_offset_1_bit(rule.value);
  }
  std::sort(keyed.begin(), keyed.begin() + n);
  int keys = 0;
  std::uint32_t bucket = 0;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t entry = keyed[static_cast<std::size_t>(i)];
    const auto key = static_cast<std::uint32_t>(entry >> 16);
    if (keys == 0 || scanner.quad_keys[static_cast<std::size_t>(keys - 1)] != key) {
      for (; bucket <= (entry >> 48); ++bucket) {
        scanner.quad_buckets[bucket] = static_cast<std::uint16_t>(keys);
      }
      scanner.quad_keys[static_cast<std::size_t>(keys)] = key;
      scanner.quad_starts[static_cast<std::size_t>(keys)] = static_cast<std::uint16_t>(i);
      ++keys;
    }
    scanner.quad_rules[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(entry & 0xFFFF);
  }
  for (; bucket <= QUAD_BUCKETS; ++bucket) {
    scanner.quad_buckets[bucket] = static_cast<std::uint16_t>(keys);
  }
  scanner.quad_starts[static_cast<std::size_t>(keys)] = static_cast<std::uint16_t>(n);
  scanner.quad_count = quad_rules ? keys : 0;
  for (int i = 0; i < n; ++i) {
    const Rule& rule = rules.rules[scanner.quad_rules[static_cast<std::size_t>(i)]];
    const unsigned char b = rule.value[0];
    int run = 0;
    bool exact = true;
    if (quad_at(rule.value) == b * 0x01010101U) {
      scanner.run_keys = true;
      while (run < rule.length && (b & rule.mask[run]) == rule.value[run]) {
        exact = exact && rule.mask[run] == 0xFF;
        ++run;
      }
    }
    scanner.quad_runs[static_cast<std::size_t>(i)] =
        static_cast<std::uint16_t>(run + (exact ? 0 : RUN_INEXACT));
    scanner.quad_lengths[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(rule.length);
  }
  // A run key's rules, where each is exactly there (see find_run_begins), by their
  // run and then in rule order: at a place in a run of their byte only the rules
  // of one run can match, so those are tried alone, and among them the first in
  // rule order still wins.
  for (int key = 0; key < keys; ++key) {
    const int first = scanner.quad_starts[static_cast<std::size_t>(key)];
    const int end = scanner.quad_starts[static_cast<std::size_t>(key) + 1];
    int least_run = MAX_PATTERN;
    for (int i = first; i < end; ++i) {
      const int runs = scanner.quad_runs[static_cast<std::size_t>(i)];
      least_run = (runs & RUN_INEXACT) != 0 ? 0 : std::min(least_run, runs);
    }
    scanner.quad_least_runs[static_cast<std::size_t>(first)] =
        static_cast<std::uint16_t>(least_run);
    bool exactly_there = true;
    for (int i = first; i < end; ++i) {
      const int runs = scanner.quad_runs[static_cast<std::size_t>(i)];
      exactly_there = exactly_there && runs != 0 && (runs & RUN_INEXACT) == 0 &&
                      runs < scanner.quad_lengths[static_cast<std::size_t>(i)];
    }
    if (!exactly_there || end - first < 2) continue;
    for (int i = first; i < end; ++i) {
      const auto at = static_cast<std::size_t>(i);
      keyed[at] = std::uint64_t{scanner.quad_runs[at]} << 32 |
                  std::uint64_t{scanner.quad_rules[at]} << 16 | scanner.quad_lengths[at];
    }
    std::sort(keyed.begin() + first, keyed.begin() + end);
    for (int i = first; i < end; ++i) {
      const auto at = static_cast<std::size_t>(i);
      scanner.quad_runs[at] = static_cast<std::uint16_t>(keyed[at] >> 32);
      scanner.quad_rules[at] = static_cast<std::uint16_t>(keyed[at] >> 16);
      scanner.quad_lengths[at] = static_cast<std::uint16_t>(keyed[at]);
    }
  }
}

// The pattern's rarest position and the rarest of another byte value where there
// is one (equal bytes come together: in 01 02 01 02 ... two 02s agree at every
// other position), the farther between equally rare ones.
void choose_offset_pair(const Rule& rule, Scanner& scanner) {
  const auto rank = [&](int j) { return position_rank(rule.mask[j], rule.value[j]); };
  int rarest = 0;
  for (int j = 1; j < rule.length; ++j) {
    if (rank(j) < rank(rarest)) rarest = j;
  }
  const auto key = [&](int j) {
    const bool same = rule.value[j] == rule.value[rarest] && rule.mask[j] == rule.mask[rarest];
    const int distance = j > rarest ? j - rarest : rarest - j;
    return ((same ? 512 : 0) + rank(j)) * (MAX_PATTERN + 1) + (MAX_PATTERN - distance);
  };
  int second = -1;
  for (int j = 0; j < rule.length; ++j) {
    if (j != rarest && (second < 0 || key(j) < key(second))) second = j;
  }
  if (second < 0) second = rarest;
  const int low = std::min(rarest, second);
  const int high = std::max(rarest, second);
  scanner.offset_pair = {low, high};
  scanner.pair_tests = {make_byte_test(rule.mask[low], rule.value[low]),
                        make_byte_test(rule.mask[high], rule.value[high])};
  scanner.rare_anchor = rule.mask[rarest] == 0xFF ? (rarest == low ? 0 : 1) : -1;
}

// Teddy's tables for a few rules, or beside the quad rules for the few others,
// bucket k % NIBBLE_BUCKETS for the k-th of them; a masked byte puts its bucket
// under every nibble of a byte it accepts. A rule shorter than the bytes tested has
// a bucket of its own, the last, which every byte past its end sets: in a bucket
// with the others it would let through every position where their first bytes
// agree, and the whole set tested by fewer bytes let through 12 times the starts
// (60 rules and a 2-byte one, random data).
void make_nibble_tables(const RuleTable& rules, Scanner& scanner) {
#if defined(REBYTE_SCAN_AVX2) || defined(REBYTE_SCAN_AVX512)
  std::array<std::uint16_t, NIBBLE_MOST_RULES> chosen{};
  int count = 0;
  int shortest = MAX_PATTERN;
  int longest = 0;
  for (int k = 0; k < rules.count; ++k) {
    const Rule& rule = rules.rules[static_cast<std::size_t>(k)];
    if (is_quad_rule(rules, rule) || scanner.by_atom[static_cast<std::size_t>(k)]) continue;
    if (count == NIBBLE_MOST_RULES) return;
    chosen[static_cast<std::size_t>(count++)] = static_cast<std::uint16_t>(k);
    shortest = std::min(shortest, rule.length);
    longest = std::max(longest, rule.length);
  }
  if (count == 0) return;
  const int bytes = std::min(longest, NIBBLE_BYTES);
  const int shared_buckets = shortest < bytes ? NIBBLE_BUCKETS - 1 : NIBBLE_BUCKETS;
  std::array<std::array<unsigned char, 16>, NIBBLE_BYTES> low{};
  std::array<std::array<unsigned char, 16>, NIBBLE_BYTES> high{};
  for (int n = 0; n < count; ++n) {
    const Rule& rule = rules.rules[chosen[static_cast<std::size_t>(n)]];
    const auto bucket = static_cast<unsigned char>(
        1U << (rule.length < bytes ? NIBBLE_BUCKETS - 1 : n % shared_buckets));
    for (int j = 0; j < bytes; ++j) {
      for (int b = 0; b < 256; ++b) {
        if (j < rule.length && (b & rule.mask[j]) != rule.value[j]) continue;
        low[static_cast<std::size_t>(j)][static_cast<std::size_t>(b & 15)] |= bucket;
        high[static_cast<std::size_t>(j)][static_cast<std::size_t>(b >> 4)] |= bucket;
      }
    }
  }
  for (std::size_t j = 0; j < static_cast<std::size_t>(bytes); ++j) {
    // Lane by lane from memory: the register broadcast leaves GCC 12 warning.
    static_assert(sizeof(Lanes) % 16 == 0);
    for (std::size_t at = 0; at < sizeof(Lanes); at += 16) {
      std::memcpy(reinterpret_cast<unsigned char*>(&scanner.nibble_low[j]) + at, low[j].data(), 16);
      std::memcpy(reinterpret_cast<unsigned char*>(&scanner.nibble_high[j]) + at, high[j].data(),
                  16);
    }
  }
  scanner.nibble_bytes = bytes;
#else
  (void)rules;
  (void)scanner;
#endif
}

// A rule's atom: its rarest exact stretch of 3 bytes by byte_frequency.h's rank, else of
// 2, the later of equally rare ones (a signature's first bytes are its common ones); false
// where it has none, or where its first bytes are exact (the first 3, or all of a shorter
// rule) and it is not run_headed: it is found by them as before.
bool choose_atom(const Rule& rule, bool run_headed, int& offset, int& length) {
  const int head = std::min(rule.length, NIBBLE_BYTES);
  bool masked_head = run_headed;
  for (int j = 0; j < head; ++j) masked_head = masked_head || rule.mask[j] != 0xFF;
  if (!masked_head) return false;
  for (length = 3; length >= 2; --length) {
    int best = -1;
    int best_rank = 0;
    for (int j = 0; j + length <= rule.length; ++j) {
      // The pair table finds an atom by its first 2 bytes: never the run's byte twice.
      if (run_headed && rule.value[j] == rule.value[0] && rule.value[j + 1] == rule.value[0]) {
        continue;
      }
      int rank = 0;
      bool exact = true;
      for (int i = j; i < j + length && exact; ++i) {
        exact = rule.mask[i] == 0xFF;
        rank += BYTE_RANK[rule.value[i]];
      }
      if (exact && (best < 0 || rank <= best_rank)) {
        best = j;
        best_rank = rank;
      }
    }
    if (best >= 0) {
      offset = best;
      return true;
    }
  }
  return false;
}

// A rule that begins with one byte b four times exactly (begins_with_a_run) and then at
// least LONG_RUN times in all is found by an atom past its run, where it has an exact
// stretch of 2 bytes that is not b twice (choose_atom then takes the rarest such): a run
// of b then does not make each of its positions a start of the rule's. A patch's rule of
// 413 zeros and its site made every run of 4 or more zeros a start (ext4 1 GiB has one
// every 32 bytes), each of which took the quad filter, the run's measure and its begins:
// 0.3 s of 0.66. A shorter run is left to the quad table: its atom would cost its vector
// compares over every block (code-like 256 MiB, 7 such rules: a fifth more time).
constexpr int LONG_RUN = 16;
bool has_atom_past_its_run(const Rule& rule) {
  const unsigned char b = rule.value[0];
  int run = 0;
  while (run < rule.length && rule.mask[run] == 0xFF && rule.value[run] == b) ++run;
  if (run < LONG_RUN) return false;
  for (int j = run - 1; j + 2 <= rule.length; ++j) {
    if (rule.mask[j] == 0xFF && rule.mask[j + 1] == 0xFF) return true;
  }
  return false;
}

// For each byte b, whether the rules of the quad table that begin with b four times are
// found by their atoms instead: where every one of them has one past its run, so that the
// key b b b b leaves the table (one left in it would make the runs starts again, and the
// others' atom starts inside a run would have to be tried one by one, run_blocked).
std::array<bool, 256> runs_by_atoms(const RuleTable& rules) {
  std::array<bool, 256> by_atoms{};
  std::array<bool, 256> kept{};
  for (int k = 0; k < rules.count; ++k) {
    const Rule& rule = rules.rules[static_cast<std::size_t>(k)];
    if (!in_quad_table(rules, rule) || !begins_with_a_run(rule)) continue;
    const auto b = static_cast<std::size_t>(rule.value[0]);
    if (has_atom_past_its_run(rule)) {
      by_atoms[b] = true;
    } else {
      kept[b] = true;
    }
  }
  for (std::size_t b = 0; b < 256; ++b) by_atoms[b] = by_atoms[b] && !kept[b];
  return by_atoms;
}

// The atoms' tables (see Scanner): for a rule set searched leftmost-first, each rule that
// choose_atom gives one.
void make_atom_table(const RuleTable& rules, bool atoms, Scanner& scanner) {
  std::fill_n(scanner.by_atom.begin(), rules.count, false);
  scanner.atom_count = 0;
  scanner.atom_pair_count = 0;
  scanner.atom_offset_count = 0;
  // Cleared only after a pass that used it: most passes have no atoms, and a run over many
  // small files makes a scanner for each.
  if (scanner.atom_pairs_set) scanner.atom_pairs.fill(0);
  scanner.atom_pairs_set = false;
  if (!atoms) return;
  struct Keyed {
    std::uint32_t bucket;
    std::uint32_t key;
    std::uint16_t offset;
    std::uint16_t rule;
  };
  static std::array<Keyed, MAX_RULES> keyed;
  int n = 0;
  std::array<bool, MAX_PATTERN> offset_used{};
  scanner.atom_least = MAX_PATTERN;
  scanner.atom_most = 0;
  scanner.atom_longest = 0;
  const std::array<bool, 256> run_atoms = runs_by_atoms(rules);
  int pairs = 0;  // distinct pairs the atoms begin with
  for (int k = 0; k < rules.count; ++k) {
    const Rule& rule = rules.rules[static_cast<std::size_t>(k)];
    int offset = 0;
    int length = 0;
    const bool run_headed = in_quad_table(rules, rule) && begins_with_a_run(rule) &&
                            run_atoms[static_cast<std::size_t>(rule.value[0])];
    if (!choose_atom(rule, run_headed, offset, length)) continue;
    scanner.by_atom[static_cast<std::size_t>(k)] = true;
    const std::uint32_t key = atom_key(rule.value + offset, length);
    keyed[static_cast<std::size_t>(n++)] = {fibonacci_hash<ATOM_BUCKETS>(key), key,
                                            static_cast<std::uint16_t>(offset),
                                            static_cast<std::uint16_t>(k)};
    const unsigned pair = rule.value[offset] + 256U * rule.value[offset + 1];
    if (scanner.atom_pairs[pair] == 0) {
      if (pairs < FEW_ATOM_PAIRS) {
        scanner.atom_pair_tests[static_cast<std::size_t>(pairs)] = {
            make_byte_test(0xFF, rule.value[offset]), make_byte_test(0xFF, rule.value[offset + 1])};
      }
      ++pairs;
    }
    scanner.atom_pairs[pair] |= length == 2 ? 1 : 2;
    scanner.atom_pairs_set = true;
    offset_used[static_cast<std::size_t>(offset)] = true;
    scanner.atom_least = std::min(scanner.atom_least, offset);
    scanner.atom_most = std::max(scanner.atom_most, offset);
    scanner.atom_longest = std::max(scanner.atom_longest, rule.length);
  }
  scanner.atom_count = n;
  scanner.atom_pair_count = pairs <= FEW_ATOM_PAIRS ? pairs : 0;
  if (n == 0) return;
  std::sort(keyed.begin(), keyed.begin() + n, [](const Keyed& a, const Keyed& b) {
    if (a.bucket != b.bucket) return a.bucket < b.bucket;
    if (a.key != b.key) return a.key < b.key;
    if (a.offset != b.offset) return a.offset < b.offset;
    return a.rule < b.rule;
  });
  int keys = 0;
  std::uint32_t bucket = 0;
  for (int i = 0; i < n; ++i) {
    const Keyed& entry = keyed[static_cast<std::size_t>(i)];
    if (keys == 0 || scanner.atom_keys[static_cast<std::size_t>(keys - 1)] != entry.key) {
      for (; bucket <= entry.bucket; ++bucket) {
        scanner.atom_buckets[bucket] = static_cast<std::uint16_t>(keys);
      }
      scanner.atom_keys[static_cast<std::size_t>(keys)] = entry.key;
      scanner.atom_starts[static_cast<std::size_t>(keys)] = static_cast<std::uint16_t>(i);
      ++keys;
    }
    const Rule& rule = rules.rules[entry.rule];
    scanner.atom_entries[static_cast<std::size_t>(i)] = {
        entry.offset, entry.rule, static_cast<std::uint16_t>(rule.mask[0] + 256U * rule.mask[1]),
        static_cast<std::uint16_t>(rule.value[0] + 256U * rule.value[1])};
  }
  for (; bucket <= ATOM_BUCKETS; ++bucket) {
    scanner.atom_buckets[bucket] = static_cast<std::uint16_t>(keys);
  }
  scanner.atom_starts[static_cast<std::size_t>(keys)] = static_cast<std::uint16_t>(n);
  for (int offset = scanner.atom_least; offset <= scanner.atom_most; ++offset) {
    if (offset_used[static_cast<std::size_t>(offset)]) {
      scanner.atom_offsets[static_cast<std::size_t>(scanner.atom_offset_count++)] =
          static_cast<std::uint16_t>(offset);
    }
  }
}

}  // namespace

void make_scanner(const RuleTable& rules, bool atoms, Scanner& scanner) {
  reset_scanner(rules, scanner);
  const Rule& rule = rules.rules[0];
  scanner.length = rule.length;
  scanner.first = make_byte_test(rule.mask[0], rule.value[0]);
  scanner.last = make_byte_test(rule.mask[rule.length - 1], rule.value[rule.length - 1]);
  scanner.exact_first = rule.mask[0] == 0xFF;
  choose_offset_pair(rule, scanner);
  scanner.tail = ~low_bits(SCAN_WIDTH + 1 - rule.length);
#if defined(REBYTE_VECTOR_SCAN) && !defined(REBYTE_SCAN_AVX512)
  std::array<unsigned char, SCAN_WIDTH> tail_bytes{};
  for (int k = 0; k < SCAN_WIDTH; ++k) tail_bytes[k] = (scanner.tail >> k & 1) != 0 ? 0xFF : 0;
  std::memcpy(scanner.tail_lanes, tail_bytes.data(), SCAN_WIDTH);
#endif
  if (rule.length <= SHIFT_AND_LEN) {
    scanner.tested_bytes = rule.length;
    for (int j = 0; j < rule.length; ++j) {
      scanner.byte_tests[static_cast<std::size_t>(j)] = make_byte_test(rule.mask[j], rule.value[j]);
    }
  }
#if defined(REBYTE_VECTOR_SCAN)
  for (int k = 0; k < rules.count; ++k) {
    scanner.heads[static_cast<std::size_t>(k)] =
        make_head(rules.rules[static_cast<std::size_t>(k)]);
  }
#endif
  scanner.nibble_bytes = 0;
  scanner.atom_count = 0;
  if (rules.count == 1) return;
  make_atom_table(rules, atoms, scanner);
  make_nibble_tables(rules, scanner);
  make_quad_table(rules, scanner);
  for (int k = 0; k < rules.count; ++k) {
    const Rule& each = rules.rules[static_cast<std::size_t>(k)];
    scanner.longest = std::max(scanner.longest, each.length);
    if (is_quad_rule(rules, each) || scanner.by_atom[static_cast<std::size_t>(k)]) continue;
    scanner.other_rules = true;
    std::array<unsigned char, 256> seconds{};  // the bytes that can follow the first
    int second_count = 0;
    for (int b1 = 0; b1 < 256; ++b1) {
      if (each.length == 1 || (b1 & each.mask[1]) == each.value[1]) {
        seconds[static_cast<std::size_t>(second_count++)] = static_cast<unsigned char>(b1);
      }
    }
    for (int b0 = 0; b0 < 256; ++b0) {
      if ((b0 & each.mask[0]) != each.value[0]) continue;
      scanner.first_bytes[static_cast<std::size_t>(b0)] = true;
      scanner.rules_by_first[static_cast<std::size_t>(b0)][static_cast<std::size_t>(k / 64)] |=
          std::uint64_t{1} << (k % 64);
      for (int n = 0; n < second_count; ++n) {
        scanner.pairs[static_cast<std::size_t>(b0 + 256 * seconds[static_cast<std::size_t>(n)])] =
            1;
      }
    }
  }
  if (!scanner.run_keys) return;
  for (int k = 0; k < rules.count; ++k) {
    const Rule& each = rules.rules[static_cast<std::size_t>(k)];
    if (in_quad_table(rules, each) && !scanner.by_atom[static_cast<std::size_t>(k)]) continue;
    const int head = std::min(each.length, QUAD);
    for (int b = 0; b < 256; ++b) {
      int j = 0;
      while (j < head && (b & each.mask[j]) == each.value[j]) ++j;
      if (j == head) scanner.run_blocked[static_cast<std::size_t>(b)] = true;
    }
  }
}

}  // namespace REBYTE_SCAN_NS
