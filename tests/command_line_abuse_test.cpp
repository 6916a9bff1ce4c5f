// Hostile and malformed command lines through the built binary: texts at and past the
// length limit, bytes outside ASCII, empty strings, -b anywhere, repeated options,
// options after "--", POSIXLY_CORRECT. Each has its exact messages and status, none may
// end by a signal, and none may leave a file that it should not.
#include <gtest/gtest.h>

#include <string>

#include "black_box.h"
#include "test_support.h"

namespace {

// Second line of the too-long message for -s, -S, -r, -R and -p alike; each row puts the line
// naming its own text in front.
const std::string buf_len = "You might have to modify BUF_LEN and recompile...sorry!\n";
// Also the answer to an empty search string without -S, as the lengths are compared before
// emptiness is looked at.
const std::string mask_length =
    "Search mask length != search string length, I don't know what do do!\n";
// Reached when the search string and the mask both clean to nothing: their lengths then agree, and
// the check for an empty search comes next.
const std::string empty_search =
    "Error: the search string is empty, there is nothing to search for.\n";
// Follows the parser's own line about the bad option. The letter shown is '?' in each case, which
// is what getopt returns for an unknown letter and for a missing argument; the real letter stands
// in the line before.
const std::string parser_tail =
    "Command line parser: I don't understand option '-?'.\nRun with no options for help\n";
// The longest text accepted, yet without a digit, so it counts as empty rather than as too long.
const std::string separators_1024 = repeat("-", 1024);
// One character over the limit. It would clean to nothing, so a refusal for length shows that the
// raw text is what gets counted.
const std::string separators_1025 = repeat("-", 1025);
// Exactly at the limit, so one added space is enough to have it refused.
const std::string binary_a_128 = repeat("01000001", 128);  // 1024 binary digits: 128 bytes of 41
// Given to single rows as an addition to their environment. One row sets the variable to an empty
// value instead, as being set is what counts.
const std::string posixly_correct = "POSIXLY_CORRECT=1";

// clang-format off
TEST(CommandLineAbuse, TextsAtAndPastTheLengthLimit) {
  // Counted before cleaning, separators included.
  run_rows({
      {"1024 separators are an empty search", {"-s", separators_1024}, "A", "", mask_length, 1},
      {"1024 separators for search and mask", {"-s", separators_1024, "-S", separators_1024}, "A", "", empty_search, 1},
      {"digits at the end of a 1024-character text are used", {"-s", repeat("-", 1022) + "41", "-r", repeat(" ", 1022) + "42"}, "xAy", "xBy", "", 0},
      {"1024 binary digits are a 128-byte search", {"-r", "42", "-b", "-s", binary_a_128}, repeat("A", 128), "B", "", 0},
      {"-s of 1025 separators", {"-s", separators_1025}, "A", "", "The search string is longer than the buffer :(\n" + buf_len, 1},
      {"-S of 1025 separators", {"-s", "41", "-S", separators_1025}, "A", "", "The search mask is longer than the buffer :(\n" + buf_len, 1},
      {"-r of 1025 separators", {"-s", "41", "-r", separators_1025}, "A", "", "The replacement string is longer than the buffer :(\n" + buf_len, 1},
      {"-R of 1025 separators", {"-s", "41", "-R", separators_1025}, "A", "", "The replace mask is longer than the buffer :(\n" + buf_len, 1},
      {"-p of 1025 separators", {"-p", separators_1025}, "", "", "The raw output string is longer than the buffer :(\n" + buf_len, 1},
      {"1024 binary digits and one space", {"-b", "-s", binary_a_128 + " "}, "A", "", "The search string is longer than the buffer :(\n" + buf_len, 1},
      {"a text of 100000 characters", {"-s", repeat("41", 50000)}, "A", "", "The search string is longer than the buffer :(\n" + buf_len, 1},
      {"an earlier -o stays created and empty after a too-long text", {"-o", "out", "-r", separators_1025}, "", "", "The replacement string is longer than the buffer :(\n" + buf_len, 1, {}, {{"out", ""}}},
  });
}

// The literals are split after some escapes because a hex escape takes in every hex digit that
// follows: "\xff" and "4" written together would be read as one value too large for a char.
// Joined, the first text cleans to 41. An option letter is a single byte, so the message names c3
// alone, the first half of the two-byte character.
TEST(CommandLineAbuse, BytesOutsideAsciiAreSeparators) {
  // Never digits, in both kinds of text.
  run_rows({
      {"non-ASCII bytes around hex digits", {"-s", "\xc3\xa9\xff" "4\x80" "1\xef\xbc\xa1", "-r", "\xe2\x82\xac" "42"}, "AxA", "BxB", "", 0},
      {"non-ASCII bytes around binary digits", {"-b", "-s", "\xb9\xb2" "0100\xc2\xa0" "0001\xff"}, "xA", "x", "", 0},
      {"only non-ASCII bytes", {"-s", "\xaa\xbb\xcc\xdd\xee\xff", "-S", "\xa0\xb0"}, "A", "", empty_search, 1},
      {"a non-ASCII option letter", {"-\xc3\xa9", "-s", "41"}, "A", "", "{program}: invalid option -- '\xc3'\n" + parser_tail, 1},
      {"a non-ASCII output file name", {"-o", "\xff\xfe.bin", "-s", "41", "-r", "42"}, "A", "", "", 0, {}, {{"\xff\xfe.bin", "B"}}},
  });
}

// An empty argument is still an argument: -i and -o try to open the empty name and fail instead of
// falling back to the standard streams.
TEST(CommandLineAbuse, EmptyStrings) {
  // An empty replacement deletes the match, while an empty replace mask leaves the replacement
  // whole, so A becomes B. An empty -p succeeds without output but, like other raw output, ends
  // with status 1.
  run_rows({
      {"empty search", {"-s", ""}, "A", "", mask_length, 1},
      {"empty search and mask", {"-s", "", "-S", ""}, "A", "", empty_search, 1},
      {"empty mask alone", {"-S", ""}, "A", "", mask_length, 1},
      {"empty replacement deletes", {"-s", "41", "-r", ""}, "xAyA", "xy", "", 0},
      {"empty replace mask is no mask", {"-s", "41", "-r", "42", "-R", ""}, "A", "B", "", 0},
      {"empty raw output writes nothing", {"-p", ""}, "", "", "", 1},
      {"empty input file name", {"-i", "", "-s", "41"}, "", "", "Reading from  ...\nError opening input file \n", 1},
      {"empty output file name", {"-o", "", "-s", "41"}, "A", "", "Error opening output file \n", 1},
      {"empty non-option arguments are skipped", {"", "-s", "41", "", "-r", "42", ""}, "A", "B", "", 0},
  });
}

// Texts read before -b keep their hex meaning, so both kinds can meet in one command: 41 in hex
// with a mask of eight binary ones is one byte against one. After -b the text "41" keeps just its
// 1, which is no multiple of 8. As the text of -s, "-b" is data: the dash is dropped and one hex
// digit, B, is left.
TEST(CommandLineAbuse, BinaryFlagInEveryPosition) {
  // -b applies to the texts read after it.
  run_rows({
      {"-b first", {"-b", "-s", "01000001", "-r", "01000010"}, "xA", "xB", "", 0},
      {"-b between", {"-s", "41", "-b", "-r", "0100 0010"}, "xA", "xB", "", 0},
      {"-b last has no effect", {"-s", "41", "-r", "42", "-b"}, "xA", "xB", "", 0},
      {"-b twice", {"-b", "-s", "01000001", "-b", "-r", "01000010"}, "A", "B", "", 0},
      {"-b before a hex text", {"-b", "-s", "41"}, "A", "", "Error: invalid binary string: 1, length must be a multiple of 8.\n", 1},
      {"-b grouped with -v and -s", {"-vbs", "01000001"}, "xA", "x", "match: 0x00000001: 41 \n Done: 1 matches.\n", 0},
      {"-b taken as the text of -s", {"-s", "-b"}, "A", "", "Error: invalid hex string: B, length must be a multiple of two.\n", 1},
      {"-b between a search and its mask", {"-s", "41", "-b", "-S", "11111111"}, "A", "", "", 0},
  });
}

// With two -i both files are opened and reported but just the second is read, so "yAz" gives "yz"
// and nothing of x appears; a missing first file ends the run before the second is tried. The 5000
// v are one grouped argument and report what -vvvv does without a replace mask.
TEST(CommandLineAbuse, RepeatedOptions) {
  // The last one counts; an earlier -o has created its file.
  run_rows({
      {"repeated -s", {"-s", "41", "-s", "42", "-r", "43"}, "AB", "AC", "", 0},
      {"repeated -r", {"-s", "41", "-r", "42", "-r", ""}, "AB", "B", "", 0},
      {"repeated -o", {"-o", "first", "-o", "second", "-s", "41", "-r", "42"}, "A", "", "", 0, {}, {{"first", ""}, {"second", "B"}}},
      {"repeated -i", {"-i", "x", "-i", "y", "-s", "41"}, "", "yz", "Reading from  x...\nReading from  y...\n", 0, {{"x", "xA"}, {"y", "yAz"}}},
      {"repeated -i, the first missing", {"-i", "missing", "-i", "y", "-s", "41"}, "", "", "Reading from  missing...\nError opening input file missing\n", 1, {{"y", "A"}}},
      {"thousands of -v", {"-" + repeat("v", 5000), "-s", "41", "-r", "42"}, "A", "B", "match: 0x00000000: 41 \nreplacement (mask): 0x00000000: \nreplacement (nonmask): 0x00000000: 42 \n Done: 1 matches.\n", 0},
  });
}

// An option that needs a text takes the next argument whatever it is, so "--" after -s is its
// text, cleans to nothing and does not end the options. absent() states that a file must not exist
// afterwards, which shows that an ignored -o was never acted on.
TEST(CommandLineAbuse, EndOfTheOptions) {
  // "--" ends the options; non-options are skipped, unless POSIXLY_CORRECT is set: then the
  // first one ends the options.
  run_rows({
      {"-r after -- is ignored", {"-s", "41", "--", "-r", "42"}, "xA", "x", "", 0},
      {"-s after -- is ignored", {"--", "-s", "41"}, "A", "", "", 1},
      {"-o after -- creates nothing", {"-o", "a", "--", "-o", "b", "-s", "41"}, "A", "", "", 1, {}, {{"a", ""}, absent("b")}},
      {"-- as the text of -s", {"-s", "--"}, "A", "", mask_length, 1},
      {"POSIXLY_CORRECT: non-option before -r", {"-s", "41", "stray", "-r", "42"}, "xA", "x", "", 0, {}, {}, {.environment_additions = {posixly_correct}}},
      {"POSIXLY_CORRECT: non-option first", {"stray", "-o", "a", "-s", "41"}, "A", "", "", 1, {}, {absent("a")}, {.environment_additions = {posixly_correct}}},
      {"POSIXLY_CORRECT: an empty argument ends the options", {"-s", "41", "", "-r", "42"}, "A", "", "", 0, {}, {}, {.environment_additions = {"POSIXLY_CORRECT="}}},
  });
}

// Parsing stops at the first bad option: the valid -s after it never runs and the input is not
// copied, but an -o read earlier has already created its file.
TEST(CommandLineAbuse, MalformedOptions) {
  // A lone dash is skipped like other non-option arguments. In "-vx" the v is accepted before x is
  // refused. A name of 5000 characters is too long for the system to open, and the message must
  // still print it in full; for -i the "Reading from" line comes before the attempt.
  run_rows({
      {"-s without its text", {"-s"}, "A", "", "{program}: option requires an argument -- 's'\n" + parser_tail, 1},
      {"-o without its name after an -o", {"-o", "a", "-o"}, "A", "", "{program}: option requires an argument -- 'o'\n" + parser_tail, 1, {}, {{"a", ""}}},
      {"a colon as an option letter", {"-:", "-s", "41"}, "A", "", "{program}: invalid option -- ':'\n" + parser_tail, 1},
      {"a lone dash is a non-option", {"-", "-s", "41", "-r", "42"}, "A", "B", "", 0},
      {"an unknown letter after good ones", {"-o", "a", "-vx", "-s", "41"}, "A", "", "{program}: invalid option -- 'x'\n" + parser_tail, 1, {}, {{"a", ""}}},
      {"an output name of 5000 characters", {"-o", repeat("n", 5000), "-s", "41"}, "A", "", "Error opening output file " + repeat("n", 5000) + "\n", 1},
      {"an input name of 5000 characters", {"-i", repeat("n", 5000), "-s", "41"}, "", "", "Reading from  " + repeat("n", 5000) + "...\nError opening input file " + repeat("n", 5000) + "\n", 1},
  });
}
// clang-format on

}  // namespace
