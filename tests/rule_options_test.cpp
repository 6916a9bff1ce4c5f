// Rules that carry their own checks, through the built binary: per-rule
// expect/skip/max/range and names in messages and listings, the u"" and i""
// text forms, the --report records read back by a JSON parser, and --undo.
#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "black_box.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;

// The undo test for the longest pattern builds a rule of exactly this many bytes on each side, so
// the value has to follow the limit in rebyte.
constexpr std::size_t MAX_PATTERN_BYTES = 4096;  // the longest search pattern a rule may have

// clang-format off
TEST(RuleOptions, EachRuleHasItsOwnExpectation) {
  // A row gives its title, the arguments, standard input, the expected standard output, standard
  // error and status, then the files before and after. After a miss the changed bytes are already
  // on standard output, as in "BxB", while -o, --in-place and --overwrite leave the old file.
  // expect= replaces --expect for its own rule: with --expect=1, AAB passes since rule 1 wants 2,
  // and AABB fails on rule 2.
  run_rows({
      {"met",                            {"--rule=41 => 42 expect=2"}, "AxA", "BxB", "", 0},
      {"missed, on standard output",     {"--rule=41 => 42 expect=1"}, "AxA", "BxB",
       "rebyte: rule 1 (41 => 42 expect=1): expected 1 match, found 2\n"
       "rebyte: the output written does not meet the rules' expectations and must not be used\n", 1},
      {"missed by name, -o kept",        {"-o", "out", "--rule=41 => 42", "--rule=43 expect=1 name=the-c"}, "AxA", "",
       "rebyte: rule 2 (the-c): expected 1 match, found 0\nrebyte: out left as it was\n", 1,
       {{"out", "old"}}, {{"out", "old"}}},
      {"a rule's own in place of --expect", {"--expect=1", "--rule=41 expect=2", "--rule=42"}, "AAB", "AAB", "", 0},
      {"--expect for the rule without one", {"--expect=1", "--rule=41 expect=2", "--rule=42"}, "AABB", "AABB",
       "rebyte: rule 2 (42): expected 1 match, found 2\n"
       "rebyte: the output written does not meet --expect and must not be used\n", 1},
      {"expect=0 met by no match",       {"--rule=41 expect=0", "--rule=42"}, "B", "B", "", 0},
      {"no expectation: status as before", {"--rule=41 name=a"}, "B", "B", "", 1},
      {"--count, each input on its own", {"--count", "--rule=41 expect=1 name=one", "a", "b"}, "", "a:1\nb:2\n",
       "rebyte: b: rule 1 (one): expected 1 match, found 2\n", 1, {{"a", "A"}, {"b", "AA"}}},
      {"--in-place missed: the file stays", {"--in-place", "--rule=41 => 42 expect=3", "f"}, "", "",
       "rebyte: f: rule 1 (41 => 42 expect=3): expected 3 matches, found 2\n", 1, {{"f", "AA"}}},
      {"--overwrite missed: the file stays", {"--overwrite", "--rule=41 => 42 name=x expect=1", "--rule=43 => 44", "f"}, "", "",
       "rebyte: f: rule 1 (x): expected 1 match, found 2\n", 1, {{"f", "AACC"}}},
      {"--overwrite met",                {"--overwrite", "--rule=41 => 42 expect=2", "f"}, "", "", "", 0,
       {{"f", "AxA"}}, {{"f", "BxB"}}},
  });
}

TEST(RuleOptions, EachRuleHasItsOwnSelection) {
  // A range's end is exclusive: 2:4 changes offsets 2 and 3. skip= counts only matches inside the
  // range, so skip=0x1 range=0x1:0x3 on AAAA passes over offset 1 and changes offset 2. In the
  // range=3: row offset 3 goes to the first rule (X) and offsets 0 to 2 fall to the second (Y).
  // /dev/zero never ends, so the --list row returns only because one rule is done after its one
  // match and the other once offset 8 is past.
  run_rows({
      {"skip= and max= per rule",        {"--rule=41 => 61 skip=1", "--rule=42 => 62 max=1"}, "AAABBB", "AaabBB", "", 0},
      {"a rule's own in place of --max", {"--max=1", "--rule=41 => 61 max=2", "--rule=42 => 62"}, "AAABBB", "aaAbBB", "", 0},
      {"range= per rule",                {"--rule=41 => 61 range=2:4", "--rule=42 => 62"}, "AAAAAB", "AAaaAb", "", 0},
      {"outside its range a later rule matches", {"--rule=41 => 58 range=3:", "--rule=41 => 59"}, "AAAA", "YYYX", "", 0},
      {"--range for the rules without one", {"--range=:2", "--rule=41 => 61 range=:", "--rule=42 => 62"}, "ABAB", "abaB", "", 0},
      {"numbers in hex",                 {"--rule=41 => 61 skip=0x1 range=0x1:0x3"}, "AAAA", "AAaA", "", 0},
      {"--list stops when every rule is done", {"--list", "--rule=00 max=1 name=z", "--rule=01 range=:8", "/dev/zero"}, "",
       "/dev/zero:0x00000000: rule z: 00\n", "", 0},
  });
}

