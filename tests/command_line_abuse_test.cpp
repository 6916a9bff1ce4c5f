// Hostile and malformed command lines through the built binary: texts at and past the
// length limit, bytes outside ASCII, empty strings, -b anywhere, repeated options,
// options after "--", POSIXLY_CORRECT. Each has its exact messages and status, none may
// end by a signal, and none may leave a file that it should not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "process_runner.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

const std::string kBufLen = "You might have to modify BUF_LEN and recompile...sorry!\n";
const std::string kMaskLength =
    "Search mask length != search string length, I don't know what do do!\n";
const std::string kEmptySearch =
    "Error: the search string is empty, there is nothing to search for.\n";
const std::string kParserTail =
    "Command line parser: I don't understand option '-?'.\nRun with no options for help\n";

std::string repeat(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t k = 0; k < times; ++k) text += piece;
  return text;
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string standard_input;
  std::string out;
  std::string err;  // "{0}" stands for the program path, as the option parser prints it
  int status;
  Files files_before = {};
  Files files_after = {};  // the whole working directory afterwards
  std::vector<std::string> environment = {};
};

std::string with_program(std::string text) {
  for (std::size_t at; (at = text.find("{0}")) != std::string::npos;) {
    text.replace(at, 3, rebyte_path());
  }
  return text;
}

Files directory_contents(const fs::path& dir) {
  Files files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] = {std::istreambuf_iterator<char>(in),
                                               std::istreambuf_iterator<char>()};
  }
  return files;
}

const std::string k1024Separators = repeat("-", 1024);
const std::string k1025Separators = repeat("-", 1025);
const std::string kA512 = repeat("41", 512);        // 1024 hex digits: 512 bytes of 41
const std::string kA128 = repeat("01000001", 128);  // 1024 binary digits: 128 bytes of 41

