// The scanner's search: where in a stretch of bytes a match can start. Stateless:
// built once from the rules (scan_build.h) and then only reads the bytes it is given.
//
// One rule: the packed-pair prefilter: for 64 positions at once it tests two
// pattern positions, the rarest by byte_frequency.h's rank (anchor_offsets), at
// their distance from each position, each under its mask, with the widest
// compares the build has (AVX-512BW: one 64-byte compare giving the 64 bits
// directly; AVX2: two of 32; SSE2: four of 16) and a portable loop elsewhere.
// Only positions where both agree can hold a whole match. The classic rule's
// attempts begin at every position whose first byte agrees (start_bits), and its
// candidates are those whose last byte agrees too (end_bits). Past a stretch
// without candidates, when the rarer anchor is exact, the C library's memchr
// (vectorised) finds the next one.
//
// Several rules: a rule of at least 4 bytes whose first 4 are exact (a "quad
// rule": every rule of the benchmark's sets and of a patch that --diff writes)
// is found by a hashed filter of 3-byte strings, Rabin-Karp's idea with a bit
// table in place of a comparison: for each hash of a trigram, bits "some quad
// rule has this trigram at its offset 0" and "... at its offset 1", 8 of each, one
// for each value of 3 bits of the rule's byte beside the trigram (trigram_side). Every
// other position is tested (the trigram at q, for the starts q and q - 1), with
// a multiply, a shift and a load from a table that stays in cache; the starts
// whose bit is set look their 4 bytes up among the quad rules' (quad_keys).
// Any other rule is found by a table of the 65536 possible byte pairs, a byte
// each, set for every pair that can begin one of them (a rule of one byte sets
// every pair that begins with a byte it accepts), looked for apart from the quad
// rules, the nearer start of the two kinds tried first (a start of one kind is not
// tried against the other's filters). The pair table alone was the old way for
// all rules: on a patch's 1000 rules over a code-like image it let 3.6% of
// positions through (the pairs that recur, 00 00 first), and looking through 16
// words of rules at each cost about 170 ns, 122 MB/s in all.
//
// The tables (struct Scanner) and the tests made on them during a pass, all inline:
// they are the pass's inner loops.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "engine/pattern.h"
#include "engine/scan_limits.h"
#include "engine/scan_vector.h"

// The trigram filter's entries, 16 bits each (trigram_bits), so that a test is one load: about
// 128 a rule, so that each kind of bit is set for under 1% of them (4096 rules:
// 3%), and the quad filter stops most of those starts before they are looked
// up; at least 4096 entries, so that a few rules' table stays in the L1 cache (on 16
// text rules 128 KiB took a fifth more cycles than 4 KiB).
constexpr int TRIGRAM_ENTRIES = 1 << 17;
constexpr int TRIGRAM_ENTRIES_PER_RULE = 512;
constexpr int FEWEST_TRIGRAM_ENTRIES = 1 << 12;
// The quad rules' keys are looked up by a hash of this many buckets: 4096 rules
// are about one a bucket, so a lookup is a load or two, where a binary search
// of 1000 keys took 10 mispredicted branches.
constexpr int QUAD_BUCKETS = 1 << 12;
// The quad filter's bits: a start that the trigram filter lets through is
// tested by its 4 bytes before they are looked up (8 KiB; 1000 rules set 1.5%):
// a load and a shift, where the lookup's loop took a fifth of the time on text.
constexpr int QUAD_FILTER_BITS = 1 << 16;
// Atoms: the buckets of the atoms' keys (4096 rules are about one a bucket, as for the
// quad keys), and the stretch of candidate starts kept at once: the atoms of ATOM_CHUNK
// positions are looked at together, and a start is kept from the first atom that names it
// until the atoms up to the farthest offset past it have been seen (at most MAX_PATTERN).
constexpr int ATOM_BUCKETS = 1 << 12;
constexpr int ATOM_CHUNK = MAX_PATTERN;
constexpr int ATOM_RING = ATOM_CHUNK + MAX_PATTERN;  // 8192 bits: 1 KiB
// Up to this many pairs that atoms begin with, they are looked for by vector compares, 2
// a pair for 64 positions, where the pair table took a load a position (ext4 1 GiB with
// its patch, 2 rules found by atoms: 30% of the pass in the table's loop).
constexpr int FEW_ATOM_PAIRS = 8;
constexpr int QUAD = 4;                        // the bytes a quad rule is hashed and looked up by
constexpr std::uint16_t RUN_INEXACT = 0x8000;  // above any rule length