// A rule without name= goes by its number, and named rules are counted too: the one after "first"
// is rule 2.
TEST(RuleOptions, NamesStandForTheRuleInReportsAndListings) {
  run_rows({
      {"--list",  {"--list", "--rule=41 name=first", "--rule=42"}, "AB", "0x00000000: rule first: 41\n0x00000001: rule 2: 42\n", "", 0},
      {"--list, one named rule", {"--list", "--rule=41 name=a.b_c-9"}, "xA", "0x00000001: rule a.b_c-9: 41\n", "", 0},
      {"-v",      {"-v", "--count", "--rule=41 name=first", "--rule=42"}, "AB", "1 1\n",
       "match: 0x00000000: rule first: 41 \nmatch: 0x00000001: rule 2: 42 \n Done: 2 matches.\n  rule first: 1 matches\n  rule 2: 1 matches\n", 0},
      {"--overwrite length message", {"--overwrite", "--rule=41 => 4242 name=grow", "f"}, "", "",
       "rebyte: --overwrite keeps the file's length, but rule 1 (grow) replaces 1 byte with 2\n", 1, {{"f", "A"}}},
  });
}

TEST(RuleOptions, AnOptionErrorNamesTheRuleAndColumnBeforeAnythingIsWritten) {
  run_rows({
      {"unknown key",    {"-o", "out", "--rule=41 => 42 foo=1"}, "A", "",
       "rebyte: rule '41 => 42 foo=1': column 10: unknown option 'foo': the keys are expect, skip, max, range, align, mask, replace-mask and name\n", 1,
       {}, {absent("out")}},
      {"bad value",      {"--overwrite", "--rule=41 => 42 max=x", "f"}, "", "",
       "rebyte: rule '41 => 42 max=x': column 14: max=: 'x' is not a number (write it in decimal or as 0x hex)\n", 1, {{"f", "A"}}},
      {"no pattern",     {"--rule=expect=1"}, "A", "", "rebyte: rule 'expect=1': column 1: an option with no pattern before it\n", 1},
      {"a name twice",   {"--rule=41 name=n", "--rules=r"}, "", "",
       "rebyte: r:2: column 4: name=n: rule 1 has that name already\n", 1, {{"r", "# c\n42 name=n\n"}}},
      {"in a rules file", {"--rules=r"}, "", "", "rebyte: r:1: column 11: skip= given twice\n", 1,
       {{"r", "41 skip=1 skip=2 # twice\n"}}},
  });
}

// u"" compiles to UTF-16LE. U+1F600 lies past U+FFFF and takes a surrogate pair: 0x1F600 - 0x10000
// = 0xF600, whose high ten bits are 0x3D and low ten 0x200, so the units are D83D and DE00, stored
// as 3d d8 00 de.
TEST(RuleTextForms, Utf16TextMatchesAsWindowsStoresIt) {
  const std::string utf16 = "O\0K\0\xe9\0\x3d\xd8\x00\xde"s;  // u"OKé😀"
  // The first input ends in OK as single bytes, which the wide pattern must pass over. In the
  // escape row the pattern is 41 00 0a 00, so the A and line feed without NULs are no second
  // match.
  run_rows({
      {"non-ASCII and astral",  {"--list", "--rule=u\"OK\xc3\xa9\xf0\x9f\x98\x80\""}, "x" + utf16 + "OK",
       "0x00000001: 4f 00 4b 00 e9 00 3d d8 00 de\n", "", 0},
      {"replaced by u\"\"",     {"--rule=u\"OK\" => u\"no\" 00 00"}, "O\0K\0"s, "n\0o\0\0\0"s, "", 0},
      {"an escape is 00HH",     {"--count", "--rule=u\"\\x41\\n\""}, "A\0\n\0A\n"s, "1\n", "", 0},
      {"invalid UTF-8",         {"--rule=u\"\xff\""}, "", "", "rebyte: rule 'u\"\xff\"': column 3: invalid UTF-8 (byte 0xff): u\"text\" is read as UTF-8\n", 1},
  });
}

