// Black-box tests through the built binary: options, messages, files and exit
// status. Each row is one run: arguments, standard input, what must appear on
// standard output and standard error, the status, and the files around it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "expected_usage.h"
#include "process_runner.h"

namespace {

namespace fs = std::filesystem;

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/rebyte-cli-XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Bytes from hex digits, spaces ignored.
std::string h(const std::string& text) {
  std::string digits, bytes;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  for (std::size_t k = 0; k + 1 < digits.size(); k += 2) {
    bytes += static_cast<char>(std::stoi(digits.substr(k, 2), nullptr, 16));
  }
  return bytes;
}

// The text followed by dashes up to the given number of characters.
std::string padded(const std::string& text, std::size_t length) {
  return text + std::string(length - text.size(), '-');
}

std::string repeated(const std::string& text, std::size_t times) {
  std::string result;
  for (std::size_t k = 0; k < times; ++k) result += text;
  return result;
}

std::string with_dir(std::string text, const std::string& dir) {
  const std::string mark = "{dir}";
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
    text.replace(at, mark.size(), dir);
    at += dir.size();
  }
  return text;
}

// Exact comparison, except that "<*>" stands for any text within one line
// (the platform's own wording: getopt diagnostics, error texts of errno).
bool matches_pattern(const std::string& pattern, const std::string& text) {
  const std::string wildcard = "<*>";
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t at = pattern.find(wildcard); at != std::string::npos;
       at = pattern.find(wildcard, start)) {
    pieces.push_back(pattern.substr(start, at - start));
    start = at + wildcard.size();
  }
  pieces.push_back(pattern.substr(start));
  if (pieces.size() == 1) return pattern == text;
  if (text.compare(0, pieces.front().size(), pieces.front()) != 0) return false;
  std::size_t pos = pieces.front().size();
  auto gap_ok = [&text](std::size_t from, std::size_t to) { return text.find('\n', from) >= to; };
  for (std::size_t k = 1; k + 1 < pieces.size(); ++k) {
    const std::size_t found = text.find(pieces[k], pos);
    if (found == std::string::npos || !gap_ok(pos, found)) return false;
    pos = found + pieces[k].size();
  }
  const std::string& last = pieces.back();
  if (text.size() < pos + last.size()) return false;
  const std::size_t tail = text.size() - last.size();
  return text.compare(tail, last.size(), last) == 0 && gap_ok(pos, tail);
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

using Files = std::vector<std::pair<std::string, std::string>>;  // name in the directory, content

struct Row {
  const char* name;
  std::vector<std::string> arguments;  // "{dir}" is the row's temporary directory
  std::string standard_input;
  std::string expected_out;
  std::string expected_err;  // "{dir}" as above; "<*>" is any text within a line
  int status;
  Files files_before = {};
  Files files_after = {};  // each must exist with exactly this content
  std::vector<std::string> environment = {};
};

void run_rows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    for (const auto& [name, content] : row.files_before) {
      const fs::path path = fs::path(dir.path()) / name;
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << content;
    }
    std::vector<std::string> arguments;
    for (const auto& argument : row.arguments) arguments.push_back(with_dir(argument, dir.path()));
    ProcessOptions options;
    options.standard_input = row.standard_input;
    options.environment_additions = row.environment;
    const ProcessResult result = run_rebyte(arguments, options);

    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.out, row.expected_out);
    const std::string expected_err = with_dir(row.expected_err, dir.path());
    EXPECT_TRUE(matches_pattern(expected_err, result.err)) << "standard error, expected:\n"
                                                           << expected_err << "actual:\n"
                                                           << result.err;
    for (const auto& [name, content] : row.files_after) {
      const fs::path path = fs::path(dir.path()) / name;
      EXPECT_TRUE(fs::exists(path)) << name;
      EXPECT_EQ(read_file(path), content) << name;
    }
  }
}

const std::string parser_rejects =
    "<*>\n"
    "Command line parser: I don't understand option '-?'.\n"
    "Run with no options for help\n";
const std::string mask_mismatch =
    "Search mask length != search string length, I don't know what do do!\n";
const std::string clamp_warning =
    "Replace mask is longer than either either the search string or replacement string,\n"
    "ignoring extra mask.\n";
const std::string puke_and_search = "I don't know how to puke and search at the same time.: <*>\n";
const std::string buf_len_line = "You might have to modify BUF_LEN and recompile...sorry!\n";