namespace REBYTE_SCAN_NS {

// Up to this many rules none is a quad rule (see few_rules_most). Teddy's 8
// buckets still let few positions through with a few rules each: NIBBLE_MOST_RULES.
#if defined(REBYTE_SCAN_AVX2) || defined(REBYTE_SCAN_AVX512)
constexpr int FEW_RULES_MOST = few_rules_most(true);
#else
constexpr int FEW_RULES_MOST = few_rules_most(false);
#endif

struct Scanner {
  // One rule.
  int length = 0;
  ByteTest first{};
  ByteTest last{};
  bool exact_first = false;  // the first byte's mask is FF: memchr can find it
  // The two positions candidate_bits tests, offset_pair[0] < offset_pair[1] (both 0
  // for a one-byte pattern), and their tests; rare_anchor: the one of the two that
  // memchr looks for (the rarer), -1 when neither is exact (set by make_scanner: a
  // default other than zero would put the whole Scanner, 650 KiB, in .data).
  std::array<int, 2> offset_pair{};
  std::array<ByteTest, 2> pair_tests{};
  int rare_anchor = 0;
  // Patterns of up to SHIFT_AND_LEN bytes: a test for each byte, so that whole
  // matches at 64 positions are known from one test of each (see match_bits_past_first).
  int tested_bytes = 0;
  std::array<ByteTest, 8> byte_tests{};
  // Several rules.
  std::array<unsigned char, 65536> pairs{};  // [b0 + 256 * b1]: 1 when a rule can begin b0 b1
  std::array<bool, 256> first_bytes{};       // a rule can begin with this byte
  // For each first byte, the rules other than quad rules that accept it, a bit
  // each in rule order.
  std::array<std::array<std::uint64_t, MAX_RULES / 64>, 256> rules_by_first{};
  bool other_rules = false;  // some rule is not a quad rule
  // Quad rules: the filter (32 entries a word); their distinct first 4 bytes
  // ordered by bucket, quad_keys[quad_buckets[b]] the first of bucket b; and for
  // each key the quad rules that begin with it, in rule order, from
  // quad_rules[quad_starts[i]] to quad_rules[quad_starts[i + 1]].
  std::array<std::uint16_t, TRIGRAM_ENTRIES + 1> trigram_filter{};  // + 1: a gather reads 2
  int trigram_shift = 0;  // 32 less the bits of the entries in use
  std::array<std::uint64_t, QUAD_FILTER_BITS / 64> quad_filter{};
  int quad_count = 0;
  std::array<std::uint32_t, MAX_RULES> quad_keys{};
  std::array<std::uint16_t, QUAD_BUCKETS + 1> quad_buckets{};
  std::array<std::uint16_t, MAX_RULES + 1> quad_starts{};
  std::array<std::uint16_t, MAX_RULES> quad_rules{};
  // For each quad rule of quad_rules whose key is one byte b four times (00 00
  // 00 00 in padding, FF FF FF FF in erased flash): how many of its first bytes
  // accept b, RUN_INEXACT added where one of them is not b exactly. 0 elsewhere.
  std::array<std::uint16_t, MAX_RULES> quad_runs{};
  std::array<std::uint16_t, MAX_RULES> quad_lengths{};  // each quad rule's length
  // By the first of a key's quad rules: the least quad_runs among them where the key is one
  // byte four times and each of them begins with its byte exactly that many times, else 0.
  std::array<std::uint16_t, MAX_RULES> quad_least_runs{};
  bool run_keys = false;  // some quad rule begins with one byte four times
  // With at most FEW_RULES_MOST rules there are no quad rules, and the
  // table holds only the rules that begin with one byte four times, for the runs.
  // run_blocked[b]: some rule outside the table may begin where 4 bytes b follow.
  std::array<bool, 256> run_blocked{};
  int longest = 0;  // the longest rule: positions this far from the end cannot be undecided
  // Rules found by an atom: a rule masked in its first bytes (one of its first 3, or of
  // all of a shorter one) that has 2 exact bytes in a row somewhere is looked for by its
  // rarest exact stretch of 3 bytes, else of 2, at its offset in the rule, not by its first
  // bytes: such a rule is in neither the quad table nor the pair and nibble tables.
  // by_atom[k]: rule k is; atom_pairs[b0 + 256 * b1]: bit 0, a 2-byte atom is b0 b1; bit 1,
  // a 3-byte one begins so. The distinct keys (atom_key) ordered by bucket,
  // atom_keys[atom_buckets[b]] the first of bucket b, and each key's atoms from
  // atom_entries[atom_starts[i]] to atom_entries[atom_starts[i + 1]], by offset and then in
  // rule order. atom_offsets: the distinct offsets, ascending, from atom_least to
  // atom_most; atom_longest: the longest rule found by an atom.
  struct AtomEntry {
    std::uint16_t offset;
    std::uint16_t rule;
    // The rule's first 2 bytes, as b0 + 256 * b1, and their mask: a start an atom names is
    // kept only where they agree (where they are exact, 1 in 65536 random starts).
    std::uint16_t head_mask;
    std::uint16_t head_value;
  };
  int atom_count = 0;
  std::array<bool, MAX_RULES> by_atom{};
  std::array<unsigned char, 65536> atom_pairs{};
  bool atom_pairs_set = false;
  // Where the atoms begin with at most FEW_ATOM_PAIRS distinct pairs, those pairs' tests
  // (atom_pair_count of them, 0 where more): 64 positions are then looked at a test.
  int atom_pair_count = 0;
  std::array<std::array<ByteTest, 2>, FEW_ATOM_PAIRS> atom_pair_tests{};
  std::array<std::uint32_t, MAX_RULES> atom_keys{};
  std::array<std::uint16_t, ATOM_BUCKETS + 1> atom_buckets{};
  std::array<std::uint16_t, MAX_RULES + 1> atom_starts{};
  std::array<AtomEntry, MAX_RULES> atom_entries{};
  int atom_offset_count = 0;
  std::array<std::uint16_t, MAX_RULES> atom_offsets{};
  int atom_least = 0;
  int atom_most = 0;
  int atom_longest = 0;
  // One rule, the classic rule: the last length - 1 positions of a block, whose
  // attempts may run into the next one (bit k set for each; see quiet_block).
  std::uint64_t tail = 0;
#if defined(REBYTE_VECTOR_SCAN) && !defined(REBYTE_SCAN_AVX512)
  Lanes tail_lanes[SCAN_WIDTH / sizeof(Lanes)]{};  // the same, FF in a lane each
#endif
  // Every rule.
#if defined(REBYTE_VECTOR_SCAN)
  struct Head {
    __m128i masks;   // a rule's first 16 mask bytes, zero past its end
    __m128i values;  // its first 16 bytes under the mask
  };
  std::array<Head, MAX_RULES> heads{};
#endif
  // Teddy's tables (nibble_bytes of them, 0 when not used): [j] gives, for each
  // low (or high) nibble, the buckets whose rules may have it in their byte j, the
  // 16 entries in every 16 lanes.
  int nibble_bytes = 0;
#if defined(REBYTE_SCAN_AVX2) || defined(REBYTE_SCAN_AVX512)
  Lanes nibble_low[NIBBLE_BYTES]{};
  Lanes nibble_high[NIBBLE_BYTES]{};
#endif
};

// The 4 bytes at `at` as one number, the same however the machine orders bytes
// as long as the rules' and the input's are read the same way.
inline std::uint32_t quad_at(const unsigned char* at) {
  std::uint32_t quad = 0;
  std::memcpy(&quad, at, QUAD);
  return quad;
}

// Fibonacci hashing: the multiply mixes every byte into the top bits, which the
// shift keeps.
template <int buckets>
inline std::uint32_t fibonacci_hash(std::uint32_t key) {
  constexpr int shift = 32 - std::countr_zero(static_cast<unsigned>(buckets));
  return (key * 0x9E3779B1U) >> shift;
}

inline std::uint32_t quad_bucket(std::uint32_t quad) {
  return fibonacci_hash<QUAD_BUCKETS>(quad);
}

// The trigram filter's entry for the 3 bytes at `at`: a hash of the 4 bytes
// loaded there by a multiplier whose low byte is zero, so that the product
// (mod 2^32) does not depend on at[3] on a little-endian machine. Reads at[0..3].
inline unsigned trigram_entry_loaded(const Scanner& scanner, const unsigned char* at) {
  std::uint32_t bytes = quad_at(at);
  if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap32(bytes);
  return (bytes * 0x9E377900U) >> scanner.trigram_shift;
}

// The same where at[3] may not be read. Reads at[0..2].
inline unsigned trigram_entry(const Scanner& scanner, const unsigned char* at) {
  const std::array<unsigned char, 4> bytes{at[0], at[1], at[2], 0};
  return trigram_entry_loaded(scanner, bytes.data());
}

// A trigram filter entry is 8 bits for the quad rules that have the trigram at their
// offset 0, one for each value of trigram_side of their byte 3, and 8 for those that have
// it at their offset 1, by their byte 0: a trigram of common bytes (00 00 00 in a patch's
// rule 25 00 00 00, where an image has zeros in every other block) then lets through only
// the starts whose byte beside it agrees that far (ext4 1 GiB with its patch: 15% of
// positions had a trigram of a rule, and the per-start tests took most of the pass).
inline unsigned trigram_side(unsigned char byte) {
  return byte & 7U;
}
inline std::uint16_t trigram_offset_0_bit(const unsigned char* key) {
  return static_cast<std::uint16_t>(1U << trigram_side(key[3]));
}
inline std::uint16_t trigram_offset_1_bit(const unsigned char* key) {
  return static_cast<std::uint16_t>(0x100U << trigram_side(key[0]));
}

// The trigram filter's bits for the 3 bytes at `at`, with the bytes beside them: bit 0, a
// quad rule may begin at `at` (its offset 0 there, its byte 3 at[3]); bit 1, at at - 1.
// Reads at[-1..3].
inline unsigned trigram_bits(const Scanner& scanner, const unsigned char* at) {
  const unsigned entry = scanner.trigram_filter[trigram_entry_loaded(scanner, at)];
  return ((entry >> trigram_side(at[3])) & 1U) | ((entry >> (7 + trigram_side(at[-1]))) & 2U);
}

// Whether the quad filter's bit for the 4 bytes at `at` is set. Reads at[0..3].
inline bool quad_may_begin(const Scanner& scanner, const unsigned char* at) {
  const std::uint32_t bit = fibonacci_hash<QUAD_FILTER_BITS>(quad_at(at));
  return ((scanner.quad_filter[bit / 64] >> (bit % 64)) & 1) != 0;
}

// Bit k: an attempt can start at from[k] (the first pattern byte agrees).
inline std::uint64_t start_bits(const Scanner& scanner, const unsigned char* from) {
  return agreement_bits(scanner.first, from);
}

// Bit k: both pattern positions of the offset pair agree at from[k + offset_pair[0]]
// and from[k + offset_pair[1]], with one test of all 64 positions before the
// positions are worked out, since most stretches have none. Reads from[offset_pair[0]
// .. offset_pair[1] + 63], within what end_bits reads.
inline std::uint64_t candidate_bits(const Scanner& scanner, const unsigned char* from_start) {
  const unsigned char* const from = from_start + scanner.offset_pair[0];
  const ByteTest& first_test = scanner.pair_tests[0];
  const ByteTest& last_test = scanner.pair_tests[1];
#if defined(REBYTE_SCAN_AVX512)
  const __m512i first_bytes = _mm512_loadu_si512(from);
  const __m512i last_bytes = _mm512_loadu_si512(from_start + scanner.offset_pair[1]);
  const __mmask64 first_agrees =
      _mm512_cmpeq_epi8_mask(_mm512_and_si512(first_bytes, first_test.masks), first_test.values);
  return _mm512_mask_cmpeq_epi8_mask(first_agrees, _mm512_and_si512(last_bytes, last_test.masks),
                                     last_test.values);
#elif defined(REBYTE_SCAN_AVX2)
  const unsigned char* const last = from_start + scanner.offset_pair[1];
  const auto both = [&](int k) {
    return lanes_and(agreeing_lanes(first_test, from + k), agreeing_lanes(last_test, last + k));
  };
  const __m256i low = both(0);
  const __m256i high = both(32);
  if (no_lane_set(lanes_or(low, high))) return 0;
  return static_cast<unsigned>(_mm256_movemask_epi8(low)) |
         std::uint64_t{static_cast<unsigned>(_mm256_movemask_epi8(high))} << 32;
#elif defined(REBYTE_SCAN_SSE2)
  const unsigned char* const last = from_start + scanner.offset_pair[1];
  __m128i both[4];
  __m128i any = _mm_setzero_si128();
  for (int chunk = 0; chunk < 4; ++chunk) {
    const __m128i first_bytes =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16 * chunk));
    const __m128i last_bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last + 16 * chunk));
    both[chunk] = _mm_and_si128(
        _mm_cmpeq_epi8(_mm_and_si128(first_bytes, first_test.masks), first_test.values),
        _mm_cmpeq_epi8(_mm_and_si128(last_bytes, last_test.masks), last_test.values));
    any = _mm_or_si128(any, both[chunk]);
  }
  if (_mm_movemask_epi8(any) == 0) return 0;
  std::uint64_t bits = 0;
  for (int chunk = 0; chunk < 4; ++chunk) {
    bits |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(both[chunk])))
            << (16 * chunk);
  }
  return bits;
