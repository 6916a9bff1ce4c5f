// The scanner: where in a stretch of bytes a match can start. Stateless: it is
// built once from the rules and then only reads the bytes it is given.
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
// Several rules: a table of the 65536 possible byte pairs, a byte each, set for
// every pair that can begin some rule (a rule of one byte sets every pair that
// begins with a byte it accepts).
//
// Which compares: decided by the target of the file that includes this header
// (the matcher is compiled once per variant, see scan_variant.h), and everything
// here lives in that variant's namespace, so the variants' inline functions never
// stand in for one another at link time.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "byte_frequency.h"
#include "pattern.h"

#if defined(REBYTE_PORTABLE_SCAN) || !defined(__SSE2__)
#define REBYTE_SCAN_NS scan_portable
#define REBYTE_SCAN_NAME "portable"
#elif defined(__AVX512BW__)
#define REBYTE_SCAN_AVX512 1
#define REBYTE_SCAN_NS scan_avx512
#define REBYTE_SCAN_NAME "avx512"
#elif defined(__AVX2__)
#define REBYTE_SCAN_AVX2 1
#define REBYTE_SCAN_NS scan_avx2
#define REBYTE_SCAN_NAME "avx2"
#else
#define REBYTE_SCAN_SSE2 1
#define REBYTE_SCAN_NS scan_sse2
#define REBYTE_SCAN_NAME "sse2"
#endif
#if !defined(REBYTE_PORTABLE_SCAN) && defined(__SSE2__)
#define REBYTE_VECTOR_SCAN 1
#include <immintrin.h>
#endif

constexpr int SCAN_WIDTH = 64;   // positions decided at once: one bit each in a 64-bit word
constexpr int WIDE_SEARCH = 16;  // patterns up to this long are compared whole in one vector
// Patterns up to this long are matched 64 positions at once, one test per byte;
// longer ones would need more tests than comparing the few candidates costs.
constexpr int SHIFT_AND_LEN = 8;
// What the scanner may read past the last byte it is asked about: a 64-byte
// test of the last pattern byte, and a 16-byte compare, at the last position.
constexpr int SCAN_OVERREAD = SCAN_WIDTH + WIDE_SEARCH;

namespace REBYTE_SCAN_NS {

// The widest vector the build compares, and a byte in every lane of one.
#if defined(REBYTE_SCAN_AVX512)
using Lanes = __m512i;
inline Lanes every_lane(unsigned char byte) {
  return _mm512_set1_epi8(static_cast<char>(byte));
}
#elif defined(REBYTE_SCAN_AVX2)
using Lanes = __m256i;
inline Lanes every_lane(unsigned char byte) {
  return _mm256_set1_epi8(static_cast<char>(byte));
}
#elif defined(REBYTE_SCAN_SSE2)
using Lanes = __m128i;
inline Lanes every_lane(unsigned char byte) {
  return _mm_set1_epi8(static_cast<char>(byte));
}
#endif

// One pattern byte under its mask, ready to test 64 input bytes at once.
struct ByteTest {
  unsigned char mask;
  unsigned char value;  // the pattern byte AND its mask
#if defined(REBYTE_VECTOR_SCAN)
  Lanes masks;   // mask in every lane
  Lanes values;  // value in every lane
#endif
};

inline ByteTest make_byte_test(unsigned char mask, unsigned char value) {
#if defined(REBYTE_VECTOR_SCAN)
  return {mask, value, every_lane(mask), every_lane(value)};
#else
  return {mask, value};
#endif
}

// Whole vectors, for the tests that combine several compares before looking at
// any bit: the lanes at `from` that agree with test (FF where they do).
#if defined(REBYTE_SCAN_AVX2)
inline Lanes agreeing_lanes(const ByteTest& test, const unsigned char* from) {
  const Lanes bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
  return _mm256_cmpeq_epi8(_mm256_and_si256(bytes, test.masks), test.values);
}
inline Lanes lanes_and(Lanes a, Lanes b) {
  return _mm256_and_si256(a, b);
}
inline Lanes lanes_or(Lanes a, Lanes b) {
  return _mm256_or_si256(a, b);
}
inline bool no_lane_set(Lanes a) {
  return _mm256_testz_si256(a, a) != 0;
}
#elif defined(REBYTE_SCAN_SSE2)
inline Lanes agreeing_lanes(const ByteTest& test, const unsigned char* from) {
  const Lanes bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  return _mm_cmpeq_epi8(_mm_and_si128(bytes, test.masks), test.values);
}
inline Lanes lanes_and(Lanes a, Lanes b) {
  return _mm_and_si128(a, b);
}
inline Lanes lanes_or(Lanes a, Lanes b) {
  return _mm_or_si128(a, b);
}
inline bool no_lane_set(Lanes a) {
  return _mm_movemask_epi8(a) == 0;
}
#endif

#if defined(REBYTE_SCAN_AVX2)
// Bit k: byte k of the 32 agrees.
inline std::uint64_t agree32(const ByteTest& test, const unsigned char* from) {
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
  const __m256i agree = _mm256_cmpeq_epi8(_mm256_and_si256(bytes, test.masks), test.values);
  return static_cast<unsigned>(_mm256_movemask_epi8(agree));
}
#endif

// Bit k is set when from[k] agrees with the tested byte, for k from 0 to 63. Reads from[0..63].
inline std::uint64_t agreement_bits(const ByteTest& test, const unsigned char* from) {
#if defined(REBYTE_SCAN_AVX512)
  const __m512i bytes = _mm512_loadu_si512(from);
  return _mm512_cmpeq_epi8_mask(_mm512_and_si512(bytes, test.masks), test.values);
#elif defined(REBYTE_SCAN_AVX2)
  return agree32(test, from) | agree32(test, from + 32) << 32;
#elif defined(REBYTE_SCAN_SSE2)
  const auto agree16 = [&](int k) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k));
    const __m128i agree = _mm_cmpeq_epi8(_mm_and_si128(bytes, test.masks), test.values);
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(agree))) << k;
  };
  return agree16(0) | agree16(16) | agree16(32) | agree16(48);