TEST(CliTest, NoArgumentsPrintsTheUsageText) {
  const std::string& usage = expected_usage;
  ProcessOptions options;
  options.standard_input = "A";  // not read
  const ProcessResult result = run_rebyte({}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, usage);
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 20);
}

TEST(CliTest, OptionsAndArguments) {
  run_rows({
      {"only -v does nothing", {"-v"}, "A", "", "", 1},
      {"only non-option arguments do nothing", {"foo", "bar"}, "A", "", "", 1},
      {"replace on standard input",
       {"-s", "776f726c64", "-r", "7468657265"},
       "hello world\n",
       "hello there\n",
       "",
       0},
      {"non-option arguments among the options are ignored",
       {"foo", "-s", "41", "bar", "-r", "42", "baz"},
       "xAy",
       "xBy",
       "",
       0},
      {"with POSIXLY_CORRECT the first non-option ends the options",
       {"foo", "-s", "41"},
       "xAy",
       "",
       "",
       1,
       {},
       {},
       {"POSIXLY_CORRECT=1"}},
      {"-- ends the options", {"--", "-s", "41"}, "xAy", "", "", 1},
      {"argument written onto its letter", {"-s41", "-r42"}, "xAy", "xBy", "", 0},
      {"grouped flags", {"-vvs", "41"}, "A", "", "match: 0x00000000: 41 \n Done: 1 matches.\n", 0},
      {"a repeated byte-string option replaces the earlier",
       {"-s", "41", "-s", "42"},
       "AB",
       "A",
       "",
       0},
      {"a replacement without a search has no effect", {"-r", "42"}, "A", "", "", 1},
      {"unknown option", {"-x", "-s", "41"}, "A", "", parser_rejects, 1},
      {"missing option argument", {"-s"}, "A", "", parser_rejects, 1},
      {"missing file name after other options", {"-v", "-i"}, "A", "", parser_rejects, 1},
  });
}

TEST(CliTest, InputAndOutputFiles) {
  const std::string deep = std::string(200, 'd') + "/" + std::string(200, 'e') + "/" +
                           std::string(200, 'f') + "/" + std::string(200, 'g') + "/" +
                           std::string(200, 'h');
  const std::string too_long_name = "{dir}/" + std::string(1100, 'n');
  run_rows({
      {"-i reports its file at every verbosity",
       {"-i", "{dir}/in", "-s", "41", "-r", "42"},
       "",
       "xBy",
       "Reading from  {dir}/in...\n",
       0,
       {{"in", "xAy"}}},
      {"-o without -v before it writes no message",
       {"-o", "{dir}/out", "-s", "41", "-r", "42"},
       "xAy",
       "",
       "",
       0,
       {},
       {{"out", "xBy"}}},
      {"-v before -o reports the output file",
       {"-v", "-o", "{dir}/out", "-s", "41"},
       "xAy",
       "",
       "Writing to {dir}/out...\nmatch: 0x00000001: 41 \n Done: 1 matches.\n",
       0,
       {},
       {{"out", "xy"}}},
      {"-v after -o: no output-file message",
       {"-o", "{dir}/out", "-v", "-s", "41"},
       "xAy",
       "",
       "match: 0x00000001: 41 \n Done: 1 matches.\n",
       0,
       {},
       {{"out", "xy"}}},
      {"file messages come in option order",
       {"-v", "-o", "{dir}/out", "-i", "{dir}/in", "-s", "41"},
       "",
       "",
       "Writing to {dir}/out...\nReading from  {dir}/in...\nmatch: 0x00000000: 41 \n"
       " Done: 1 matches.\n",
       0,
       {{"in", "A"}},
       {{"out", ""}}},
      {"-o empties an existing file",
       {"-o", "{dir}/out", "-s", "41"},
       "AA",
       "",
       "",
       0,
       {{"out", "old content"}},
       {{"out", ""}}},
      {"a repeated -i reads the last file",
       {"-i", "{dir}/a", "-i", "{dir}/b", "-s", "41", "-r", "42"},
       "",
       "bB",
       "Reading from  {dir}/a...\nReading from  {dir}/b...\n",
       0,
       {{"a", "aA"}, {"b", "bA"}}},
      {"a repeated -o leaves the first file created and empty",
       {"-o", "{dir}/a", "-o", "{dir}/b", "-s", "41", "-r", "42"},
       "xAy",
       "",
       "",
       0,
       {},
       {{"a", ""}, {"b", "xBy"}}},
      {"input file that does not exist",
       {"-i", "{dir}/missing", "-s", "41"},
       "A",
       "",
       "Reading from  {dir}/missing...\nError opening input file {dir}/missing\n",
       1},
      {"output file that cannot be created",
       {"-v", "-o", "{dir}/no/such/out", "-s", "41"},
       "A",
       "",
       "Writing to {dir}/no/such/out...\nError opening output file {dir}/no/such/out\n",
       1},
      {"-o file stays created and empty after bad hex",
       {"-o", "{dir}/out", "-s", "abc"},
       "A",
       "",
       "Error: invalid hex string: ABC, length must be a multiple of two.\n",
       1,
       {{"out", "old"}},
       {{"out", ""}}},
      {"-o file stays created and empty after a bad option",
       {"-o", "{dir}/out", "-x"},
       "A",
       "",
       parser_rejects,
       1,
       {},
       {{"out", ""}}},
      {"-o file stays created and empty after the mask check",
       {"-o", "{dir}/out", "-s", "41", "-S", "FFFF"},
       "A",
       "",
       mask_mismatch,
       1,
       {},
       {{"out", ""}}},
      {"-o file stays created and empty after a missing input",
       {"-o", "{dir}/out", "-i", "{dir}/missing", "-s", "41"},
       "A",
       "",
       "Reading from  {dir}/missing...\nError opening input file {dir}/missing\n",
       1,
       {},
       {{"out", ""}}},
      {"input name over 1024 characters is used whole",
       {"-i", "{dir}/" + deep + "/in", "-s", "41", "-r", "42"},
       "",
       "xBy",
       "Reading from  {dir}/" + deep + "/in...\n",
       0,
       {{deep + "/in", "xAy"}}},
      {"output name over 1024 characters is used whole",
       {"-v", "-o", "{dir}/" + deep + "/out", "-s", "41", "-r", "42"},
       "xAy",
       "",
       "Writing to {dir}/" + deep + "/out...\nmatch: 0x00000001: 41 \n Done: 1 matches.\n",
       0,
       {{deep + "/other", ""}},
       {{deep + "/out", "xBy"}}},
      {"a name the system refuses is reported whole",
       {"-i", too_long_name, "-s", "41"},
       "",
       "",
       "Reading from  " + too_long_name + "...\nError opening input file " + too_long_name + "\n",
       1},
  });
}