#else
  return agreement_bits(first_test, from) &
         agreement_bits(last_test, from_start + scanner.offset_pair[1]);
#endif
}

// Bit k: the last pattern byte agrees at from[k + length - 1]. Reads from[length - 1 .. length +
// 62].
inline std::uint64_t end_bits(const Scanner& scanner, const unsigned char* from) {
  return agreement_bits(scanner.last, from + scanner.length - 1);
}

// Bit k: bytes 1 to length - 1 of the pattern (of at most SHIFT_AND_LEN bytes)
// agree from from[k + 1] on: the agreement of byte j at from[k + j], ANDed over j
// (shift-and over whole bytes). The caller ANDs in the first byte's test, which
// it has already made. Reads from[1 .. length + 62].
inline std::uint64_t match_bits_past_first(const Scanner& scanner, const unsigned char* from) {
  std::uint64_t bits = ~std::uint64_t{0};
  for (int j = 1; j < scanner.tested_bytes; ++j) {
    bits &= agreement_bits(scanner.byte_tests[static_cast<std::size_t>(j)], from + j);
  }
  return bits;
}

// Whether nothing happens in the 64 positions from `from` for the classic rule: no
// position where the first and the last pattern byte both agree (so no match
// starts there), and no start among the last length - 1 positions either, whose
// failed attempt could run into the next block and take a start there away.
// Reads as candidate_bits does.
inline bool quiet_block(const Scanner& scanner, const unsigned char* from) {
#if defined(REBYTE_SCAN_AVX512)
  const __m512i first_bytes = _mm512_loadu_si512(from);
  const __m512i last_bytes = _mm512_loadu_si512(from + scanner.length - 1);
  const __mmask64 starts = _mm512_cmpeq_epi8_mask(
      _mm512_and_si512(first_bytes, scanner.first.masks), scanner.first.values);
  const __mmask64 both = _mm512_mask_cmpeq_epi8_mask(
      starts, _mm512_and_si512(last_bytes, scanner.last.masks), scanner.last.values);
  return (both | (starts & scanner.tail)) == 0;
#elif defined(REBYTE_VECTOR_SCAN)
  constexpr int LANES = sizeof(Lanes);
  const unsigned char* const last = from + scanner.length - 1;
  Lanes any{};
  for (int chunk = 0; chunk < SCAN_WIDTH / LANES; ++chunk) {
    const Lanes starts = agreeing_lanes(scanner.first, from + LANES * chunk);
    const Lanes ends = agreeing_lanes(scanner.last, last + LANES * chunk);
    any = lanes_or(any, lanes_and(starts, lanes_or(ends, scanner.tail_lanes[chunk])));
  }
  return no_lane_set(any);
#else
  const std::uint64_t starts = agreement_bits(scanner.first, from);
  return (starts & (agreement_bits(scanner.last, from + scanner.length - 1) | scanner.tail)) == 0;
#endif
}