// The two cases of a letter differ in bit 0x20, but so do other pairs, such as @ (40) and ` (60),
// or [ (5b) and { (7b). If that bit were ignored for them too, their counts would be 2 instead of
// 1.
TEST(RuleTextForms, CaselessTextFoldsLettersOnly) {
  // Every byte once; each rule counts the bytes it matches: both cases of a letter,
  // only itself for the neighbours of the letters.
  std::string every_byte;
  // An int, because a char could not reach 256 and the loop would not end.
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  std::vector<std::string> arguments = {"--count"};
  std::string counts;
  for (char c = 'a'; c <= 'z'; ++c) {
    // The patterns alternate in case: a is 97, odd, and becomes A, while b is 98 and stays b.
    // Either form must match both bytes, hence the 2. The ?: has type int, so the cast makes it a
    // character again.
    arguments.push_back("--rule=i\""s + static_cast<char>(c % 2 == 0 ? c : c - 32) + "\"");
    counts += "2 ";
  }
  // Four backslashes here are two in the rule text, which is the escape for one backslash byte.
  for (const char* neighbour : {"@", "[", "`", "{", "\\\\", "^", "_", "~"}) {
    arguments.push_back("--rule=i\""s + neighbour + "\"");
    counts += "1 ";
  }
  counts.back() = '\n';
  run_rows({
      {"every letter and its neighbours", arguments, every_byte, counts, "", 0},
      {"mixed with hex and text",         {"--rule=i\"ok\" 00 \"!\" => \"OK\" 00 \"!\""}, "ok\0! Ok\0! oK\0! OK\0! oj\0!"s,
       "OK\0! OK\0! OK\0! OK\0! oj\0!"s, "", 0},
      {"not in a replacement",            {"--rule=41 => i\"a\""}, "", "",
       "rebyte: rule '41 => i\"a\"': column 7: i\"text\" matches either case, so it can only be searched for: a replacement writes exact bytes\n", 1},
  });
}
// clang-format on

// What python3's json module reads in a report: each record again, keys sorted.
// Empty when python3 is missing.
std::string parsed_report(const std::string& path, int& status) {
  // 2>&1 puts the script's error text into the result, where a failed check can print it. The path
  // stands in single quotes for the shell, so it must not contain one.
  const std::string command =
      std::string("python3 ") + REBYTE_TEST_DATA + "/report_check.py '" + path + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string text;
  // status is not set on this path; callers start it at -1, so that a check for 0 fails.
  if (pipe == nullptr) return text;
  char chunk[4096];
  std::size_t n = 0;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
  // pclose returns the wait status, not the bare exit code; 0 still means that the script ended
  // normally with code 0.
  status = pclose(pipe);
  return text;
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "python3 with its json module is not installed: the records are not parsed";
    }
  }

  // Compares the whole report as one text, so an extra, missing or reordered record fails too.
  void expect_records(const std::string& path, const std::string& expected) {
    int status = -1;
    const std::string parsed = parsed_report(path, status);
    EXPECT_EQ(status, 0) << parsed;
    EXPECT_EQ(parsed, expected);
  }

  TempDir dir_;
};