// A byte-string text may be 1024 characters long, separators included; one
// more and the option is refused before its text is looked at.
TEST(CliTest, ByteStringTextLimits) {
  const std::string search_too_long =
      "The search string is longer than the buffer :(\n" + buf_len_line;
  run_rows({
      {"-s of 1024 characters", {"-s", padded("41", 1024)}, "xAy", "xy", "", 0},
      {"-s of 1025 characters", {"-s", padded("41", 1025)}, "xAy", "", search_too_long, 1},
      {"-s of 1025 digits: too long, not an odd digit count",
       {"-s", std::string(1025, '4')},
       "A",
       "",
       search_too_long,
       1},
      {"-S of 1024 characters", {"-s", "41", "-S", padded("FF", 1024)}, "xAy", "xy", "", 0},
      {"-S of 1025 characters",
       {"-s", "41", "-S", padded("FF", 1025)},
       "xAy",
       "",
       "The search mask is longer than the buffer :(\n" + buf_len_line,
       1},
      {"-r of 1024 characters", {"-s", "41", "-r", padded("42", 1024)}, "xAy", "xBy", "", 0},
      {"-r of 1025 characters",
       {"-s", "41", "-r", padded("42", 1025)},
       "xAy",
       "",
       "The replacement string is longer than the buffer :(\n" + buf_len_line,
       1},
      {"-R of 1024 characters",
       {"-s", "41", "-r", "20", "-R", padded("20", 1024)},
       "xAy",
       "xay",
       "",
       0},
      {"-R of 1025 characters",
       {"-s", "41", "-r", "20", "-R", padded("20", 1025)},
       "xAy",
       "",
       "The replace mask is longer than the buffer :(\n" + buf_len_line,
       1},
      {"-p of 1024 characters", {"-p", padded("41", 1024)}, "", "A", "", 1},
      {"-p of 1024 digits writes 512 bytes",
       {"-p", std::string(1024, '7')},
       "",
       std::string(512, 'w'),
       "",
       1},
      {"-p of 1025 characters",
       {"-p", padded("41", 1025)},
       "",
       "",
       "The raw output string is longer than the buffer :(\n" + buf_len_line,
       1},
      {"-s of 1024 hex digits searches 512 bytes",
       {"-s", std::string(1024, '6'), "-r", "2a"},
       "x" + std::string(512, 'f') + std::string(511, 'f') + "y",
       "x*" + std::string(511, 'f') + "y",
       "",
       0},
  });
}