// From pos, in steps of 64, the first block that is not quiet (see quiet_block),
// or the first pos with pos + 64 > end. With the portable scan pos itself: its
// loop is slower than the C library's memchr, which the callers use next.
// Reads window[pos .. end + length + 62].
inline int skip_quiet_blocks(const Scanner& scanner, const unsigned char* window, int pos,
                             int end) {
#if defined(REBYTE_VECTOR_SCAN)
  while (pos + SCAN_WIDTH <= end && quiet_block(scanner, window + pos)) pos += SCAN_WIDTH;
#else
  (void)scanner;
  (void)window;
  (void)end;
#endif
  return pos;
}

// Past whole 64-position blocks in which the offset pair agrees nowhere, one
// vector test each (candidate_bits' early return), for the one-rule leftmost path.
// end: positions at which the whole pattern fits and may be read. The portable
// build leaves this to the caller's memchr.
inline int skip_blocks_without_candidates(const Scanner& scanner, const unsigned char* window,
                                          int pos, int end) {
#if defined(REBYTE_VECTOR_SCAN)
  while (pos + SCAN_WIDTH <= end && candidate_bits(scanner, window + pos) == 0) pos += SCAN_WIDTH;
#else
  (void)scanner;
  (void)window;
  (void)end;
#endif
  return pos;
}

// The pair table's byte for the 2 bytes at `at`. Reads at[0..1].
inline unsigned char pair_at(const Scanner& scanner, const unsigned char* at) {
  std::uint16_t pair = 0;
  std::memcpy(&pair, at, 2);  // b0 + 256 * b1 on a little-endian machine
  if constexpr (std::endian::native == std::endian::big) pair = (pair >> 8) | (pair << 8);
  return scanner.pairs[pair];
}

// The first position from pos before limit where the pair at it can begin some
// rule; at limit - 1 only the first byte is tested. limit if none. Reads window[pos..limit-1].
inline int next_pair_start(const Scanner& scanner, const unsigned char* window, int pos,
                           int limit) {
  // A byte a pair, so that 8 positions cost 8 loads and an OR before one test.
  const auto pair = [&](int p) { return pair_at(scanner, window + p); };
  for (; pos + 8 < limit; pos += 8) {
    if ((pair(pos) | pair(pos + 1) | pair(pos + 2) | pair(pos + 3) | pair(pos + 4) | pair(pos + 5) |
         pair(pos + 6) | pair(pos + 7)) != 0) {
      break;
    }
  }
  for (; pos + 1 < limit; ++pos) {
    if (pair(pos) != 0) return pos;
  }
  if (pos < limit && scanner.first_bytes[window[pos]]) return pos;
  return limit;
}

// The rules in rule order whose first 4 bytes are those at `at`: from
// quad_rules[first] to quad_rules[end]. Reads at[0..3].
struct QuadGroup {
  int first = 0;
  int end = 0;
};
inline QuadGroup quad_group(const Scanner& scanner, const unsigned char* at) {
  const std::uint32_t key = quad_at(at);
  const std::uint32_t bucket = quad_bucket(key);
  for (int i = scanner.quad_buckets[bucket]; i < scanner.quad_buckets[bucket + 1]; ++i) {
    if (scanner.quad_keys[static_cast<std::size_t>(i)] == key) {
      return {scanner.quad_starts[static_cast<std::size_t>(i)],
              scanner.quad_starts[static_cast<std::size_t>(i) + 1]};
    }
  }
  return {};
}

// Quad rules alone: bit k, the trigram filter lets the start at + k through,
// for k from 0 to QUAD_BLOCK - 1. The trigram is tested at every other position:
// at + 2i + 1, for the starts 2i (its offset 1, byte 0 at + 2i) and 2i + 1 (its offset
// 0, byte 3 at + 2i + 4). Reads at[0..QUAD_BLOCK + 3].
#if defined(REBYTE_SCAN_AVX512)
// 16 tests at once: the 4 bytes at at + 2i + 1 made of the 16-bit words there
// and 2 bytes on, hashed as trigram_entry_loaded does, and the entries gathered
// (4 bytes each, the first two being the entry; see trigram_filter), each tested at the
// bit its side bytes pick (trigram_bits). Two blocks of
// 32 starts a time (and blocks worked out ahead, see QueuedStarts), so that the
// gathers overlap. On the 256 MiB image with its 1000 rules a --count pass took
// 135-145 ms of user time, against 170-180 with 16 loads (a Zen 4 core). (The maskz and mask forms
// with every lane: the plain ones leave GCC 12 warning of an undefined source.)
constexpr int QUAD_BLOCK = 64;
inline std::uint32_t trigram_starts_32(const Scanner& scanner, const unsigned char* at) {
  constexpr __mmask16 every = 0xFFFF;
  const __m512i words = _mm512_maskz_cvtepu16_epi32(
      every, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1)));
  const __m512i next_words = _mm512_maskz_cvtepu16_epi32(
      every, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 3)));
  const __m512i quads = _mm512_or_si512(words, _mm512_maskz_slli_epi32(every, next_words, 16));
  const __m512i hashes = _mm512_maskz_srl_epi32(
      every, _mm512_mullo_epi32(quads, _mm512_set1_epi32(static_cast<int>(0x9E377900U))),
      _mm_cvtsi32_si128(scanner.trigram_shift));
  const __m512i found = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), every, hashes,
                                                    scanner.trigram_filter.data(), 2);
  // Byte 3 of a start 2i + 1 is the high byte of next_words; byte 0 of a start 2i, the
  // low byte of the words at at.
  const __m512i before_words =
      _mm512_maskz_cvtepu16_epi32(every, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)));
  const __m512i seven = _mm512_set1_epi32(7);
  const __m512i side_3 =
      _mm512_maskz_and_epi32(every, _mm512_maskz_srli_epi32(every, next_words, 8), seven);
  const __m512i side_0 = _mm512_maskz_add_epi32(
      every, _mm512_maskz_and_epi32(every, before_words, seven), _mm512_set1_epi32(8));
  const __m512i one = _mm512_set1_epi32(1);
  const unsigned at_offset_0 =
      _mm512_test_epi32_mask(_mm512_maskz_srlv_epi32(every, found, side_3), one);
  const unsigned at_offset_1 =
      _mm512_test_epi32_mask(_mm512_maskz_srlv_epi32(every, found, side_0), one);
  // Test i's offset-1 bit is the start 2i, its offset-0 bit the start 2i + 1.
  return _pdep_u32(at_offset_1, 0x55555555U) | _pdep_u32(at_offset_0, 0xAAAAAAAAU);
}
inline std::uint64_t trigram_starts(const Scanner& scanner, const unsigned char* at) {
  return trigram_starts_32(scanner, at) | std::uint64_t{trigram_starts_32(scanner, at + 32)} << 32;
}
#else
// The 16 entries of 2 bits are put side by side (the loads independent, so they
// overlap).
constexpr int QUAD_BLOCK = 32;
inline std::uint64_t trigram_starts(const Scanner& scanner, const unsigned char* at) {
  const auto entries = [&]<std::size_t... i>(std::index_sequence<i...>) {
    return ((trigram_bits(scanner, at + 2 * i + 1) << (2 * i)) | ...);
  };
  const std::uint32_t offsets = entries(std::make_index_sequence<QUAD_BLOCK / 2>{});
  // Entry i's bit 1 is the start 2i, its bit 0 the start 2i + 1.
  return ((offsets >> 1) & 0x55555555U) | ((offsets & 0x55555555U) << 1);
}
#endif

