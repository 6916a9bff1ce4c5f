// Decoding of byte-string arguments: hex text, or binary digits after -b.
// Every character that is not a digit of the chosen kind is dropped, the
// digits are then read in pairs (hex) or groups of eight (binary).
#include "cli/byte_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/run_options.h"

namespace {

using Bytes = std::vector<unsigned char>;
using ::testing::ExitedWithCode;

enum class Kind { hex, binary };

// Death-test output matched in full (a plain string would be taken as a pattern).
::testing::Matcher<const std::string&> exactly(const std::string& text) {
  return ::testing::Matcher<const std::string&>(text);
}

// Copies the text into fresh storage, as the option loop does, and decodes it.
Bytes decode(const std::string& text, Kind kind, int* length = nullptr) {
  ByteString target;
  EXPECT_LE(text.size(), static_cast<std::size_t>(BUF_LEN));
  std::memcpy(target.bytes.data(), text.c_str(), text.size() + 1);
  if (kind == Kind::binary) {
    decode_binary(target.bytes.data(), target.length);
  } else {
    decode_hex(target.bytes.data(), target.length);
  }
  if (length != nullptr) *length = target.length;
  if (target.length < 0) return {};
  return Bytes(target.bytes.begin(), target.bytes.begin() + target.length);
}

class ByteStringTest : public ::testing::Test {};

struct DecodeRow {
  const char* name;
  std::string text;
  Kind kind;
  Bytes expected;
};

std::string repeat(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t k = 0; k < times; ++k) text += piece;
  return text;
}

TEST_F(ByteStringTest, DecodesValidTexts) {
  const std::string all_hex_digits_1024 = repeat("0123456789abcdefFEDCBA9876543210", 32);
  Bytes all_hex_bytes;
  for (int k = 0; k < 32; ++k) {
    for (unsigned char b : {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98,
                            0x76, 0x54, 0x32, 0x10})
      all_hex_bytes.push_back(b);
  }
  const std::string binary_1024 = repeat(
      "01000001"
      "10000000",
      64);
  Bytes binary_bytes;
  for (int k = 0; k < 64; ++k) {
    binary_bytes.push_back(0x41);
    binary_bytes.push_back(0x80);
  }
  // 1024 characters: two digits somewhere in the middle of separators.
  const std::string mostly_separators = repeat("-", 511) + "7f" + repeat(" ", 511);

  const std::vector<DecodeRow> rows = {
      {"plain lower case", "021abf", Kind::hex, {0x02, 0x1a, 0xbf}},
      {"spaces and mixed case", "02 1a BF", Kind::hex, {0x02, 0x1a, 0xbf}},
      {"dashes", "02-1A-BF", Kind::hex, {0x02, 0x1a, 0xbf}},
      {"any punctuation", "02----=+$#@1A-BF", Kind::hex, {0x02, 0x1a, 0xbf}},
      {"first digit of a pair is the high nibble", "f0 0f", Kind::hex, {0xf0, 0x0f}},
      {"a pair may be split by separators", "4 1:4-2", Kind::hex, {0x41, 0x42}},
      {"bytes outside ASCII are dropped",
       "4\xc3\xa9"
       "1\xff",
       Kind::hex,
       {0x41}},
      {"empty text gives no bytes", "", Kind::hex, {}},
      {"text without hex digits gives no bytes", "zz", Kind::hex, {}},
      {"1024 hex digits decode whole", all_hex_digits_1024, Kind::hex, all_hex_bytes},
      {"1024 characters of mostly separators", mostly_separators, Kind::hex, {0x7f}},
      {"binary, most significant bit first", "01000001", Kind::binary, {0x41}},
      {"binary in two groups of four", "0100 0001", Kind::binary, {0x41}},
      {"binary, each byte from its own eight digits",
       "0100000101000010",
       Kind::binary,
       {0x41, 0x42}},
      {"binary extremes",
       "11111111 00000000 10000000 00000001",
       Kind::binary,
       {0xff, 0x00, 0x80, 0x01}},
      {"binary drops hex letters and digits 2-9",
       "0a1b0c0d0e0f0g1h 23456789",
       Kind::binary,
       {0x41}},
      {"binary text without 0 or 1 gives no bytes", "2345 abc", Kind::binary, {}},
      {"1024 binary digits decode whole", binary_1024, Kind::binary, binary_bytes},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int length = -2;
    EXPECT_EQ(decode(row.text, row.kind, &length), row.expected);
    EXPECT_EQ(length, static_cast<int>(row.expected.size()));
  }
}