TEST(CliTest, HexAndBinaryTexts) {
  run_rows({
      {"odd hex digit count shows the cleaned text",
       {"-s", "a-b c"},
       "A",
       "",
       "Error: invalid hex string: ABC, length must be a multiple of two.\n",
       1},
      {"0x is no prefix",
       {"-r", "0x41"},
       "A",
       "",
       "Error: invalid hex string: 041, length must be a multiple of two.\n",
       1},
      {"hex is dropped in binary text",
       {"-b", "-s", "41"},
       "A",
       "",
       "Error: invalid binary string: 1, length must be a multiple of 8.\n",
       1},
      {"-b applies to the options after it only",
       {"-s", "41", "-b", "-r", "0100 0010"},
       "xAy",
       "xBy",
       "",
       0},
      {"after -b a hex replacement has no digits and deletes",
       {"-b", "-s", "0100 0001", "-r", "42"},
       "xAy",
       "xy",
       "",
       0},
      {"-b before -p", {"-b", "-p", "01000001 01000010"}, "", "AB", "", 1},
      {"a second -b does not clear the flag",
       {"-b", "-s", "01000001", "-b", "-r", "01000010"},
       "xAy",
       "xBy",
       "",
       0},
      {"hex in any case and with any separators",
       {"-s", "02----=+$#@1A-bf", "-r", "2A"},
       h("00 02 1a bf 00"),
       h("00 2a 00"),
       "",
       0},
  });
}

TEST(CliTest, MasksAndTheirChecks) {
  run_rows({
      {"the default search mask is exact", {"-s", "41"}, "aAa", "aa", "", 0},
      {"-S without -s", {"-S", "FF"}, "A", "", mask_mismatch, 1},
      {"-S shorter than -s", {"-s", "4142", "-S", "FF"}, "AB", "", mask_mismatch, 1},
      {"-S longer than -s", {"-s", "41", "-S", "FFFF"}, "AB", "", mask_mismatch, 1},
      {"-s without digits and no -S", {"-s", "zz"}, "A", "", mask_mismatch, 1},
      {"empty search string",
       {"-s", "zz", "-S", "zz", "-r", "41"},
       "A",
       "",
       "Error: the search string is empty, there is nothing to search for.\n",
       1},
      {"wildcard search",
       {"-s", "41 00 43", "-S", "FF 00 FF", "-r", "58595A"},
       "A.CAxCABD",
       "XYZXYZABD",
       "",
       0},
      {"search mask on some bits", {"-s", "40", "-S", "F0", "-r", "2A"}, "@AOP", "***P", "", 0},
      {"replace mask sets one bit", {"-s", "41", "-r", "20", "-R", "20"}, "AAB", "aaB", "", 0},
      {"replace mask over part of the replacement",
       {"-s", "1234", "-r", "ABCDEF", "-R", "F00F"},
       h("12 34 00"),
       h("a2 3d ef 00"),
       "",
       0},
      {"replace mask as long as both: no warning",
       {"-s", "4142", "-r", "6162", "-R", "2020"},
       "AB",
       "ab",
       "",
       0},
      {"replace mask longer than the replacement is cut to it",
       {"-s", "AABB", "-r", "CC", "-R", "F0F0"},
       h("aa bb"),
       h("ca"),
       clamp_warning,
       0},
      {"replace mask longer than the search string is cut to it",
       {"-s", "41", "-r", "4243", "-R", "0000"},
       "A",
       "AC",
       clamp_warning,
       0},
      {"replace mask against an empty replacement",
       {"-s", "41", "-r", "zz", "-R", "FF"},
       "xAy",
       "xy",
       clamp_warning,
       0},
      {"no clamp without a replacement", {"-s", "41", "-R", "FFFF"}, "xAy", "xy", "", 0},
      {"the clamp comes after the mask check",
       {"-s", "41", "-S", "FFFF", "-r", "42", "-R", "FFFF"},
       "A",
       "",
       mask_mismatch,
       1},
  });
}

