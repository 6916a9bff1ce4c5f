// SHA-256 against the standard's known digests, in each variant this build and this
// processor can run, and the variants against each other (this file is built into both
// the unit tests and the portable ones, which have the portable loop alone).
#include "diff/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

class Sha256Variants : public ::testing::TestWithParam<Sha256Variant> {
 protected:
  void SetUp() override {
    if (sha256_variant_supported(GetParam())) return;
#if defined(REBYTE_PORTABLE_SCAN)
    GTEST_SKIP() << "this build has the portable SHA-256 alone (REBYTE_PORTABLE_SCAN)";
#else
    GTEST_SKIP() << "this processor has no SHA extensions (no sha_ni in /proc/cpuinfo)";
#endif
  }
};

TEST_P(Sha256Variants, KnownDigests) {
  const Sha256Variant variant = GetParam();
  const auto digest = [variant](const std::string& text, int repeat) {
    Sha256 hash;
    for (int k = 0; k < repeat; ++k) {
      sha256_update_in(variant, hash, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size());
    }
    std::array<char, 65> hex{};
    sha256_hex(hash, hex, variant);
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

// Random bytes of every length from 0 to a few blocks past 4 KiB and a few long ones, fed
// in random pieces, alone and in pairs: the same digest as the portable loop's fed whole.
TEST_P(Sha256Variants, RandomLengthsAndPiecesAsThePortableLoop) {
  const Sha256Variant variant = GetParam();
  std::mt19937 random(24);
  std::vector<unsigned char> data(3 * 1024 * 1024 + 77);
  for (unsigned char& byte : data) byte = static_cast<unsigned char>(random());
  const auto portable_whole = [&](const unsigned char* bytes, std::size_t n) {
    Sha256 hash;
    sha256_update_in(Sha256Variant::Portable, hash, bytes, n);
    std::array<char, 65> hex{};
    sha256_hex(hash, hex, Sha256Variant::Portable);
    return std::string(hex.data());
  };
  const auto finish = [variant](Sha256& hash) {
    std::array<char, 65> hex{};
    sha256_hex(hash, hex, variant);
    return std::string(hex.data());
  };
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 4096 + 3 * 64; ++n) lengths.push_back(n);
  for (int k = 0; k < 6; ++k) lengths.push_back(random() % data.size());
  lengths.push_back(data.size());
  for (const std::size_t n : lengths) {
    const std::size_t other_start = n < data.size() ? (random() % (data.size() - n)) : 0;
    const unsigned char* first = data.data();
    const unsigned char* second = data.data() + other_start;
    const std::string want_first = portable_whole(first, n);
    const std::string want_second = portable_whole(second, n);
    Sha256 alone;
    Sha256 paired_first;
    Sha256 paired_second;
    const std::size_t most_piece = 1 + random() % (n < 300 ? 80 : 70000);
    for (std::size_t at = 0; at < n;) {
      const std::size_t piece = std::min<std::size_t>(1 + random() % most_piece, n - at);
      sha256_update_in(variant, alone, first + at, piece);
      sha256_update_pair_in(variant, paired_first, first + at, paired_second, second + at, piece);
      at += piece;
    }
    ASSERT_EQ(finish(alone), want_first) << "length " << n;
    ASSERT_EQ(finish(paired_first), want_first) << "length " << n;
    ASSERT_EQ(finish(paired_second), want_second) << "length " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(EachVariant, Sha256Variants,
                         ::testing::Values(Sha256Variant::Portable, Sha256Variant::ShaNi),
                         [](const ::testing::TestParamInfo<Sha256Variant>& info) {
                           return info.param == Sha256Variant::ShaNi ? "ShaNi" : "Portable";
                         });

// The run takes the SHA extensions wherever the processor has them (and this build is not
// the portable one).
TEST(Sha256, TakesTheShaExtensionsWhereTheProcessorHasThem) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  if (!cpuinfo) GTEST_SKIP() << "no /proc/cpuinfo to say what the processor has";
  const std::string text((std::istreambuf_iterator<char>(cpuinfo)),
                         std::istreambuf_iterator<char>());
  const bool listed = text.find(" sha_ni") != std::string::npos;
#if defined(REBYTE_PORTABLE_SCAN)
  (void)listed;
  EXPECT_EQ(sha256_variant_in_use(), Sha256Variant::Portable);
  EXPECT_FALSE(sha256_variant_supported(Sha256Variant::ShaNi));
#else
  EXPECT_EQ(sha256_variant_in_use() == Sha256Variant::ShaNi, listed);
  EXPECT_EQ(sha256_variant_supported(Sha256Variant::ShaNi), listed);
#endif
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