const std::vector<Case> kCases = {
    // Length limit: counted before cleaning, separators included.
    {"1024 separators are an empty search", {"-s", k1024Separators}, "A", "", kMaskLength, 1},
    {"1024 separators for search and mask",
     {"-s", k1024Separators, "-S", k1024Separators},
     "A",
     "",
     kEmptySearch,
     1},
    {"digits at the end of a 1024-character text are used",
     {"-s", repeat("-", 1022) + "41", "-r", repeat(" ", 1022) + "42"},
     "xAy",
     "xBy",
     "",
     0},
    {"1024 hex digits are a 512-byte search",
     {"-s", kA512, "-r", ""},
     repeat("A", 513) + "z",
     "Az",
     "",
     0},
    {"1024 binary digits are a 128-byte search",
     {"-r", "42", "-b", "-s", kA128},
     repeat("A", 128),
     "B",
     "",
     0},
    {"-s of 1025 separators",
     {"-s", k1025Separators},
     "A",
     "",
     "The search string is longer than the buffer :(\n" + kBufLen,
     1},
    {"-S of 1025 separators",
     {"-s", "41", "-S", k1025Separators},
     "A",
     "",
     "The search mask is longer than the buffer :(\n" + kBufLen,
     1},
    {"-r of 1025 separators",
     {"-s", "41", "-r", k1025Separators},
     "A",
     "",
     "The replacement string is longer than the buffer :(\n" + kBufLen,
     1},
    {"-R of 1025 separators",
     {"-s", "41", "-R", k1025Separators},
     "A",
     "",
     "The replace mask is longer than the buffer :(\n" + kBufLen,
     1},
    {"-p of 1025 separators",
     {"-p", k1025Separators},
     "",
     "",
     "The raw output string is longer than the buffer :(\n" + kBufLen,
     1},
    {"1024 binary digits and one space",
     {"-b", "-s", kA128 + " "},
     "A",
     "",
     "The search string is longer than the buffer :(\n" + kBufLen,
     1},
    {"a text of 100000 characters",
     {"-s", repeat("41", 50000)},
     "A",
     "",
     "The search string is longer than the buffer :(\n" + kBufLen,
     1},
    {"an earlier -o stays created and empty after a too-long text",
     {"-o", "out", "-r", k1025Separators},
     "",
     "",
     "The replacement string is longer than the buffer :(\n" + kBufLen,
     1,
     {},
     {{"out", ""}}},

    // Bytes outside ASCII are separators, never digits, in both kinds of text.
    {"non-ASCII bytes around hex digits",
     {"-s",
      "\xc3\xa9\xff"
      "4\x80"
      "1\xef\xbc\xa1",
      "-r",
      "\xe2\x82\xac"
      "42"},
     "AxA",
     "BxB",
     "",
     0},
    {"non-ASCII bytes around binary digits",
     {"-b", "-s",
      "\xb9\xb2"
      "0100\xc2\xa0"
      "0001\xff"},
     "xA",
     "x",
     "",
     0},
    {"only non-ASCII bytes",
     {"-s", "\xaa\xbb\xcc\xdd\xee\xff", "-S", "\xa0\xb0"},
     "A",
     "",
     kEmptySearch,
     1},
    {"a non-ASCII option letter",
     {"-\xc3\xa9", "-s", "41"},
     "A",
     "",
     "{0}: invalid option -- '\xc3'\n" + kParserTail,
     1},
    {"a non-ASCII output file name",
     {"-o", "\xff\xfe.bin", "-s", "41", "-r", "42"},
     "A",
     "",
     "",
     0,
     {},
     {{"\xff\xfe.bin", "B"}}},

    // Empty strings.
    {"empty search", {"-s", ""}, "A", "", kMaskLength, 1},
    {"empty search and mask", {"-s", "", "-S", ""}, "A", "", kEmptySearch, 1},
    {"empty mask alone", {"-S", ""}, "A", "", kMaskLength, 1},
    {"empty replacement deletes", {"-s", "41", "-r", ""}, "xAyA", "xy", "", 0},
    {"empty replace mask is no mask", {"-s", "41", "-r", "42", "-R", ""}, "A", "B", "", 0},
    {"empty raw output writes nothing", {"-p", ""}, "", "", "", 1},
    {"empty input file name",
     {"-i", "", "-s", "41"},
     "",
     "",
     "Reading from  ...\nError opening input file \n",
     1},
    {"empty output file name", {"-o", "", "-s", "41"}, "A", "", "Error opening output file \n", 1},
    {"empty non-option arguments are skipped",
     {"", "-s", "41", "", "-r", "42", ""},
     "A",
     "B",
     "",
     0},

    // -b in every position: it applies to the texts read after it.
    {"-b first", {"-b", "-s", "01000001", "-r", "01000010"}, "xA", "xB", "", 0},
    {"-b between", {"-s", "41", "-b", "-r", "0100 0010"}, "xA", "xB", "", 0},
    {"-b last has no effect", {"-s", "41", "-r", "42", "-b"}, "xA", "xB", "", 0},
    {"-b twice", {"-b", "-s", "01000001", "-b", "-r", "01000010"}, "A", "B", "", 0},
    {"-b before a hex text",
     {"-b", "-s", "41"},
     "A",
     "",
     "Error: invalid binary string: 1, length must be a multiple of 8.\n",
     1},
    {"-b grouped with -v and -s",
     {"-vbs", "01000001"},
     "xA",
     "x",
     "match: 0x00000001: 41 \n Done: 1 matches.\n",
     0},
    {"-b taken as the text of -s",
     {"-s", "-b"},
     "A",
     "",
     "Error: invalid hex string: B, length must be a multiple of two.\n",
     1},
    {"-b between a search and its mask", {"-s", "41", "-b", "-S", "11111111"}, "A", "", "", 0},

    // Repeated options: the last one counts; an earlier -o has created its file.
    {"repeated -s", {"-s", "41", "-s", "42", "-r", "43"}, "AB", "AC", "", 0},
    {"repeated -r", {"-s", "41", "-r", "42", "-r", ""}, "AB", "B", "", 0},
    {"repeated -o",
     {"-o", "first", "-o", "second", "-s", "41", "-r", "42"},
     "A",
     "",
     "",
     0,
     {},
     {{"first", ""}, {"second", "B"}}},
    {"repeated -i",
     {"-i", "x", "-i", "y", "-s", "41"},
     "",
     "yz",
     "Reading from  x...\nReading from  y...\n",
     0,
     {{"x", "xA"}, {"y", "yAz"}},
     {{"x", "xA"}, {"y", "yAz"}}},
    {"repeated -i, the first missing",
     {"-i", "missing", "-i", "y", "-s", "41"},
     "",
     "",
     "Reading from  missing...\nError opening input file missing\n",
     1,
     {{"y", "A"}},
     {{"y", "A"}}},
    {"thousands of -v",
     {"-" + repeat("v", 5000), "-s", "41", "-r", "42"},
     "A",
     "B",
     "match: 0x00000000: 41 \nreplacement (mask): 0x00000000: \n"
     "replacement (nonmask): 0x00000000: 42 \n Done: 1 matches.\n",
     0},

    // "--" ends the options.
    {"-r after -- is ignored", {"-s", "41", "--", "-r", "42"}, "xA", "x", "", 0},
    {"-s after -- is ignored", {"--", "-s", "41"}, "A", "", "", 1},
    {"-o after -- creates nothing",
     {"-o", "a", "--", "-o", "b", "-s", "41"},
     "A",
     "",
     "",
     1,
     {},
     {{"a", ""}}},
    {"-- as the text of -s", {"-s", "--"}, "A", "", kMaskLength, 1},

    // Non-options are skipped, unless POSIXLY_CORRECT is set: then the first one ends the options.
    {"non-option before -r", {"-s", "41", "stray", "-r", "42"}, "xA", "xB", "", 0},
    {"POSIXLY_CORRECT: non-option before -r",
     {"-s", "41", "stray", "-r", "42"},
     "xA",
     "x",
     "",
     0,
     {},
     {},
     {"POSIXLY_CORRECT=1"}},
    {"POSIXLY_CORRECT: non-option first",
     {"stray", "-o", "a", "-s", "41"},
     "A",
     "",
     "",
     1,
     {},
     {},
     {"POSIXLY_CORRECT=1"}},
    {"POSIXLY_CORRECT: an empty argument ends the options",
     {"-s", "41", "", "-r", "42"},
     "A",
     "",
     "",
     0,
     {},
     {},
     {"POSIXLY_CORRECT="}},

    // Malformed options.
    {"-s without its text",
     {"-s"},
     "A",
     "",
     "{0}: option requires an argument -- 's'\n" + kParserTail,
     1},
    {"-o without its name after an -o",
     {"-o", "a", "-o"},
     "A",
     "",
     "{0}: option requires an argument -- 'o'\n" + kParserTail,
     1,
     {},
     {{"a", ""}}},
    {"a colon as an option letter",
     {"-:", "-s", "41"},
     "A",
     "",
     "{0}: invalid option -- ':'\n" + kParserTail,
     1},
    {"a lone dash is a non-option", {"-", "-s", "41", "-r", "42"}, "A", "B", "", 0},
    {"an unknown letter after good ones",
     {"-o", "a", "-vx", "-s", "41"},
     "A",
     "",
     "{0}: invalid option -- 'x'\n" + kParserTail,
     1,
     {},
     {{"a", ""}}},
    {"an output name of 5000 characters",
     {"-o", repeat("n", 5000), "-s", "41"},
     "A",
     "",
     "Error opening output file " + repeat("n", 5000) + "\n",
     1},
    {"an input name of 5000 characters",
     {"-i", repeat("n", 5000), "-s", "41"},
     "",
     "",
     "Reading from  " + repeat("n", 5000) + "...\nError opening input file " + repeat("n", 5000) +
         "\n",
     1},
};