// A text without digits is "given but empty" (0), never "not given" (-1).
TEST_F(ByteStringTest, TextWithoutDigitsHasLengthZero) {
  for (Kind kind : {Kind::hex, Kind::binary}) {
    int length = -2;
    decode("--==--", kind, &length);
    EXPECT_EQ(length, 0);
  }
}

struct InvalidRow {
  const char* name;
  std::string text;
  Kind kind;
  std::string message;
};

// The messages show the text as cleaned: separators gone, hex upper-cased.
TEST_F(ByteStringTest, InvalidTextEndsTheProgramShowingTheCleanedText) {
  const std::vector<InvalidRow> rows = {
      {"odd digit count", "abc", Kind::hex,
       "Error: invalid hex string: ABC, length must be a multiple of two.\n"},
      {"0x is not a prefix: the x goes, the 0 stays", "0x41", Kind::hex,
       "Error: invalid hex string: 041, length must be a multiple of two.\n"},
      {"separators removed in the message", "de-ad be-e", Kind::hex,
       "Error: invalid hex string: DEADBEE, length must be a multiple of two.\n"},
      {"hex letters are dropped in binary", "41", Kind::binary,
       "Error: invalid binary string: 1, length must be a multiple of 8.\n"},
      {"seven binary digits", "0100 000", Kind::binary,
       "Error: invalid binary string: 0100000, length must be a multiple of 8.\n"},
      {"nine binary digits", "010000011", Kind::binary,
       "Error: invalid binary string: 010000011, length must be a multiple of 8.\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(decode(row.text, row.kind), ExitedWithCode(1), exactly(row.message));
  }
}

TEST_F(ByteStringTest, HvalGivesDigitValues) {
  const std::string digits = "0123456789ABCDEF";
  for (int v = 0; v < 16; ++v) EXPECT_EQ(hval(digits[static_cast<std::size_t>(v)]), v);
}

// Lower-case letters never reach hval after cleaning; given one, it is an internal error.
TEST_F(ByteStringTest, HvalRejectsAnythingElse) {
  EXPECT_EXIT(hval('a'), ExitedWithCode(1),
              exactly("INTERNAL ERROR: hval() got something weird: \"a\" == 97 \n"));
  EXPECT_EXIT(hval('G'), ExitedWithCode(1),
              exactly("INTERNAL ERROR: hval() got something weird: \"G\" == 71 \n"));
}

// The same digits read as hex, or as binary when the flag says so.
TEST_F(ByteStringTest, DecodeArgumentFollowsTheBinaryFlag) {
  ByteString first;
  std::strcpy(reinterpret_cast<char*>(first.bytes.data()), "01000001");
  decode_argument(first.bytes.data(), first.length, false);
  ByteString second;
  std::strcpy(reinterpret_cast<char*>(second.bytes.data()), "01000001");
  decode_argument(second.bytes.data(), second.length, true);

  ASSERT_EQ(first.length, 4);  // hex: 01 00 00 01
  EXPECT_EQ(Bytes(first.bytes.begin(), first.bytes.begin() + 4), (Bytes{0x01, 0x00, 0x00, 0x01}));
  ASSERT_EQ(second.length, 1);
  EXPECT_EQ(second.bytes[0], 0x41);
}

}  // namespace
