// Black-box tests through the built binary: options, messages, files and exit status,
// one run per row (tests/black_box.h).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "black_box.h"
#include "test_support.h"

namespace {

// Expected whenever the search mask and the search string differ in byte count, in either
// direction. -S without -s counts as one mask byte against none. The doubled word belongs to the
// expected text, so tidying it here alone would break the rows that use it.
const std::string mask_mismatch =
    "Search mask length != search string length, I don't know what do do!\n";
// Expected when -R has more bytes than the search string or the replacement, and a replacement was
// given. It is a warning: the run goes on with the shortened mask, so these rows also check the
// output made with it.
const std::string clamp_warning =
    "Replace mask is longer than either either the search string or replacement string,\n"
    "ignoring extra mask.\n";
// A warning too: rows that expect it get the searched input as output and the exit status of the
// search, not the bytes of -p.
const std::string puke_and_search = "I don't know how to puke and search at the same time.: <*>\n";
// The message shows the text after cleaning, upper-cased and without separators, which is why both
// "abc" and "a-b c" lead to this same string.
const std::string odd_hex = "Error: invalid hex string: ABC, length must be a multiple of two.\n";
// The offset is that of the last byte of the match, here equal to the first because the match is
// one byte long. The space after each dumped byte and the one before "Done" are part of the
// expected text.
const std::string one_match_at_0 = "match: 0x00000000: 41 \n Done: 1 matches.\n";
// For inputs such as "xAy", where the single A stands at offset 1.
const std::string one_match_at_1 = "match: 0x00000001: 41 \n Done: 1 matches.\n";

// The text followed by dashes up to the given number of characters.
std::string padded(const std::string& text, std::size_t length) {
  // The length must be at least text.size(): the subtraction is unsigned, so a smaller one would
  // wrap round to a huge count and the string constructor would throw. The digits stay in front,
  // so padded("FF", 1024) is FF and 1022 dashes, which still cleans to one byte.
  return text + std::string(length - text.size(), '-');
}

// A relative name of more than 1200 characters through six directories of 200-character names.
std::string deep_name(const std::string& leaf) {
  std::string name;
  // Levels a to f give six directories of 201 characters with their slash, 1206 before the leaf is
  // added. Splitting the name keeps each component under the usual limit of 255 characters for one
  // file name, so it is the length of the whole path that is tested.
  for (char level = 'a'; level < 'g'; ++level) name += std::string(200, level) + "/";
  return name + leaf;
}

// clang-format off
TEST(CliTest, OptionsAndArguments) {
  // A row holds its name, the arguments, standard input, the expected output, the expected
  // messages and the exit status; files to create beforehand and files expected afterwards may
  // follow. Status 0 here means that a search ran and matched, so the rows without a search expect
  // 1 and no output.
  run_rows({
      {"only -v does nothing", {"-v"}, "A", "", "", 1},
      {"only non-option arguments do nothing", {"foo", "bar"}, "A", "", "", 1},
      {"replace on standard input", {"-s", "776f726c64", "-r", "7468657265"}, "hello world\n", "hello there\n", "", 0},
      {"non-option arguments among the options are ignored", {"foo", "-s", "41", "bar", "-r", "42", "baz"}, "xAy", "xBy", "", 0},
      {"argument written onto its letter", {"-s41", "-r42"}, "xAy", "xBy", "", 0},
      {"grouped flags", {"-vvs", "41"}, "A", "", one_match_at_0, 0},
      {"a replacement without a search has no effect", {"-r", "42"}, "A", "", "", 1},
  });
}

// Options take effect as they are read. -o creates or empties its file at once, so the file is
// there, and empty, even when a later option or check ends the run. For the same reason its
// message depends on whether -v came before it, and messages follow the order of the options.
TEST(CliTest, InputAndOutputFiles) {
  // The row with the long output name first creates another file under the same six directories,
  // because -o has to find them in place. The row with the long input name gets them through the
  // input file itself.
  run_rows({
      {"-i reports its file at every verbosity", {"-i", "in", "-s", "41", "-r", "42"}, "", "xBy", "Reading from  in...\n", 0, {{"in", "xAy"}}},
      {"-o without -v before it writes no message", {"-o", "out", "-s", "41", "-r", "42"}, "xAy", "", "", 0, {}, {{"out", "xBy"}}},
      {"-v before -o reports the output file", {"-v", "-o", "out", "-s", "41"}, "xAy", "", "Writing to out...\n" + one_match_at_1, 0, {}, {{"out", "xy"}}},
      {"-v after -o: no output-file message", {"-o", "out", "-v", "-s", "41"}, "xAy", "", one_match_at_1, 0, {}, {{"out", "xy"}}},
      {"file messages come in option order", {"-v", "-o", "out", "-i", "in", "-s", "41"}, "", "", "Writing to out...\nReading from  in...\n" + one_match_at_0, 0, {{"in", "A"}}, {{"out", ""}}},
      {"-o empties an existing file", {"-o", "out", "-s", "41"}, "AA", "", "", 0, {{"out", "old content"}}, {{"out", ""}}},
      {"-o file stays created and empty after bad hex", {"-o", "out", "-s", "abc"}, "A", "", odd_hex, 1, {{"out", "old"}}, {{"out", ""}}},
      {"-o file stays created and empty after the mask check", {"-o", "out", "-s", "41", "-S", "FFFF"}, "A", "", mask_mismatch, 1, {}, {{"out", ""}}},
      {"-o file stays created and empty after a missing input", {"-o", "out", "-i", "missing", "-s", "41"}, "A", "", "Reading from  missing...\nError opening input file missing\n", 1, {}, {{"out", ""}}},
      {"input name over 1024 characters is used whole", {"-i", deep_name("in"), "-s", "41", "-r", "42"}, "", "xBy", "Reading from  " + deep_name("in") + "...\n", 0, {{deep_name("in"), "xAy"}}},
      {"output name over 1024 characters is used whole", {"-v", "-o", deep_name("out"), "-s", "41", "-r", "42"}, "xAy", "", "Writing to " + deep_name("out") + "...\n" + one_match_at_1, 0, {{deep_name("other"), ""}}, {{deep_name("out"), "xBy"}}},
  });
}

// A byte-string text may be 1024 characters long, separators included; one
// more and the option is refused before its text is looked at.
TEST(CliTest, ByteStringTextLimits) {
  // The second line of the too-long message; the first line names the text that was refused.
  const std::string buf_len_line = "You might have to modify BUF_LEN and recompile...sorry!\n";
  // 1025 digits are also an odd count, so the first row shows that length is checked before the
  // digits. In the last row 1024 sixes are 512 bytes of 66, the letter f: of the 1023 in the input
  // the first 512 become one 2a, the asterisk, and the other 511 are too few to match and are
  // copied.
  run_rows({
      {"-s of 1025 digits: too long, not an odd digit count", {"-s", std::string(1025, '4')}, "A", "", "The search string is longer than the buffer :(\n" + buf_len_line, 1},
      {"-S of 1024 characters", {"-s", "41", "-S", padded("FF", 1024)}, "xAy", "xy", "", 0},
      {"-R of 1024 characters", {"-s", "41", "-r", "20", "-R", padded("20", 1024)}, "xAy", "xay", "", 0},
      {"-p of 1024 characters", {"-p", padded("41", 1024)}, "", "A", "", 1},
      {"-p of 1024 digits writes 512 bytes", {"-p", std::string(1024, '7')}, "", std::string(512, 'w'), "", 1},
      {"-s of 1024 hex digits searches 512 bytes", {"-s", std::string(1024, '6'), "-r", "2a"}, "x" + std::string(1023, 'f') + "y", "x*" + std::string(511, 'f') + "y", "", 0},
  });
}

// Characters that are not digits of the current base are dropped before the digits are counted. So
// "0x41" loses its x and leaves 041, three digits, and after -b the text "42" holds no binary
// digit at all and becomes an empty replacement, which deletes the match.
TEST(CliTest, HexAndBinaryTexts) {
  run_rows({
      {"odd hex digit count shows the cleaned text", {"-s", "a-b c"}, "A", "", odd_hex, 1},
      {"0x is no prefix", {"-r", "0x41"}, "A", "", "Error: invalid hex string: 041, length must be a multiple of two.\n", 1},
      {"after -b a hex replacement has no digits and deletes", {"-b", "-s", "0100 0001", "-r", "42"}, "xAy", "xy", "", 0},
      {"-b before -p", {"-b", "-p", "01000001 01000010"}, "", "AB", "", 1},
      {"hex in any case and with any separators", {"-s", "02----=+$#@1A-bf", "-r", "2A"}, hex_bytes("00 02 1a bf 00"), hex_bytes("00 2a 00"), "", 0},
  });
}

// A set bit in the search mask means that the bit is compared: 40 under F0 accepts 40 to 4F, hence
// @, A and O but not P. A set bit in the replace mask takes the replacement's bit, and a clear one
// keeps the input's.
TEST(CliTest, MasksAndTheirChecks) {
  // Worked example for 1234, ABCDEF and F00F: 12 keeps its low half and takes A from AB, giving
  // a2; 34 keeps its high half and takes D from CD, giving 3d; EF lies past the mask and is
  // written whole. When the mask F0F0 is cut to the single byte of CC, AA becomes ca and BB is
  // dropped.
  run_rows({
      {"the default search mask is exact", {"-s", "41"}, "aAa", "aa", "", 0},
      {"-S without -s", {"-S", "FF"}, "A", "", mask_mismatch, 1},
      {"-S shorter than -s", {"-s", "4142", "-S", "FF"}, "AB", "", mask_mismatch, 1},
      {"-S longer than -s", {"-s", "41", "-S", "FFFF"}, "AB", "", mask_mismatch, 1},
      {"wildcard search", {"-s", "41 00 43", "-S", "FF 00 FF", "-r", "58595A"}, "A.CAxCABD", "XYZXYZABD", "", 0},
      {"search mask on some bits", {"-s", "40", "-S", "F0", "-r", "2A"}, "@AOP", "***P", "", 0},
      {"replace mask sets one bit", {"-s", "41", "-r", "20", "-R", "20"}, "AAB", "aaB", "", 0},
      {"replace mask over part of the replacement", {"-s", "1234", "-r", "ABCDEF", "-R", "F00F"}, hex_bytes("12 34 00"), hex_bytes("a2 3d ef 00"), "", 0},
      {"replace mask as long as both: no warning", {"-s", "4142", "-r", "6162", "-R", "2020"}, "AB", "ab", "", 0},
      {"replace mask longer than the replacement is cut to it", {"-s", "AABB", "-r", "CC", "-R", "F0F0"}, hex_bytes("aa bb"), hex_bytes("ca"), clamp_warning, 0},
      {"replace mask longer than the search string is cut to it", {"-s", "41", "-r", "4243", "-R", "0000"}, "A", "AC", clamp_warning, 0},
      {"replace mask against an empty replacement", {"-s", "41", "-r", "zz", "-R", "FF"}, "xAy", "xy", clamp_warning, 0},
      {"no clamp without a replacement", {"-s", "41", "-R", "FFFF"}, "xAy", "xy", "", 0},
      {"the clamp comes after the mask check", {"-s", "41", "-S", "FFFF", "-r", "42", "-R", "FFFF"}, "A", "", mask_mismatch, 1},
  });
}

// A run that just writes raw bytes exits with 1 although it succeeded, because no match was made.
// The bytes are written after all options are read: a second -p replaces the first, and an -o
// given after -p still receives them.
TEST(CliTest, RawOutput) {
  // With -s present the status is again that of the search, 0 for a match and 1 for none. The last
  // row fixes the order of the messages: the clamp warning, the -p warning, then the reports.
  run_rows({
      {"raw bytes, status 1", {"-p", "ABCDEF"}, "", hex_bytes("ab cd ef"), "", 1},
      {"raw output does not copy the input", {"-p", "41"}, "xyz", "A", "", 1},
      {"raw bytes with -v", {"-v", "-p", "41"}, "", "A", "Puking binary to output\n", 1},
      {"raw bytes into a file", {"-p", "41", "-o", "out"}, "", "", "", 1, {}, {{"out", "A"}}},
      {"the last -p counts", {"-p", "41", "-p", "42"}, "", "B", "", 1},
      {"-p with -s: a warning, the search runs, no raw bytes", {"-p", "41", "-s", "42"}, "xBy", "xy", puke_and_search, 0},
      {"-p with -s and no match", {"-p", "41", "-s", "42"}, "xy", "xy", puke_and_search, 1},
      {"-p with -s: warnings and reports in order", {"-v", "-p", "41", "-s", "42", "-r", "43", "-R", "FFFF"}, "B", "C", clamp_warning + puke_and_search + "match: 0x00000000: 42 \n Done: 1 matches.\n", 0},
  });
}

// An attempt that fails gives up its bytes, the failing one included, and the next attempt starts
// after them. A pattern that begins inside a failed attempt is therefore missed, and these rows
// hold that behaviour in place.
TEST(CliTest, MatchingThroughTheBinary) {
  // For 414142 in "AAAB" the third A fails against 42 and is used up, so the AAB at offset 1 is
  // not found. After a full match the search also goes on behind it: in "AAA" the first two become
  // B and the last A is copied.
  run_rows({
      {"empty input", {"-s", "41"}, "", "", "", 1},
      {"the byte that fails is not retried", {"-s", "414142", "-r", "58"}, "AAAB", "AAAB", "", 1},
      {"no retry inside a longer attempt", {"-s", "41424143"}, "ABABAC", "ABABAC", "", 1},
      {"matching restarts after a match", {"-s", "4141", "-r", "42"}, "AAA", "BA", "", 0},
      {"zero bytes and FF", {"-s", "00ff", "-r", "ff00"}, hex_bytes("00 ff 00 00 ff"), hex_bytes("ff 00 00 00 ff"), "", 0},
      {"no replacement deletes", {"-s", "41"}, "AxAAy", "xy", "", 0},
      {"longer replacement", {"-s", "41", "-r", "010203"}, "xA", "x" + hex_bytes("01 02 03"), "", 0},
      {"input ending inside an attempt", {"-s", "414243", "-r", "58"}, "xAB", "xAB", "", 1},
  });
}

// One -v gives the match lines and the total. From three on, a replacement adds its two lines,
// even when it is empty, and from four on a replace mask adds the detail block between the match
// line and those two.
TEST(CliTest, Reports) {
  // Offsets count input bytes, whatever was deleted or inserted before. Sixteen x put deadbeef at
  // 16 to 19, reported as 0x13; an A after 171 bytes is at 0xab. In the last row the second match
  // ends at input offset 5, though the first one has already grown by a byte.
  run_rows({
      {"a match and the total at -v", {"-v", "-s", "41"}, "A", "", one_match_at_0, 0},
      {"no match at -v", {"-v", "-s", "41"}, "xyz", "xyz", " Done: 0 matches.\n", 1},
      {"the offset is that of the last byte of the match", {"-v", "-s", "deadbeef", "-r", "00"}, std::string(16, 'x') + hex_bytes("de ad be ef") + "y", std::string(16, 'x') + hex_bytes("00") + "y", "match: 0x00000013: de ad be ef \n Done: 1 matches.\n", 0},
      {"offsets in lower-case hex", {"-v", "-s", "41"}, "A" + std::string(170, 'x') + "A", std::string(170, 'x'), "match: 0x00000000: 41 \nmatch: 0x000000ab: 41 \n Done: 2 matches.\n", 0},
      {"dump of a 256-byte match on one line", {"-v", "-s", repeat("41", 256)}, std::string(256, 'A'), "", "match: 0x000000ff: " + repeat("41 ", 256) + "\n Done: 1 matches.\n", 0},
      {"dump of a 300-byte match on one line", {"-v", "-s", repeat("41", 300)}, std::string(300, 'A'), "", "match: 0x0000012b: " + repeat("41 ", 300) + "\n Done: 1 matches.\n", 0},
      {"dump of a 512-byte match on one line", {"-v", "-s", repeat("41", 512)}, std::string(512, 'A'), "", "match: 0x000001ff: " + repeat("41 ", 512) + "\n Done: 1 matches.\n", 0},
      {"-vv adds nothing", {"-vv", "-s", "41", "-r", "42"}, "A", "B", one_match_at_0, 0},
      {"-vvv: replacement lines, an empty mask dump without a replace mask", {"-vvv", "-s", "4142", "-r", "58595a"}, "zAB", "zXYZ",
       "match: 0x00000002: 41 42 \n"
       "replacement (mask): 0x00000002: \n"
       "replacement (nonmask): 0x00000002: 58 59 5a \n"
       " Done: 1 matches.\n", 0},
      {"-vvv without a replacement: only the match line", {"-vvv", "-s", "41"}, "A", "", one_match_at_0, 0},
      {"-vvv with an empty replacement", {"-vvv", "-s", "41", "-r", ""}, "A", "",
       "match: 0x00000000: 41 \n"
       "replacement (mask): 0x00000000: \n"
       "replacement (nonmask): 0x00000000: \n"
       " Done: 1 matches.\n", 0},
      {"-vvv with a replace mask: no detail lines", {"-vvv", "-s", "1234", "-r", "ABCDEF", "-R", "F00F"}, hex_bytes("12 34"), hex_bytes("a2 3d ef"),
       "match: 0x00000001: 12 34 \n"
       "replacement (mask): 0x00000001: a2 3d \n"
       "replacement (nonmask): 0x00000001: ef \n"
       " Done: 1 matches.\n", 0},
      {"-vvvv without a replace mask: no detail lines", {"-vvvv", "-s", "41", "-r", "42"}, "A", "B",
       "match: 0x00000000: 41 \n"
       "replacement (mask): 0x00000000: \n"
       "replacement (nonmask): 0x00000000: 42 \n"
       " Done: 1 matches.\n", 0},
      {"-vvvv: match, detail and replacement lines for each match in turn", {"-vvvv", "-s", "1234", "-r", "ABCDEF", "-R", "F00F"}, hex_bytes("00 12 34 56 12 34"), hex_bytes("00 a2 3d ef 56 a2 3d ef"),
       "match: 0x00000002: 12 34 \n"
       "source string:  12 34 \n"
       "replace string: ab cd ef \n"
       "replace mask:   f0 0f \n"
       "result:         a2 3d \n"
       "replacement (mask): 0x00000002: a2 3d \n"
       "replacement (nonmask): 0x00000002: ef \n"
       "match: 0x00000005: 12 34 \n"
       "source string:  12 34 \n"
       "replace string: ab cd ef \n"
       "replace mask:   f0 0f \n"
       "result:         a2 3d \n"
       "replacement (mask): 0x00000005: a2 3d \n"
       "replacement (nonmask): 0x00000005: ef \n"
       " Done: 2 matches.\n", 0},
  });
}
// clang-format on

// Matches at and across the 1024-byte read blocks and the 2048-byte output
// buffer, through real pipes.
TEST(CliTest, BlockEdges) {
  // Four blocks of 1024 and four bytes more. The filler is no byte of the pattern, so it can
  // neither start nor extend a match.
  std::string input(4100, '.');
  const std::string match = hex_bytes("de ad be ef");
  // The first match covers 1022 to 1025, across the first block edge. The second covers 2046 to
  // 2049, across a block edge and the size of the output buffer. The third, 4092 to 4095, ends
  // exactly on the last byte of the fourth block.
  for (std::size_t at : {1022u, 2046u, 4092u}) input.replace(at, 4, match);
  input.replace(3000, 4, hex_bytes("de ad be 00"));  // fails on its fourth byte
  // Fails on the first byte of the fourth block, which is not tried again.
  input.replace(3070, 6, hex_bytes("de ad de ad be ef"));
  // Copied once the near misses are in place, so that they are expected to come out unchanged.
  std::string expected = input;
  // CAFE is as long as the match it replaces, so the offsets stay valid in the expected text.
  for (std::size_t at : {4092u, 2046u, 1022u}) expected.replace(at, 4, "CAFE");
  std::string reports;
  char line[64];
  // Ascending, as the reports come in input order.
  for (std::size_t at : {1022u, 2046u, 4092u}) {
    // at + 3 is the last byte of the four: 0x401, 0x801 and 0xfff. A line has 32 characters and
    // its terminator, well within the buffer.
    std::snprintf(line, sizeof line, "match: 0x%08zx: de ad be ef \n", at + 3);
    reports += line;
  }
  // clang-format off
  run_rows({
      {"matches across block edges", {"-v", "-s", "deadbeef", "-r", "43414645"}, input, expected, reports + " Done: 3 matches.\n", 0},
      {"2049 bytes unchanged", {"-s", "ff"}, std::string(2049, 'x'), std::string(2049, 'x'), "", 1},
      {"input ending inside an attempt after a block", {"-s", "41424344"}, std::string(1024, 'x') + "ABC", std::string(1024, 'x') + "ABC", "", 1},
  });
  // clang-format on
}

}  // namespace