TEST(CommandLineAbuse, EachCaseHasItsMessagesStatusAndFiles) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    char pattern[] = "/tmp/rebyte-abuse-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    for (const auto& [name, content] : c.files_before) {
      std::ofstream(dir / name, std::ios::binary) << content;
    }
    ProcessOptions options;
    options.standard_input = c.standard_input;
    options.working_directory = dir.string();
    options.environment_additions = c.environment;
    options.timeout_seconds = 60;
    const ProcessResult result = run_rebyte(c.args, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, with_program(c.err));
    EXPECT_EQ(directory_contents(dir), c.files_after);
    fs::remove_all(dir);
  }
}

// A name longer than the name buffers, valid through nested directories, is used whole.
TEST(CommandLineAbuse, OutputNameLongerThanTheBufferIsUsedWhole) {
  char pattern[] = "/tmp/rebyte-abuse-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  std::string name;
  for (int level = 0; level < 6; ++level) name += repeat(std::string(1, 'a' + level), 200) + "/";
  fs::create_directories(dir / name);
  name += "out";
  ASSERT_GT(name.size(), 1200u);
  ProcessOptions options;
  options.standard_input = "xA";
  options.working_directory = dir.string();
  const ProcessResult result = run_rebyte({"-v", "-o", name, "-s", "41", "-r", "42"}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "Writing to " + name + "...\nmatch: 0x00000001: 41 \n Done: 1 matches.\n");
  std::ifstream in(dir / name, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
            "xB");
  fs::remove_all(dir);
}

}  // namespace
