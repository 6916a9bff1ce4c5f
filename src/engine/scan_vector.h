// The vector primitives of the scanner's variants: which instruction set a file
// is compiled for (its target options choose the variant, see scan_variant.h), the
// namespace that variant's code lives in, so that the variants' inline functions
// never stand in for one another at link time, and the compares of one pattern
// byte under its mask against 64 input bytes that every scanner test is made of.
#pragma once

#include <cstdint>

#include "engine/scan_limits.h"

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

}  // namespace REBYTE_SCAN_NS
