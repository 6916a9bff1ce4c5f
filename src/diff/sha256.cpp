/*
 * Computes SHA-256 digests piece by piece, with the processor's SHA instructions where it has them
 * and in plain C++ elsewhere. The variant is chosen once, when the program starts, and the
 * functions without a variant argument use it. Updates fill the hash's 64-byte block first, then
 * compress whole blocks straight from the caller's bytes and keep the rest for the next call. Two
 * hashes can advance together over equally long inputs, which the SHA instructions do side by
 * side. sha256_hex pads and ends the hash, so it comes after the last update.
 */
#include "diff/sha256.h"

#include <bit>

#if (defined(__x86_64__) || defined(__i386__)) && !defined(REBYTE_PORTABLE_SCAN)
#define REBYTE_SHA_NI 1
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "base/hex.h"

namespace {

constexpr std::array<std::uint32_t, 64> ROUND_CONSTANTS = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Mixes one 64-byte block into the state. The sums are meant to wrap at 32 bits, which unsigned
// arithmetic guarantees.
void compress_portable_block(std::array<std::uint32_t, 8>& state, const unsigned char* block) {
  std::array<std::uint32_t, 64> w{};
  for (int i = 0; i < 16; ++i) {
    // The words are big-endian whatever the host's order: bytes 61 62 63 80 become 0x61626380.
    w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
           std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 64; ++i) {
    // The third term is a shift and not a rotation, unlike in the rounds below, where all three
    // rotate.
    const std::uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
    const std::uint32_t choice = (e & f) ^ (~e & g);
    const std::uint32_t t1 = h + s1 + choice + ROUND_CONSTANTS[i] + w[i];
    const std::uint32_t s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
    const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    const std::uint32_t t2 = s0 + majority;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The working variables are added to the state they started from, not stored over it; the next
  // block starts from these sums.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

#if defined(REBYTE_SHA_NI)
// The SHA extensions: four rounds in two instructions.  A block's rounds wait on each
// other (the round instruction's latency), so `streams` digests go through them side by
// side: --diff hashes OLD and NEW together.  The states stay in registers across a run
// of blocks, and both loops are unrolled so that the message words do too (g++ leaves
// them in memory otherwise): the pair of 1 GiB files hashed in 2.3 s that way, 1.0 s so.
template <int streams>
__attribute__((target("sha,sse4.1"))) inline void compress_sha_ni_blocks(
    std::array<std::uint32_t, 8>* const* states, const unsigned char* const* bytes,
    std::size_t blocks) {
  // Reverses the bytes within each 32-bit lane, as the message is big-endian and the processor
  // little-endian.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i abef[streams];
  __m128i cdgh[streams];
  // The round instruction wants a, b, e, f in one register and c, d, g, h in the other, the first
  // named in the highest lane. The state array holds a to d and then e to h from the lowest lane
  // up, so it is rearranged here once and put back after the last block.
  for (int s = 0; s < streams; ++s) {
    const __m128i cdab = _mm_shuffle_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(&(*states[s])[0])), 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(&(*states[s])[4])), 0x1B);
    abef[s] = _mm_alignr_epi8(cdab, efgh, 8);
    cdgh[s] = _mm_blend_epi16(efgh, cdab, 0xF0);
  }
  for (std::size_t block = 0; block < blocks; ++block) {
    __m128i abef_before[streams];
    __m128i cdgh_before[streams];
    // Four groups are enough, since a group is made from the four before it. Group 4 overwrites
    // group 0 at w[0], after reading it.
    __m128i w[streams][4];  // the message words of groups j - 4 to j - 1, group j at w[j % 4]
    for (int s = 0; s < streams; ++s) {
      abef_before[s] = abef[s];
      cdgh_before[s] = cdgh[s];
    }
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) {
      const __m128i constants =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(&ROUND_CONSTANTS[4 * j]));
#pragma GCC unroll 2
      for (int s = 0; s < streams; ++s) {
        if (j < 4) {
          w[s][j] = _mm_shuffle_epi8(
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes[s] + 64 * block + 16 * j)),
              byte_swap);
        } else {
          // Here w[s][j % 4] still holds group j - 4. The middle step adds the words 7 places
          // back, which straddle groups j - 2 and j - 1: for word 16 that is word 9, the second of
          // group 2, hence the shift by one word of 4 bytes.
          __m128i next = _mm_sha256msg1_epu32(w[s][j % 4], w[s][(j - 3) % 4]);
          next = _mm_add_epi32(next, _mm_alignr_epi8(w[s][(j - 1) % 4], w[s][(j - 2) % 4], 4));
          w[s][j % 4] = _mm_sha256msg2_epu32(next, w[s][(j - 1) % 4]);
        }
        __m128i message = _mm_add_epi32(w[s][j % 4], constants);
        // Two rounds use the low two words of message. The result is the new a, b, e, f, while the
        // old ones become c, d, g, h, so the two registers swap roles; the second call swaps them
        // back, and the names hold again after four rounds.
        cdgh[s] = _mm_sha256rnds2_epu32(cdgh[s], abef[s], message);
        // Brings the high two words down for the second pair of rounds.
        message = _mm_shuffle_epi32(message, 0x0E);
        abef[s] = _mm_sha256rnds2_epu32(abef[s], cdgh[s], message);
      }
    }
    for (int s = 0; s < streams; ++s) {
      abef[s] = _mm_add_epi32(abef[s], abef_before[s]);
      cdgh[s] = _mm_add_epi32(cdgh[s], cdgh_before[s]);
    }
  }
  // The inverse of the rearrangement at the start. With no blocks at all the state comes back
  // unchanged.
  for (int s = 0; s < streams; ++s) {
    const __m128i feba = _mm_shuffle_epi32(abef[s], 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh[s], 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&(*states[s])[0]),
                     _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&(*states[s])[4]), _mm_alignr_epi8(dchg, feba, 8));
  }
}