// offset counts in the input and output_offset in the output, and they drift apart as lengths
// change. In xAAyBzCC, AA at 1 becomes one byte, so B at 4 is at 3 in the output; B is deleted, so
// the first C moves from 6 to 4.
TEST_F(ReportTest, RecordsOfAStreamRun) {
  write_file(dir_ / "in", "xAAyBzCC");
  const ProcessResult result =
      run_rebyte({"-i", dir_ / "in", "-o", dir_ / "out", "--report=" + (dir_ / "r"),
                  "--rule=41 41 => 61 name=aa", "--rule=42 =>", "--rule=43 expect=2"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir_ / "out"), "xayzCC");
  const std::string file = "\"file\":\"" + (dir_ / "in") + "\"";
  // A rule that only searches is recorded with written equal to matched. changed is false although
  // the output differs, since the input file named in the record keeps its bytes. selected holds
  // one count for each rule, in rule order. The sorted keys come from the checker, not from the
  // report.
  expect_records(dir_ / "r", "{" + file +
                                 ",\"matched\":\"4141\",\"name\":\"aa\",\"offset\":1,\"output_"
                                 "offset\":1,\"rule\":1,\"type\":\"match\",\"written\":\"61\"}\n"
                                 "{" +
                                 file +
                                 ",\"matched\":\"42\",\"name\":null,\"offset\":4,\"output_offset\":"
                                 "3,\"rule\":2,\"type\":\"match\",\"written\":\"\"}\n"
                                 "{" +
                                 file +
                                 ",\"matched\":\"43\",\"name\":null,\"offset\":6,\"output_offset\":"
                                 "4,\"rule\":3,\"type\":\"match\",\"written\":\"43\"}\n"
                                 "{" +
                                 file +
                                 ",\"matched\":\"43\",\"name\":null,\"offset\":7,\"output_offset\":"
                                 "5,\"rule\":3,\"type\":\"match\",\"written\":\"43\"}\n"
                                 "{\"bytes_read\":8,\"changed\":false,\"expectations_held\":true," +
                                 file + ",\"selected\":[1,1,2],\"type\":\"summary\"}\n");
}

