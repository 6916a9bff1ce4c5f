// SHA-256 against the standard's known digests, whichever way the processor computes it
// (this file is built into both the unit tests and the portable ones).
#include "sha256.h"

#include <gtest/gtest.h>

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

}  // namespace
