// SHA-256 (FIPS 180-4), fed in pieces of any size, for the digests --diff
// writes into the head of a rules file.
#pragma once

#include <array>
#include <cstdint>

struct Sha256 {
  std::array<std::uint32_t, 8> state{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<unsigned char, 64> block{};
  int block_used = 0;
  std::uint64_t total = 0;  // bytes fed so far
};

void sha256_update(Sha256& hash, const unsigned char* bytes, std::size_t n);
// The same for two digests fed the same number of bytes, side by side where the
// processor's SHA extensions can take both at once.
void sha256_update_pair(Sha256& first, const unsigned char* first_bytes, Sha256& second,
                        const unsigned char* second_bytes, std::size_t n);
// The ways a block is compressed: the portable loop, or the processor's SHA extensions
// (where this build has them and the processor and the system can run them). One is
// chosen once, at start: the extensions where they can run.
enum class Sha256Variant { Portable, ShaNi };
bool sha256_variant_supported(Sha256Variant variant);
Sha256Variant sha256_variant_in_use();
// sha256_update and sha256_update_pair in the given variant, which must be supported
// (for tests: each against the other).
void sha256_update_in(Sha256Variant variant, Sha256& hash, const unsigned char* bytes,
                      std::size_t n);
void sha256_update_pair_in(Sha256Variant variant, Sha256& first, const unsigned char* first_bytes,
                           Sha256& second, const unsigned char* second_bytes, std::size_t n);
// Finishes the digest and writes it as 64 lowercase hex digits and a NUL.
void sha256_hex(Sha256& hash, std::array<char, 65>& hex,
                Sha256Variant variant = sha256_variant_in_use());