constexpr int QUAD_CHUNK_BLOCKS = 8;
// The starts of one block that the trigram filter let through and are not yet
// tried, kept while the matcher stays inside it: bit k is the start base + k.
struct QueuedStarts {
  int base = -SCAN_WIDTH;
  std::uint64_t bits = 0;  // QUAD_BLOCK or, with Teddy's tables, SCAN_WIDTH of them
  QuadGroup group;         // the rules of the start last returned
  // The trigram filter's blocks from chunk_base, chunk[i] the one at chunk_base +
  // i * QUAD_BLOCK, worked out together so that their loads overlap: one block
  // at a time, its gathers were waited for (the tries of its starts mispredict),
  // and took half the time of a pass (see next_quad_start).
  int chunk_base = 0;
  int chunk_blocks = 0;
  std::array<std::uint64_t, QUAD_CHUNK_BLOCKS> chunk{};
};

// Whether start, where the 4 bytes of a run key's rules are (group), cannot begin any of
// them because each needs at least 8 of its byte and the 8 bytes there are not all that
// byte: a patch's rule of 413 zeros and its site made each short run of zeros a start
// (ext4 1 GiB has a run of 4 to 7 zeros every 32 bytes), which then took the run's measure
// and its begins (past_run_without_starts); a long run is still measured once. Reads
// window[start..start + 7] where they are before limit.
inline bool in_too_short_run(const Scanner& scanner, const unsigned char* window, int start,
                             int limit, QuadGroup group) {
  if (scanner.quad_least_runs[static_cast<std::size_t>(group.first)] < 8 || start + 8 > limit) {
    return false;
  }
  std::uint64_t eight = 0;
  std::memcpy(&eight, window + start, 8);
  return eight != window[start] * 0x0101010101010101ULL;
}

// Quad rules alone: the first start from pos before limit that the trigram
// filter and then the quad filter let through and whose 4 bytes some rule
// begins with (its rules left in queue.group), a block of QUAD_BLOCK starts at a time; each of the
// last 3 positions before limit, where a quad rule's 4 bytes are not all there, is returned as it
// comes (the rules decide it byte by byte). limit if none. Reads window[pos..limit-1].
[[gnu::noinline]] inline int next_quad_start(const Scanner& scanner, const unsigned char* window,
                                             int pos, int limit, QueuedStarts& queue) {
  const int whole_quads_end = limit - (QUAD - 1);
  for (;;) {
    if (pos < queue.base || pos >= queue.base + QUAD_BLOCK) {
      const int block = pos >= queue.chunk_base ? (pos - queue.chunk_base) / QUAD_BLOCK : -1;
      if (block >= 0 && block < queue.chunk_blocks) {
        queue.base = queue.chunk_base + block * QUAD_BLOCK;
        queue.bits = queue.chunk[static_cast<std::size_t>(block)];
      } else {
        const int blocks = std::min(QUAD_CHUNK_BLOCKS, (whole_quads_end - pos) / QUAD_BLOCK);
        if (blocks <= 0) break;
        for (int k = 0; k < blocks; ++k) {
          queue.chunk[static_cast<std::size_t>(k)] =
              trigram_starts(scanner, window + pos + k * QUAD_BLOCK);
        }
        queue.chunk_base = queue.base = pos;
        queue.chunk_blocks = blocks;
        queue.bits = queue.chunk[0];
      }
    }
    std::uint64_t bits = queue.bits & ~low_bits(pos - queue.base);
    for (; bits != 0; bits &= bits - 1) {
      const int start = queue.base + std::countr_zero(bits);
      if (!quad_may_begin(scanner, window + start)) continue;
      queue.group = quad_group(scanner, window + start);
      if (queue.group.end > queue.group.first &&
          !in_too_short_run(scanner, window, start, limit, queue.group)) {
        queue.bits = bits;
        return start;
      }
    }
    pos = queue.base + QUAD_BLOCK;
  }
  const int tail = pos;
  const auto begins_rules = [&](int start) {
    queue.group = start < whole_quads_end && quad_may_begin(scanner, window + start)
                      ? quad_group(scanner, window + start)
                      : QuadGroup{};
    return start == whole_quads_end || queue.group.end > queue.group.first;
  };
  for (; pos < whole_quads_end; pos += 2) {
    const unsigned at = scanner.trigram_filter[trigram_entry(scanner, window + pos + 1)];
    if ((at & 0xFF00U) != 0 && begins_rules(pos)) return pos;
    if ((at & 0x00FFU) != 0 && begins_rules(pos + 1)) return pos + 1;
  }
  queue.group = {};
  return std::min(std::max(tail, whole_quads_end), limit);
}