__attribute__((target("sha,sse4.1"))) void compress_sha_ni(std::array<std::uint32_t, 8>& state,
                                                           const unsigned char* bytes,
                                                           std::size_t blocks) {
  std::array<std::uint32_t, 8>* const states[1] = {&state};
  const unsigned char* const starts[1] = {bytes};
  compress_sha_ni_blocks<1>(states, starts, blocks);
}

__attribute__((target("sha,sse4.1"))) void compress_sha_ni_pair(
    std::array<std::uint32_t, 8>& first, const unsigned char* first_bytes,
    std::array<std::uint32_t, 8>& second, const unsigned char* second_bytes, std::size_t blocks) {
  std::array<std::uint32_t, 8>* const states[2] = {&first, &second};
  const unsigned char* const starts[2] = {first_bytes, second_bytes};
  compress_sha_ni_blocks<2>(states, starts, blocks);
}
#endif

void compress_portable(std::array<std::uint32_t, 8>& state, const unsigned char* bytes,
                       std::size_t blocks) {
  for (std::size_t block = 0; block < blocks; ++block)
    compress_portable_block(state, bytes + 64 * block);
}

using Compress = void (*)(std::array<std::uint32_t, 8>&, const unsigned char*, std::size_t);

bool processor_has_sha_ni() {
#if defined(REBYTE_SHA_NI)
  // CPUID: leaf 7 EBX bit 29 is SHA, leaf 1 ECX bit 19 SSE4.1 (not every compiler's
  // __builtin_cpu_supports knows "sha").
  unsigned a = 0, b = 0, c = 0, d = 0;
  // __get_cpuid gives 0 for a leaf the processor lacks, and the registers are then not looked at.
  // Both bits are needed, as the compress functions are built for sha and sse4.1 together.
  const bool sse41 = __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & (1u << 19)) != 0;
  const bool sha = __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & (1u << 29)) != 0;
  return sse41 && sha;
#else
  return false;
#endif
}

const bool sha_ni_supported = processor_has_sha_ni();
// Must stay below sha_ni_supported: variables of one file are initialised in the order they are
// defined, and this one reads the other.
const Sha256Variant chosen_variant =
    sha_ni_supported ? Sha256Variant::ShaNi : Sha256Variant::Portable;

// Does not ask the processor: ShaNi may be passed only where sha256_variant_supported says so. A
// build without the SHA code gives the portable function for either variant.
Compress compress_of(Sha256Variant variant) {
#if defined(REBYTE_SHA_NI)
  if (variant == Sha256Variant::ShaNi) return compress_sha_ni;
#endif
  (void)variant;
  return compress_portable;
}