TEST(CliTest, RawOutput) {
  run_rows({
      {"raw bytes, status 1", {"-p", "ABCDEF"}, "", h("ab cd ef"), "", 1},
      {"raw output does not copy the input", {"-p", "41"}, "xyz", "A", "", 1},
      {"raw bytes with -v", {"-v", "-p", "41"}, "", "A", "Puking binary to output\n", 1},
      {"raw text without digits writes nothing", {"-p", "zz"}, "", "", "", 1},
      {"raw bytes into a file", {"-p", "41", "-o", "{dir}/out"}, "", "", "", 1, {}, {{"out", "A"}}},
      {"the last -p counts", {"-p", "41", "-p", "42"}, "", "B", "", 1},
      {"-p with -s: a warning, the search runs, no raw bytes",
       {"-p", "41", "-s", "42"},
       "xBy",
       "xy",
       puke_and_search,
       0},
      {"-p with -s and no match", {"-p", "41", "-s", "42"}, "xy", "xy", puke_and_search, 1},
      {"-p with -s: warnings and reports in order",
       {"-v", "-p", "41", "-s", "42", "-r", "43", "-R", "FFFF"},
       "B",
       "C",
       clamp_warning + puke_and_search + "match: 0x00000000: 42 \n Done: 1 matches.\n",
       0},
  });
}

TEST(CliTest, MatchingThroughTheBinary) {
  run_rows({
      {"empty input", {"-s", "41"}, "", "", "", 1},
      {"the byte that fails is not retried", {"-s", "414142", "-r", "58"}, "AAAB", "AAAB", "", 1},
      {"no retry inside a longer attempt", {"-s", "41424143"}, "ABABAC", "ABABAC", "", 1},
      {"matching restarts after a match", {"-s", "4141", "-r", "42"}, "AAA", "BA", "", 0},
      {"zero bytes and FF",
       {"-s", "00ff", "-r", "ff00"},
       h("00 ff 00 00 ff"),
       h("ff 00 00 00 ff"),
       "",
       0},
      {"no replacement deletes", {"-s", "41"}, "AxAAy", "xy", "", 0},
      {"empty replacement deletes", {"-s", "41", "-r", ""}, "AxAAy", "xy", "", 0},
      {"longer replacement", {"-s", "41", "-r", "010203"}, "xA", "x" + h("01 02 03"), "", 0},
      {"input ending inside an attempt", {"-s", "414243", "-r", "58"}, "xAB", "xAB", "", 1},
  });
}

TEST(CliTest, Reports) {
  const std::string four_bytes_at_16 = std::string(16, 'x') + h("de ad be ef") + "y";
  run_rows({
      {"a match and the total at -v",
       {"-v", "-s", "41"},
       "A",
       "",
       "match: 0x00000000: 41 \n Done: 1 matches.\n",
       0},
      {"no match at -v", {"-v", "-s", "41"}, "xyz", "xyz", " Done: 0 matches.\n", 1},
      {"the offset is that of the last byte of the match",
       {"-v", "-s", "deadbeef", "-r", "00"},
       four_bytes_at_16,
       std::string(16, 'x') + h("00") + "y",
       "match: 0x00000013: de ad be ef \n Done: 1 matches.\n",
       0},
      {"offsets in lower-case hex",
       {"-v", "-s", "41"},
       "A" + std::string(170, 'x') + "A",
       std::string(170, 'x'),
       "match: 0x00000000: 41 \nmatch: 0x000000ab: 41 \n Done: 2 matches.\n",
       0},
      {"dump of a 256-byte match on one line",
       {"-v", "-s", repeated("41", 256)},
       std::string(256, 'A'),
       "",
       "match: 0x000000ff: " + repeated("41 ", 256) + "\n Done: 1 matches.\n",
       0},
      {"dump of a 300-byte match on one line",
       {"-v", "-s", repeated("41", 300)},
       std::string(300, 'A'),
       "",
       "match: 0x0000012b: " + repeated("41 ", 300) + "\n Done: 1 matches.\n",
       0},
      {"dump of a 512-byte match on one line",
       {"-v", "-s", repeated("41", 512)},
       std::string(512, 'A'),
       "",
       "match: 0x000001ff: " + repeated("41 ", 512) + "\n Done: 1 matches.\n",
       0},
      {"-vv adds nothing",
       {"-vv", "-s", "41", "-r", "42"},
       "A",
       "B",
       "match: 0x00000000: 41 \n Done: 1 matches.\n",
       0},
      {"-vvv: replacement lines, an empty mask dump without a replace mask",
       {"-vvv", "-s", "4142", "-r", "58595a"},
       "zAB",
       "zXYZ",
       "match: 0x00000002: 41 42 \n"
       "replacement (mask): 0x00000002: \n"
       "replacement (nonmask): 0x00000002: 58 59 5a \n"
       " Done: 1 matches.\n",
       0},
      {"-vvv without a replacement: only the match line",
       {"-vvv", "-s", "41"},
       "A",
       "",
       "match: 0x00000000: 41 \n Done: 1 matches.\n",
       0},
      {"-vvv with an empty replacement",
       {"-vvv", "-s", "41", "-r", ""},
       "A",
       "",
       "match: 0x00000000: 41 \n"
       "replacement (mask): 0x00000000: \n"
       "replacement (nonmask): 0x00000000: \n"
       " Done: 1 matches.\n",
       0},
      {"-vvv with a replace mask: no detail lines",
       {"-vvv", "-s", "1234", "-r", "ABCDEF", "-R", "F00F"},
       h("12 34"),
       h("a2 3d ef"),
       "match: 0x00000001: 12 34 \n"
       "replacement (mask): 0x00000001: a2 3d \n"
       "replacement (nonmask): 0x00000001: ef \n"
       " Done: 1 matches.\n",
       0},
      {"-vvvv without a replace mask: no detail lines",
       {"-vvvv", "-s", "41", "-r", "42"},
       "A",
       "B",
       "match: 0x00000000: 41 \n"
       "replacement (mask): 0x00000000: \n"
       "replacement (nonmask): 0x00000000: 42 \n"
       " Done: 1 matches.\n",
       0},
      {"-vvvv: match, detail and replacement lines for each match in turn",
       {"-vvvv", "-s", "1234", "-r", "ABCDEF", "-R", "F00F"},
       h("00 12 34 56 12 34"),
       h("00 a2 3d ef 56 a2 3d ef"),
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
       " Done: 2 matches.\n",
       0},
  });
}