#else
  std::uint64_t bits = 0;
  for (int k = 0; k < SCAN_WIDTH; ++k) {
    bits |= static_cast<std::uint64_t>((from[k] & test.mask) == test.value) << k;
  }
  return bits;
#endif
}

// The low n bits set, for n from 0 to 64 (and all of them past 64).
inline std::uint64_t low_bits(int n) {
  return n >= SCAN_WIDTH ? ~std::uint64_t{0} : n <= 0 ? 0 : (std::uint64_t{1} << n) - 1;
}

struct Scanner {
  // One rule.
  int length = 0;
  ByteTest first{};
  ByteTest last{};
  bool exact_first = false;  // the first byte's mask is FF: memchr can find it
  // The two positions candidate_bits tests, offset_pair[0] < offset_pair[1] (both 0
  // for a one-byte pattern), and their tests; rare_anchor: the one of the two that
  // memchr looks for (the rarer), -1 when neither is exact.
  std::array<int, 2> offset_pair{};
  std::array<ByteTest, 2> pair_tests{};
  int rare_anchor = -1;
  // Patterns of up to SHIFT_AND_LEN bytes: a test for each byte, so that whole
  // matches at 64 positions are known from one test of each (see match_bits_past_first).
  int tested_bytes = 0;
  std::array<ByteTest, 8> byte_tests{};
  // Several rules.
  std::array<unsigned char, 65536> pairs{};  // [b0 + 256 * b1]: 1 when a rule can begin b0 b1
  std::array<bool, 256> first_bytes{};       // a rule can begin with this byte
  // For each first byte, the rules that accept it, a bit each in rule order.
  std::array<std::array<std::uint64_t, MAX_RULES / 64>, 256> rules_by_first{};
  int longest = 0;  // the longest rule: positions this far from the end cannot be undecided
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
};

#if defined(REBYTE_VECTOR_SCAN)
inline Scanner::Head make_head(const Rule& rule) {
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
inline void reset_scanner(const RuleTable& rules, Scanner& scanner) {
  scanner.tested_bytes = 0;
  scanner.byte_tests = {};
  scanner.pairs.fill(0);
  scanner.first_bytes.fill(false);
  const int words = (rules.count + 63) / 64;
  for (auto& bits : scanner.rules_by_first) std::fill_n(bits.begin(), words, 0);
  scanner.longest = 0;
}

// The pattern's rarest position and the rarest of another byte value where there
// is one (equal bytes come together: in 01 02 01 02 ... two 02s agree at every
// other position), the farther between equally rare ones.
inline void choose_offset_pair(const Rule& rule, Scanner& scanner) {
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

inline void make_scanner(const RuleTable& rules, Scanner& scanner) {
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
  if (rules.count == 1) return;
  for (int k = 0; k < rules.count; ++k) {
    const Rule& each = rules.rules[static_cast<std::size_t>(k)];
    std::array<unsigned char, 256> seconds{};  // the bytes that can follow the first
    int second_count = 0;
    for (int b1 = 0; b1 < 256; ++b1) {
      if (each.length == 1 || (b1 & each.mask[1]) == each.value[1]) {
        seconds[static_cast<std::size_t>(second_count++)] = static_cast<unsigned char>(b1);
      }
    }
    scanner.longest = std::max(scanner.longest, each.length);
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

// The first position from pos before limit where the pair at it can begin some
// rule; at limit - 1 only the first byte is tested. limit if none. Reads window[pos..limit-1].
inline int next_pair_start(const Scanner& scanner, const unsigned char* window, int pos,
                           int limit) {
  // A byte a pair, so that 8 positions cost 8 loads and an OR before one test.
  const auto pair_at = [&](int p) {
    std::uint16_t pair = 0;
    std::memcpy(&pair, window + p, 2);  // b0 + 256 * b1 on a little-endian machine
    if constexpr (std::endian::native == std::endian::big) pair = (pair >> 8) | (pair << 8);
    return scanner.pairs[pair];
  };
  for (; pos + 8 < limit; pos += 8) {
    if ((pair_at(pos) | pair_at(pos + 1) | pair_at(pos + 2) | pair_at(pos + 3) | pair_at(pos + 4) |
         pair_at(pos + 5) | pair_at(pos + 6) | pair_at(pos + 7)) != 0) {
      break;
    }
  }
  for (; pos + 1 < limit; ++pos) {
    if (pair_at(pos) != 0) return pos;
  }
  if (pos < limit && scanner.first_bytes[window[pos]]) return pos;
  return limit;
}

// Whether rule k agrees whole at `at`, all of whose bytes are there. Reads at[0..15]
// at least.
inline bool rule_agrees(const Scanner& scanner, const Rule& rule, int k, const unsigned char* at) {
  int j = 0;
#if defined(REBYTE_VECTOR_SCAN)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const Scanner::Head& head = scanner.heads[static_cast<std::size_t>(k)];
  const __m128i agree = _mm_cmpeq_epi8(_mm_and_si128(bytes, head.masks), head.values);
  if (_mm_movemask_epi8(agree) != 0xFFFF) return false;
  j = WIDE_SEARCH;
#else
  (void)scanner;
  (void)k;
#endif
  for (; j < rule.length; ++j) {
    if ((at[j] & rule.mask[j]) != rule.value[j]) return false;
  }
  return true;
}

}  // namespace REBYTE_SCAN_NS