// Between calls block_used stays from 0 to 63, as a full block is compressed at once. With 10
// bytes waiting, 100 more give 54 to fill the block, and the other 46 wait in it.
void update_with(Compress compress, Sha256& hash, const unsigned char* bytes, std::size_t n) {
  hash.total += n;
  if (hash.block_used > 0) {
    const std::size_t take =
        std::min<std::size_t>(n, 64 - static_cast<std::size_t>(hash.block_used));
    for (std::size_t k = 0; k < take; ++k) hash.block[hash.block_used + k] = bytes[k];
    hash.block_used += static_cast<int>(take);
    bytes += take;
    n -= take;
    // The input ran out before the block was full, so there is nothing to compress yet.
    if (hash.block_used < 64) return;
    compress(hash.state, hash.block.data(), 1);
    hash.block_used = 0;
  }
  const std::size_t whole = n / 64;
  compress(hash.state, bytes, whole);
  bytes += 64 * whole;
  n -= 64 * whole;
  for (std::size_t k = 0; k < n; ++k) hash.block[k] = bytes[k];
  hash.block_used = static_cast<int>(n);
}

}  // namespace

bool sha256_variant_supported(Sha256Variant variant) {
  return variant == Sha256Variant::Portable || sha_ni_supported;
}

Sha256Variant sha256_variant_in_use() {
  return chosen_variant;
}

void sha256_update_in(Sha256Variant variant, Sha256& hash, const unsigned char* bytes,
                      std::size_t n) {
  update_with(compress_of(variant), hash, bytes, n);
}

// Both inputs are n bytes long. The paired path needs both blocks empty, since it compresses
// straight from the inputs; pieces in multiples of 64 bytes keep it open for the next call. Of 150
// bytes, 128 go through it and 22 are buffered by the single updates, which otherwise take
// everything.
void sha256_update_pair_in(Sha256Variant variant, Sha256& first, const unsigned char* first_bytes,
                           Sha256& second, const unsigned char* second_bytes, std::size_t n) {
#if defined(REBYTE_SHA_NI)
  if (variant == Sha256Variant::ShaNi && first.block_used == 0 && second.block_used == 0) {
    const std::size_t whole = n / 64;
    compress_sha_ni_pair(first.state, first_bytes, second.state, second_bytes, whole);
    first.total += 64 * whole;
    second.total += 64 * whole;
    first_bytes += 64 * whole;
    second_bytes += 64 * whole;
    n -= 64 * whole;
  }
#endif
  sha256_update_in(variant, first, first_bytes, n);
  sha256_update_in(variant, second, second_bytes, n);
}

void sha256_update(Sha256& hash, const unsigned char* bytes, std::size_t n) {
  sha256_update_in(chosen_variant, hash, bytes, n);
}

void sha256_update_pair(Sha256& first, const unsigned char* first_bytes, Sha256& second,
                        const unsigned char* second_bytes, std::size_t n) {
  sha256_update_pair_in(chosen_variant, first, first_bytes, second, second_bytes, n);
}

// Runs the padding through the hash itself, so its state is the finished digest afterwards: no
// update may follow, and a second call would give another digest.
void sha256_hex(Sha256& hash, std::array<char, 65>& hex, Sha256Variant variant) {
  // Taken before the padding, which the update below counts into total as well; the saved total is
  // put back for the same reason.
  const std::uint64_t bits = hash.total * 8;
  std::array<unsigned char, 72> tail{};  // 0x80, zeros to 56 mod 64, the length in bits
  // The padding ends on a block boundary. With 55 bytes waiting pad is 1, and 55 + 1 + 8 = 64;
  // with 56 the length no longer fits, pad is 64, and 56 + 64 + 8 = 128, which uses all 72 bytes
  // of tail.
  const int pad = (hash.block_used < 56 ? 56 : 120) - hash.block_used;
  tail[0] = 0x80;
  for (int k = 0; k < 8; ++k) tail[pad + k] = static_cast<unsigned char>(bits >> (56 - 8 * k));
  const std::uint64_t total = hash.total;
  sha256_update_in(variant, hash, tail.data(), static_cast<std::size_t>(pad + 8));
  hash.total = total;
  for (int i = 0; i < 32; ++i) {
    // Highest byte of each word first: byte 5 is state[1] >> 16.
    const auto byte = static_cast<unsigned char>(hash.state[i / 4] >> (24 - 8 * (i % 4)));
    hex::put_byte(&hex[static_cast<std::size_t>(2 * i)], byte);
  }
  hex[64] = '\0';
}