// Matches at and across the 1024-byte read blocks and the 2048-byte output
// buffer, through real pipes.
TEST(CliTest, BlockEdges) {
  std::string input(4100, '.');
  std::string expected = input;
  std::string reports;
  const std::string match = h("de ad be ef");
  for (std::size_t at : {1022u, 2046u, 4092u}) input.replace(at, 4, match);
  input.replace(3000, 4, h("de ad be 00"));  // fails on its fourth byte
  // Fails on the first byte of the fourth block, which is not tried again.
  input.replace(3070, 6, h("de ad de ad be ef"));
  expected = input;
  for (std::size_t at : {4092u, 2046u, 1022u}) expected.replace(at, 4, "CAFE");
  char line[64];
  for (std::size_t at : {1022u, 2046u, 4092u}) {
    std::snprintf(line, sizeof line, "match: 0x%08zx: de ad be ef \n", at + 3);
    reports += line;
  }
  run_rows({
      {"matches across block edges",
       {"-v", "-s", "deadbeef", "-r", "43414645"},
       input,
       expected,
       reports + " Done: 3 matches.\n",
       0},
      {"2049 bytes unchanged", {"-s", "ff"}, std::string(2049, 'x'), std::string(2049, 'x'), "", 1},
      {"input ending inside an attempt after a block",
       {"-s", "41424344"},
       std::string(1024, 'x') + "ABC",
       std::string(1024, 'x') + "ABC",
       "",
       1},
  });
}

// Faults that must not pass silently (one case each; the fault tests go further).
TEST(CliTest, FailuresThatMustBeLoud) {
  run_rows({
      {"writing to a full device",
       {"-s", "41", "-r", "42", "-o", "/dev/full"},
       "xAy",
       "",
       "Nuts, write error <*>!\n",
       1},
      {"reading a directory",
       {"-i", "{dir}", "-s", "41"},
       "",
       "",
       "Reading from  {dir}...\nNuts, read error (<*>)!\n",
       1},
      {"-o naming the input file is refused and the input survives",
       {"-i", "{dir}/f", "-o", "{dir}/f", "-s", "41"},
       "",
       "",
       "Reading from  {dir}/f...\nError: output file {dir}/f is also the input file\n",
       1,
       {{"f", "xAy"}},
       {{"f", "xAy"}}},
      {"raw bytes to a full device",
       {"-p", "41", "-o", "/dev/full"},
       "",
       "",
       "Write error: \"<*>\" :(\n",
       1},
      {"-i naming the output file is refused",
       {"-o", "{dir}/f", "-i", "{dir}/f", "-s", "41"},
       "",
       "",
       "Reading from  {dir}/f...\nError: input file {dir}/f is also the output file\n",
       1,
       {{"f", "xAy"}}},
  });
}

}  // namespace
