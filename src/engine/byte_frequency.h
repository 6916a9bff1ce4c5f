// How common each byte value is in the data the program meets (executables,
// firmware and disk images, text and logs), as a rank from 0 (rare) to 255
// (00, the most common). The one-rule prefilter tests the pattern's two rarest
// positions by this rank, so that a pattern which begins and ends with a common
// byte (00 padding, FF erased flash, a space or a slash in text) still has few
// candidates. A guess by kind of byte, not a measured table: what matters is
// the order of the kinds, and a wrong guess costs speed, never a match.
#pragma once

#include <array>

namespace byte_frequency_detail {

constexpr int rank_of(int b) {
  if (b == 0x00) return 255;  // padding, zero-filled blocks, high bytes of small integers
  if (b == 0xFF) return 250;  // erased flash, -1, masks
  if (b == ' ') return 245;   // text
  constexpr const char* common = "etaoinsrhldcum";  // the most common letters of English text
  for (int k = 0; common[k] != '\0'; ++k) {
    if (b == common[k]) return 240 - k;  // 240 down to 227
  }
  if (b >= 'a' && b <= 'z') return 215;
  if (b == '\n' || b == '\r' || b == '\t') return 212;
  if (b >= '0' && b <= '9') return 210;
  if (b == '.' || b == ',' || b == '/' || b == '-' || b == '_' || b == ':' || b == '"' || b == '=')
    return 208;
  if (b >= 0x01 && b <= 0x0F) return 206 - b;  // small integers, lengths, flags: 01 the most
  if (b >= 'A' && b <= 'Z') return 195;
  if (b >= 0x21 && b <= 0x7E) return 185;  // other punctuation
  if (b == 0x80 || b == 0xFE || b == 0x7F || b == 0xC0 || b == 0xF0 || b == 0xE8 || b == 0x8B ||
      b == 0x89)
    return 175;  // sign bits, all-but-one masks, common x86 opcodes
  if (b >= 0x10 && b <= 0x1F) return 150;
  return 100;  // the other high bytes and control bytes
}

constexpr std::array<unsigned char, 256> make_ranks() {
  std::array<unsigned char, 256> ranks{};
  for (int b = 0; b < 256; ++b)
    ranks[static_cast<std::size_t>(b)] = static_cast<unsigned char>(rank_of(b));
  return ranks;
}

}  // namespace byte_frequency_detail

inline constexpr std::array<unsigned char, 256> BYTE_RANK = byte_frequency_detail::make_ranks();

// The rank of a pattern position under its mask: that of the most common byte it
// accepts, raised by one for each bit the mask leaves open (so FE ranks above FF,
// and 00, which accepts every byte, ranks highest).
constexpr int position_rank(unsigned char mask, unsigned char value) {
  if (mask == 0xFF) return BYTE_RANK[value];
  int most = 0;
  int open = 0;
  for (int bit = 0; bit < 8; ++bit) open += (mask >> bit & 1) == 0;
  for (int b = 0; b < 256; ++b) {
    if ((b & mask) == value && BYTE_RANK[static_cast<std::size_t>(b)] > most) {
      most = BYTE_RANK[static_cast<std::size_t>(b)];
    }
  }
  return most + 8 * open;
}
