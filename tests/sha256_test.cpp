// SHA-256 against the standard's known digests, whichever way the processor computes it
// (this file is built into both the unit tests and the portable ones).
#include "diff/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

namespace {

TEST(Sha256, KnownDigests) {
  const auto digest = [](const std::string& text, int repeat) {
    Sha256 hash;
    for (int k = 0; k < repeat; ++k) {
      sha256_update(hash, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    std::array<char, 65> hex{};
    sha256_hex(hash, hex);
    return std::string(hex.data());
  };
  EXPECT_EQ(digest("", 1), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest("abc", 1), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes: the padding needs a block of its own.
  EXPECT_EQ(digest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A million bytes fed in pieces of 1000, across the 64-byte blocks.
  EXPECT_EQ(digest(std::string(1000, 'a'), 1000),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Two digests fed side by side, as --diff feeds OLD and NEW: each the same as fed
// alone, whatever the pieces (whole blocks taken together, the rest one by one).
TEST(Sha256, PairedDigestsAreEachTheirOwn) {
  const std::string first = std::string(1000, 'a') + "b";
  const std::string second = "abc" + std::string(997, 'z') + "c";
  const auto bytes = [](const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
  };
  const auto hex_of = [](Sha256& hash) {
    std::array<char, 65> hex{};
    sha256_hex(hash, hex);
    return std::string(hex.data());
  };
  Sha256 first_alone;
  Sha256 second_alone;
  sha256_update(first_alone, bytes(first), first.size());
  sha256_update(second_alone, bytes(second), second.size());
  const std::string want_first = hex_of(first_alone);
  const std::string want_second = hex_of(second_alone);
  for (const std::size_t piece : {1UL, 63UL, 64UL, 65UL, 200UL, 1001UL}) {
    Sha256 a;
    Sha256 b;
    for (std::size_t at = 0; at < first.size(); at += piece) {
      const std::size_t n = std::min(piece, first.size() - at);
      sha256_update_pair(a, bytes(first) + at, b, bytes(second) + at, n);
    }
    EXPECT_EQ(hex_of(a), want_first) << piece;
    EXPECT_EQ(hex_of(b), want_second) << piece;
  }
}

}  // namespace