// Teddy: bit k, the start at + k is a candidate, for k from 0 to 63. Reads
// at[0..62 + nibble_bytes].
inline std::uint64_t nibble_starts(const Scanner& scanner, const unsigned char* at) {
#if defined(REBYTE_SCAN_AVX512)
  const __m512i low_nibbles = _mm512_set1_epi8(0x0F);
  __m512i buckets = _mm512_set1_epi8(-1);
  for (int j = 0; j < scanner.nibble_bytes; ++j) {
    const __m512i bytes = _mm512_loadu_si512(at + j);
    const __m512i low = _mm512_and_si512(bytes, low_nibbles);
    const __m512i high = _mm512_and_si512(_mm512_srli_epi16(bytes, 4), low_nibbles);
    buckets = _mm512_and_si512(buckets,
                               _mm512_and_si512(_mm512_shuffle_epi8(scanner.nibble_low[j], low),
                                                _mm512_shuffle_epi8(scanner.nibble_high[j], high)));
  }
  return _mm512_test_epi8_mask(buckets, buckets);
#elif defined(REBYTE_SCAN_AVX2)
  const __m256i low_nibbles = _mm256_set1_epi8(0x0F);
  const auto half = [&](const unsigned char* from) {
    __m256i buckets = _mm256_set1_epi8(-1);
    for (int j = 0; j < scanner.nibble_bytes; ++j) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + j));
      const __m256i low = _mm256_and_si256(bytes, low_nibbles);
      const __m256i high = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low_nibbles);
      buckets = _mm256_and_si256(
          buckets, _mm256_and_si256(_mm256_shuffle_epi8(scanner.nibble_low[j], low),
                                    _mm256_shuffle_epi8(scanner.nibble_high[j], high)));
    }
    const __m256i none = _mm256_cmpeq_epi8(buckets, _mm256_setzero_si256());
    return ~static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(none))) &
           0xFFFFFFFFU;
  };
  return half(at) | half(at + 32) << 32;
#else
  (void)scanner;
  (void)at;
  return ~std::uint64_t{0};
#endif
}

// A few rules, with Teddy's tables: the first candidate start from pos before
// limit, 64 positions at a time (kept in queue while the matcher stays inside
// them); the last positions of the window by the pair table. limit if none.
// Reads window[pos..limit-1].
inline int next_nibble_start(const Scanner& scanner, const unsigned char* window, int pos,
                             int limit, QueuedStarts& queue) {
  const int last_block = limit - SCAN_WIDTH - (scanner.nibble_bytes - 1);
  for (;;) {
    if (pos < queue.base || pos >= queue.base + SCAN_WIDTH) {
      if (pos > last_block) break;
      queue.base = pos;
      queue.bits = nibble_starts(scanner, window + pos);
    }
    const std::uint64_t bits = queue.bits & ~low_bits(pos - queue.base);
    if (bits != 0) return queue.base + std::countr_zero(bits);
    pos = queue.base + SCAN_WIDTH;
  }
  return next_pair_start(scanner, window, pos, limit);
}

// Several rules: the first position from pos before limit at which one may begin,
// by Teddy's tables, the pair table, or the trigram filter, and with quad rules and
// others the nearer of its start and the pair table's (decide_leftmost_first looks
// for the two kinds apart, the others by Teddy's tables where it can). limit if none. Reads
// window[pos..limit-1]. (Inlined: the pair table's path is called for every start of a few rules,
// and a call took a sixth of their instructions on text.)
[[gnu::always_inline]] inline int next_rules_start(const Scanner& scanner,
                                                   const unsigned char* window, int pos, int limit,
                                                   QueuedStarts& queue) {
  if (scanner.quad_count > 0) {
    const int quad = next_quad_start(scanner, window, pos, limit, queue);
    if (!scanner.other_rules) return quad;
    // The others' starts before it, by the pair table (queue.group is then not theirs).
    return std::min(quad, next_pair_start(scanner, window, pos, std::min(quad + 1, limit)));
  }
  if (scanner.nibble_bytes > 0) return next_nibble_start(scanner, window, pos, limit, queue);
  return next_pair_start(scanner, window, pos, limit);
}

// The run of one byte that past_run_without_starts found last, [from, end), and
// where its key's rules may begin in it: at begins[next..count-1], ascending,
// each with the rules that may begin there (count -1 where some rule may begin
// anywhere past a point: a masked byte in its run, a rule of the byte alone, a
// run that reaches limit and may go on). The caller keeps it for a window (the
// same window and limit), so that the starts tried inside the run find neither
// the run nor its begins again, and try only the rules that may match there.
constexpr int RUN_BEGINS = 16;  // distinct begins kept (7 rules of a patch began in padding)
struct KnownRun {
  int from = 0;
  int end = -1;
  QuadGroup group;
  std::array<int, RUN_BEGINS> begins{};
  std::array<QuadGroup, RUN_BEGINS> rules_at{};
  int count = 0;
  int next = 0;
};

// Whether start is inside the known run, its 4 bytes all the run's.
inline bool in_known_run(const KnownRun& run, int start) {
  return run.from <= start && start + QUAD <= run.end;
}

// The begins of the run's rules where each is exactly there: a rule whose first
// `run` bytes are the run's byte exactly, and the next not, begins `run` bytes
// before the run's end. Such a key's rules are ordered by run (make_quad_table),
// so that the longest runs, the first begins, come last. count -1 where some
// rule is not so, or they are too many.
inline void find_run_begins(const Scanner& scanner, int limit, KnownRun& known) {
  known.count = 0;
  known.next = 0;
  for (int i = known.group.end - 1; i >= known.group.first; --i) {
    const int runs = scanner.quad_runs[static_cast<std::size_t>(i)];
    const int length = scanner.quad_lengths[static_cast<std::size_t>(i)];
    if ((runs & RUN_INEXACT) != 0 || runs == length || known.end == limit) {
      known.count = -1;
      return;
    }
    const int begin = known.end - runs;
    if (begin < known.from) continue;
    if (known.count > 0 && known.begins[static_cast<std::size_t>(known.count - 1)] == begin) {
      known.rules_at[static_cast<std::size_t>(known.count - 1)].first = i;
      continue;
    }
    if (known.count == RUN_BEGINS) {
      known.count = -1;
      return;
    }
    known.begins[static_cast<std::size_t>(known.count)] = begin;
    known.rules_at[static_cast<std::size_t>(known.count)] = {i, i + 1};
    ++known.count;
  }
}