TEST_F(ReportTest, RecordsTakeThePlaceOfTheListOnStandardOutput) {
  // A name that is not UTF-8, one that is, and one with a quote, a backslash and a tab.
  write_file(dir_ / "\xff\xfe", "A");
  write_file(dir_ / "\xc3\xa9", "");
  write_file(dir_ / "q\"\\\t", "xA");
  ProcessOptions options;
  options.working_directory = dir_.path();
  // With standard output sent to a file, the --report=- records can be read back by path like the
  // others.
  options.standard_output_file = dir_ / "r";
  const ProcessResult result = run_rebyte(
      {"--list", "--report=-", "--rule=i\"a\" name=a", "\xff\xfe", "\xc3\xa9", "q\"\\\t"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string match = ",\"matched\":\"41\",\"name\":\"a\",\"offset\":";
  // A name in valid UTF-8 is decoded, so c3 a9 comes back as one character, U+00E9. In a name that
  // is not, each byte becomes the character of the same number: ff fe gives U+00FF U+00FE. matched
  // holds the byte found, 41, not the small a of the rule.
  expect_records(dir_ / "r",
                 "{\"file\":\"\\u00ff\\u00fe\"" + match +
                     "0,\"output_offset\":0,\"rule\":1,\"type\":\"match\",\"written\":\"41\"}\n"
                     "{\"bytes_read\":1,\"changed\":false,\"expectations_held\":true,\"file\":"
                     "\"\\u00ff\\u00fe\",\"selected\":[1],\"type\":\"summary\"}\n"
                     "{\"bytes_read\":0,\"changed\":false,\"expectations_held\":true,\"file\":"
                     "\"\\u00e9\",\"selected\":[0],\"type\":\"summary\"}\n"
                     "{\"file\":\"q\\\"\\\\\\t\"" +
                     match +
                     "1,\"output_offset\":1,\"rule\":1,\"type\":\"match\",\"written\":\"41\"}\n"
                     "{\"bytes_read\":2,\"changed\":false,\"expectations_held\":true,\"file\":"
                     "\"q\\\"\\\\\\t\",\"selected\":[1],\"type\":\"summary\"}\n");
}

TEST_F(ReportTest, OverwriteThenUndoGivesBackTheOriginal) {
  const std::string original =
      "\x74\x05"
      "abc\x74\x06"
      "OK" +
      std::string(70000, 'z') + "ok\x74\x07";
  write_file(dir_ / "image", original);
  const std::string report = "--report=" + (dir_ / "r");
  ProcessResult result =
      run_rebyte({"--overwrite", report, "--rule=74 ?? => EB ?? name=jump skip=1",
                  "--rule=i\"ok\" => \"no\" expect=2", "--rule=\"abc\"", dir_ / "image"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string patched = read_file(dir_ / "image");
  EXPECT_EQ(patched,
            "\x74\x05"
            "abc\xeb\x06"
            "no" +
                std::string(70000, 'z') + "no\xeb\x07");
  int status = -1;
  const std::string records = parsed_report(dir_ / "r", status);
  EXPECT_EQ(status, 0) << records;
  EXPECT_NE(records.find("\"changed\":true,\"expectations_held\":true"), std::string::npos)
      << records;

  result = run_rebyte({"-v", "--undo=" + (dir_ / "r"), "--overwrite", dir_ / "image"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err,
            "rebyte: " + (dir_ / "image") + ": 4 sites put back\n");  // "abc" only finds
  EXPECT_EQ(read_file(dir_ / "image"), original);

  // Undone already: every site holds its old bytes again, and is left so.
  result = run_rebyte({"-v", "--undo=" + (dir_ / "r"), "--overwrite", dir_ / "image"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "rebyte: " + (dir_ / "image") + ": 0 sites put back, 4 already back\n");
  EXPECT_EQ(read_file(dir_ / "image"), original);
}

TEST_F(ReportTest, UndoTakesTheLongestPatternAndALongFileName) {
  // Each part has 200 characters, below the usual limit of 255 for one name, while the whole is
  // over 400. The match record also holds 4096 bytes twice in hex, 8192 digits each, so undo has
  // to read a very long line.
  const std::string name = dir_ / std::string(200, 'n') + "/" + std::string(200, 'm');
  write_file(name, "x" + std::string(MAX_PATTERN_BYTES, 'A') + "x");
  write_file(dir_ / "rules", "\"" + std::string(MAX_PATTERN_BYTES, 'A') + "\" => \"" +
                                 std::string(MAX_PATTERN_BYTES, 'B') + "\"\n");
  ASSERT_EQ(
      run_rebyte({"--overwrite", "--report=" + (dir_ / "r"), "--rules=" + (dir_ / "rules"), name})
          .status,
      0);
  EXPECT_EQ(read_file(name), "x" + std::string(MAX_PATTERN_BYTES, 'B') + "x");
  const ProcessResult result = run_rebyte({"--undo=" + (dir_ / "r"), "--overwrite", name});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(name), "x" + std::string(MAX_PATTERN_BYTES, 'A') + "x");
}

TEST_F(ReportTest, UndoIsRefusedWhenOneSiteChangedAndWritesNothing) {
  write_file(dir_ / "image", "AAxAA");
  ASSERT_EQ(
      run_rebyte({"--overwrite", "--report=" + (dir_ / "r"), "--rule=41 => 42", dir_ / "image"})
          .status,
      0);
  write_file(dir_ / "image", "BBxBC");  // the last site changed since
  const ProcessResult result =
      run_rebyte({"--undo=" + (dir_ / "r"), "--overwrite", dir_ / "image"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "rebyte: " + (dir_ / "image") + ": offset 4 (" + (dir_ / "r") +
                            ":4) holds neither the bytes written there nor the bytes matched "
                            "there; nothing was undone\n");
  EXPECT_EQ(read_file(dir_ / "image"), "BBxBC");
}

// The expectation is judged for each file apart: a has two matches and stays as it was, b has one
// and is edited in the same run, and one miss is enough for status 1.
TEST_F(ReportTest, InPlaceAndAMissedExpectationAreInTheSummary) {
  write_file(dir_ / "a", "AA");
  write_file(dir_ / "b", "A");
  const ProcessResult result = run_rebyte({"--in-place", "--report=" + (dir_ / "r"),
                                           "--rule=41 => 42 expect=1", dir_ / "a", dir_ / "b"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(dir_ / "a"), "AA");
  EXPECT_EQ(read_file(dir_ / "b"), "B");
  int status = -1;
  const std::string records = parsed_report(dir_ / "r", status);
  EXPECT_NE(
      records.find("\"changed\":false,\"expectations_held\":false,\"file\":\"" + (dir_ / "a")),
      std::string::npos)
      << records;
  EXPECT_NE(records.find("\"changed\":true,\"expectations_held\":true,\"file\":\"" + (dir_ / "b")),
            std::string::npos)
      << records;
}

// clang-format off
TEST(ReportAndUndo, RefusedCombinations) {
  run_rows({
      {"--report=- with the data on standard output", {"--report=-", "--rule=41"}, "A", "",
       "rebyte: --report=- needs standard output for the records, but the data goes there: give -o FILE, or --list, --count, --in-place or --overwrite\n", 1},
      {"--report on the file it edits", {"--overwrite", "--report=f", "--rule=41 => 42", "f"}, "", "",
       "rebyte: --report: f is also a file operand\n", 1, {{"f", "A"}}},
      {"--report on the input",  {"-i", "f", "-o", "g", "--report=f", "--rule=41"}, "", "",
       "rebyte: --report: f is also the input file\n", 1, {{"f", "A"}}},
      {"--report on the -o file to be", {"-o", "d/../out", "--report=./out", "--rule=41"}, "A", "",
       "rebyte: --report: ./out is also the output file\n", 1, {{"d/keep", ""}}, {absent("out")}},
      {"--report on a rules file", {"--overwrite", "--rules=my.rules", "--report=./my.rules", "f"}, "", "",
       "rebyte: --report: ./my.rules is also the rules file my.rules\n", 1, {{"f", "A"}, {"my.rules", "41 => 42\n"}}},
      {"--report on standard input", {"--report=f", "-o", "g", "--rule=41"}, "", "",
       "rebyte: --report: f is also standard input\n", 1, {{"f", "A"}}, {}, {.standard_input_file = "{dir}/f"}},
      {"--report on standard output", {"--list", "--report=o2", "--rule=41", "f"}, "", "",
       "rebyte: --report: o2 is also standard output\n", 1, {{"f", "A"}, {"o2", "keep"}}, {},
       {.standard_output_file = "{dir}/o2", .keep_standard_output_file = true}},
      {"--undo's report as standard input", {"--undo=/dev/stdin", "--overwrite", "f"}, "", "",
       "rebyte: f: it is the report --undo reads\n", 1,
       {{"f", "{\"type\":\"match\",\"file\":\"f\",\"offset\":0,\"matched\":\"41\",\"written\":\"7b\"}\n"}}, {},
       {.standard_input_file = "{dir}/f"}},
      {"--undo alone",           {"--undo=r", "f"}, "", "", "rebyte: --undo=REPORT goes with --overwrite FILE... only\n", 1, {{"f", "A"}, {"r", ""}}},
      {"--undo with --in-place", {"--undo=r", "--in-place", "f"}, "", "", "rebyte: --undo=REPORT goes with --overwrite FILE... only\n", 1, {{"f", "A"}, {"r", ""}}},
      {"--undo with rules",      {"--undo=r", "--overwrite", "--rule=41", "f"}, "", "",
       "rebyte: --undo cannot be combined with rules (the report gives the bytes to put back)\n", 1, {{"f", "A"}, {"r", ""}}},
      {"--undo with --max",      {"--undo=r", "--overwrite", "--max=1", "f"}, "", "",
       "rebyte: --undo cannot be combined with --skip, --max, --range, --align or --expect\n", 1, {{"f", "A"}, {"r", ""}}},
      {"--undo of another file", {"--undo=r", "--overwrite", "f"}, "", "", "rebyte: r holds no match of f; nothing was undone\n", 1,
       {{"f", "A"}, {"r", "{\"type\":\"match\",\"file\":\"g\",\"offset\":0,\"matched\":\"41\",\"written\":\"42\"}\n"}}},
      {"--undo of a changed length", {"--undo=r", "--overwrite", "f"}, "", "",
       "rebyte: r:1: the match at offset 0 of f changed its length; only what --overwrite wrote can be undone\n", 1,
       {{"f", "A"}, {"r", "{\"type\":\"match\",\"file\":\"f\",\"offset\":0,\"matched\":\"41\",\"written\":\"\"}\n"}}},
      {"--undo of a broken report", {"--undo=r", "--overwrite", "f"}, "", "",
       "rebyte: r:2: not a record of --report: a match record needs \"offset\", \"matched\" and \"written\"\n", 1,
       {{"f", "B"}, {"r", "{\"type\":\"match\",\"file\":\"f\",\"offset\":0,\"matched\":\"41\",\"written\":\"42\"}\n{\"type\":\"match\",\"file\":\"f\"}\n"}}},
      {"--undo into the report itself", {"--undo=r", "--overwrite", "r"}, "", "", "rebyte: r: it is the report --undo reads\n", 1,
       {{"r", "{\"type\":\"match\",\"file\":\"r\",\"offset\":0,\"matched\":\"41\",\"written\":\"7b\"}\n"}}},
      {"--undo of a missing report", {"--undo=r", "--overwrite", "f"}, "", "",
       "rebyte: --undo: cannot read r: No such file or directory\n", 1, {{"f", "A"}}},
  });
}
// clang-format on

}  // namespace