// Runs of one byte (the padding of images, erased flash): where the 4 bytes at
// start are one byte b four times and no rule outside the table may begin there
// (run_blocked), only the table's rules of that key can begin inside the run, and one whose first
// `run` bytes are b, and the next not, can begin only `run` bytes before the run's end (or later,
// where a byte of the run is masked, or the run reaches limit and may go on). So the positions up
// to the first such begin are passed without a test. Without this, 7 rules of a patch that began in
// padding made every position of the image's 2% of zeros a candidate. Returns the first position
// left to test: start, or after it; where that is inside the run (in_known_run), one of its key's
// rules may begin there. Reads window[start..limit-1].
inline int past_run_without_starts(const Scanner& scanner, const unsigned char* window, int start,
                                   int limit, KnownRun& known) {
  if (start + QUAD > limit) return start;
  if (!in_known_run(known, start)) {
    const std::uint32_t quad = quad_at(window + start);
    const unsigned char b = window[start];
    if (quad != b * 0x01010101U) return start;
    if (scanner.run_blocked[b]) return start;
    int end = start + QUAD;
    const std::uint64_t run8 = b * 0x0101010101010101ULL;
    for (; end + 8 <= limit; end += 8) {
      std::uint64_t eight = 0;
      std::memcpy(&eight, window + end, 8);
      if (eight != run8) break;
    }
    while (end < limit && window[end] == b) ++end;
    known.from = start;
    known.end = end;
    known.group = quad_group(scanner, window + start);
    find_run_begins(scanner, limit, known);
  }
  const int end = known.end;
  // Past the positions whose 4 bytes are all the run's: the other rules' starts.
  const int past_run = end - (QUAD - 1);
  if (known.count >= 0) {
    while (known.next < known.count && known.begins[static_cast<std::size_t>(known.next)] < start) {
      ++known.next;
    }
    return known.next < known.count ? known.begins[static_cast<std::size_t>(known.next)] : past_run;
  }
  int next = past_run;
  for (int i = known.group.first; i < known.group.end; ++i) {
    const int runs = scanner.quad_runs[static_cast<std::size_t>(i)];
    const int run = runs & ~RUN_INEXACT;
    const int length = scanner.quad_lengths[static_cast<std::size_t>(i)];
    const bool exactly_there = runs == run && run < length && end < limit;
    const int begin = exactly_there ? end - run : std::max(start, end - run);
    if (run == length) return start;  // a rule of b alone: it may begin anywhere
    if (begin >= start) next = std::min(next, begin);
  }
  return next;
}

// An atom's key: its 2 or 3 bytes and its length, one number. Reads at[0..length-1].
inline std::uint32_t atom_key(const unsigned char* at, int length) {
  const std::uint32_t bytes = length == 2
                                  ? at[0] | std::uint32_t{at[1]} << 8
                                  : at[0] | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16;
  return bytes | static_cast<std::uint32_t>(length) << 24;
}

// The atom_pairs bits of the 2 bytes at `at`. Reads at[0..1].
inline unsigned atom_kinds(const Scanner& scanner, const unsigned char* at) {
  std::uint16_t pair = 0;
  std::memcpy(&pair, at, 2);  // b0 + 256 * b1 on a little-endian machine, one load
  if constexpr (std::endian::native == std::endian::big) pair = (pair >> 8) | (pair << 8);
  return scanner.atom_pairs[pair];
}

// The atoms whose key is key: from atom_entries[first] to atom_entries[end].
struct AtomGroup {
  int first = 0;
  int end = 0;
};
inline AtomGroup atom_group(const Scanner& scanner, std::uint32_t key) {
  const std::uint32_t bucket = fibonacci_hash<ATOM_BUCKETS>(key);
  for (int i = scanner.atom_buckets[bucket]; i < scanner.atom_buckets[bucket + 1]; ++i) {
    if (scanner.atom_keys[static_cast<std::size_t>(i)] == key) {
      return {scanner.atom_starts[static_cast<std::size_t>(i)],
              scanner.atom_starts[static_cast<std::size_t>(i) + 1]};
    }
  }
  return {};
}

// The candidate starts of the rules found by atoms, for one call of the matcher: a bit a
// start, at start % ATOM_RING. The atoms at positions before `scanned` have set theirs; no
// start from the caller's position up to `floor` is one. Only the stretch from floor to
// where the atoms seen so far reach is ever read, and each part of it is cleared when the
// atoms first reach it, so the ring needs no clearing between calls.
struct AtomStarts {
  int scanned = 0;
  int floor = 0;
  std::array<std::uint64_t, ATOM_RING / 64> ring{};
};

inline void clear_atom_starts(AtomStarts& starts, int from, int to) {
  while (from < to) {
    const int slot = from & (ATOM_RING - 1);
    const int bit = slot % 64;
    const int n = std::min(SCAN_WIDTH - bit, to - from);
    starts.ring[static_cast<std::size_t>(slot / 64)] &= ~(low_bits(n) << bit);
    from += n;
  }
}

// The first candidate start from from before to, or to.
inline int first_atom_start(const AtomStarts& starts, int from, int to) {
  while (from < to) {
    const int slot = from & (ATOM_RING - 1);
    const int bit = slot % 64;
    const int n = std::min(SCAN_WIDTH - bit, to - from);
    const std::uint64_t bits =
        (starts.ring[static_cast<std::size_t>(slot / 64)] >> bit) & low_bits(n);
    if (bits != 0) return from + std::countr_zero(bits);
    from += n;
  }
  return to;
}

// The starts that the atoms of a group name, found at `at`, where the rule's first 2 bytes
// agree (each start once). Reads window[start..start + 1] of each.
inline void mark_atom_starts(const Scanner& scanner, const unsigned char* window, AtomGroup group,
                             int at, AtomStarts& starts) {
  int previous = -1;
  for (int i = group.first; i < group.end; ++i) {
    const Scanner::AtomEntry& entry = scanner.atom_entries[static_cast<std::size_t>(i)];
    const int offset = entry.offset;
    if (offset == previous) continue;
    const int start = at - offset;
    if (start < starts.floor) continue;
    const unsigned head = window[start] + 256U * window[start + 1];
    if ((head & entry.head_mask) != entry.head_value) continue;
    previous = offset;
    const int slot = start & (ATOM_RING - 1);
    starts.ring[static_cast<std::size_t>(slot / 64)] |= std::uint64_t{1} << (slot % 64);
  }
}

// Looks for atoms at the positions from from before to (each with its 2 bytes before
// limit; a 3-byte atom only where its 3 are) and marks the starts they name. A byte of the
// table a position, 8 positions a test, as next_pair_start does. Reads window[from..to].
inline void mark_atoms(const Scanner& scanner, const unsigned char* window, int from, int to,
                       int limit, AtomStarts& starts) {
  const unsigned char* const table = scanner.atom_pairs.data();
  const auto kinds = [&](int p) {
    std::uint16_t pair = 0;
    std::memcpy(&pair, window + p, 2);
    if constexpr (std::endian::native == std::endian::big) pair = (pair >> 8) | (pair << 8);
    return table[pair];
  };
  const auto mark_at = [&](int p, unsigned found) {
    if ((found & 1) != 0) {
      mark_atom_starts(scanner, window, atom_group(scanner, atom_key(window + p, 2)), p, starts);
    }
    if ((found & 2) != 0 && p + 3 <= limit) {
      mark_atom_starts(scanner, window, atom_group(scanner, atom_key(window + p, 3)), p, starts);
    }
  };
  int p = from;
  const int pairs = scanner.atom_pair_count;
  for (; pairs > 0 && p + SCAN_WIDTH <= to; p += SCAN_WIDTH) {
    std::uint64_t found = 0;
    for (int i = 0; i < pairs; ++i) {
      const auto& tests = scanner.atom_pair_tests[static_cast<std::size_t>(i)];
      found |= agreement_bits(tests[0], window + p) & agreement_bits(tests[1], window + p + 1);
    }
    for (; found != 0; found &= found - 1) {
      const int q = p + std::countr_zero(found);
      mark_at(q, kinds(q));
    }
  }
  for (;;) {
    for (; p + 8 <= to; p += 8) {
      if ((kinds(p) | kinds(p + 1) | kinds(p + 2) | kinds(p + 3) | kinds(p + 4) | kinds(p + 5) |
           kinds(p + 6) | kinds(p + 7)) != 0) {
        break;
      }
    }
    const int stop = std::min(p + 8, to);
    if (p >= stop) return;
    for (; p < stop; ++p) {
      const unsigned found = kinds(p);
      if (found != 0) mark_at(p, found);
    }
  }
}

// The first start from pos before starts_end at which a rule found by its atom may match,
// or starts_end. The atoms before limit are looked at, ATOM_CHUNK positions at a time, and
// a start is returned only once every atom that could name an earlier one has been seen,
// so that starts come in order whatever their atoms' offsets. Not final: every start from
// where the longest such rule would not fit before limit is returned (an atom of it may be
// past limit; the caller leaves those to the next window). The caller resets `scanned`
// below every position before its first call. Reads window[pos..limit-1].
inline int next_atom_start(const Scanner& scanner, const unsigned char* window, int pos,
                           int starts_end, int limit, bool final, AtomStarts& starts) {
  const int least = scanner.atom_least;
  const int most = scanner.atom_most;
  const int atoms_end = std::min(limit - 1, starts_end + most);
  const int tail_from = final ? starts_end : limit - scanner.atom_longest + 1;
  if (pos + least > starts.scanned) {  // ahead of every atom seen: start afresh
    starts.scanned = pos + least;
    starts.floor = pos;
  }
  starts.floor = std::max(starts.floor, pos);
  for (;;) {
    const int seen =
        starts.scanned >= atoms_end ? starts_end : std::min(starts.scanned - most, starts_end);
    const int upto = std::min(seen, tail_from);
    if (starts.floor < upto) {
      const int found = first_atom_start(starts, starts.floor, upto);
      if (found < upto) return found;
      starts.floor = upto;
    }
    if (starts.floor >= starts_end) return starts_end;
    if (starts.floor >= tail_from) return starts.floor;
    const int from = starts.scanned;
    const int to = std::min(from + ATOM_CHUNK, atoms_end);
    clear_atom_starts(starts, from - least, to - least);
    mark_atoms(scanner, window, from, to, limit, starts);
    starts.scanned = to;
  }
}

// How many bytes from at, at most min(rule length, available), agree with the rule,
// the first `known` of them known to; 16 bytes a compare while the rule and the bytes
// there last. For the classic rule's long attempts (a 512-byte rule over 55 AA
// repeated fails 256 bytes in at every other byte; 16 MiB of it, user time: 58 ms
// with the byte loop after a whole-rule test, 14 ms so) and the rules' long ones. Reads at[known ..
// min(length, available) - 1].
inline int agreeing_prefix_wide(const Rule& rule, const unsigned char* at, int available,
                                int known) {
  const int limit = std::min(rule.length, available);
  int j = known;
#if defined(REBYTE_VECTOR_SCAN)
  for (; j + WIDE_SEARCH <= limit; j += WIDE_SEARCH) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + j));
    const __m128i masks = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rule.mask + j));
    const __m128i values = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rule.value + j));
    const auto agree = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(bytes, masks), values)));
    if (agree != 0xFFFF) return j + __builtin_ctz(~agree);
  }
#endif
  while (j < limit && (at[j] & rule.mask[j]) == rule.value[j]) ++j;
  return j;
}

// Rules at least this long have their last 16 bytes compared right after their head. A
// rule whose context --diff had to grow out of a repeated block or a run begins with the
// repeated bytes: at every copy its head agrees for KiBs and it fails only where the copy
// ends, where its tail, taken from past the copy, fails at once (blocks 256 MiB, 1,000
// sites: 18 such rules took the search from the prefilter to the linear automaton).
constexpr int TAIL_FIRST_LENGTH = 4 * WIDE_SEARCH;

// Whether the last 16 bytes of rule (at least 16 long) agree at `at`.
inline bool tail_agrees(const Rule& rule, const unsigned char* at) {
  const int from = rule.length - WIDE_SEARCH;
#if defined(REBYTE_VECTOR_SCAN)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + from));
  const __m128i masks = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rule.mask + from));
  const __m128i values = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rule.value + from));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(bytes, masks), values)) == 0xFFFF;
#else
  for (int j = from; j < rule.length; ++j) {
    if ((at[j] & rule.mask[j]) != rule.value[j]) return false;
  }
  return true;
#endif
}

// How many bytes from `at` agree with rule k, all of whose bytes are there:
// rule.length where the whole rule agrees. The first 16 by one compare of its
// head; a long rule's tail next (TAIL_FIRST_LENGTH), which where it disagrees gives
// 16, the two compares made; the rest as agreeing_prefix_wide. Reads at[0..15] at least.
inline int agreeing_length(const Scanner& scanner, const Rule& rule, int k,
                           const unsigned char* at) {
#if defined(REBYTE_VECTOR_SCAN)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const Scanner::Head& head = scanner.heads[static_cast<std::size_t>(k)];
  const auto agree = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(bytes, head.masks), head.values)));
  if (agree != 0xFFFF) return __builtin_ctz(~agree);
  if (rule.length <= WIDE_SEARCH) return rule.length;
  if (rule.length >= TAIL_FIRST_LENGTH && !tail_agrees(rule, at)) return WIDE_SEARCH;
  return agreeing_prefix_wide(rule, at, rule.length, WIDE_SEARCH);
#else
  (void)scanner;
  (void)k;
  if (rule.length >= TAIL_FIRST_LENGTH) {
    const int head = agreeing_prefix_wide(rule, at, WIDE_SEARCH, 0);
    if (head < WIDE_SEARCH) return head;
    if (!tail_agrees(rule, at)) return WIDE_SEARCH;
    return agreeing_prefix_wide(rule, at, rule.length, WIDE_SEARCH);
  }
  return agreeing_prefix_wide(rule, at, rule.length, 0);
#endif
}

// Whether rule k agrees whole at `at`, all of whose bytes are there. Reads at[0..15]
// at least.
inline bool rule_agrees(const Scanner& scanner, const Rule& rule, int k, const unsigned char* at) {
  return agreeing_length(scanner, rule, k, at) == rule.length;
}

}  // namespace REBYTE_SCAN_NS
