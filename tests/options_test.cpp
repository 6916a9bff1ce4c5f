// The long options through the built binary: selection, --expect, --count,
// --list, the editing modes' wiring, every refused combination and number, and
// the mends for closed standard descriptors, standard input and output being one
// file, and the -p warning.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "black_box.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Builds options that differ from the defaults only in standard input. The string is taken by
// value and moved, so a caller's temporary is not copied.
ProcessOptions with_input(std::string input) {
  ProcessOptions options;
  options.standard_input = std::move(input);
  return options;
}

// Counts the places where part begins in text. The search resumes one character after each hit,
// not after its end, so overlapping occurrences count: "aa" occurs twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The second line expected when --expect fails on standard output or a device. Bytes written there
// cannot be taken back, so the message warns about them, whereas a regular -o file gets "left as
// it was".
const std::string missed_on_stdout =
    "rebyte: the output written does not meet --expect and must not be used\n";

// clang-format off
TEST(OptionsSelection, SkipMaxAndRangeChooseWhichMatchesChange) {
  // A at offsets 1, 3 and 5; "AB" at 0 and 2 of ABAB.
  run_rows({
      {"--skip leaves the first ones",           {"-s", "41", "-r", "42", "--skip=1"},            "xAyAzA", "xAyBzB", "", 0},
      {"--max changes the first ones",           {"-s", "41", "-r", "42", "--max=1"},             "xAyAzA", "xByAzA", "", 0},
      {"--skip with --max picks one",            {"-s", "41", "-r", "42", "--skip=1", "--max=1"}, "xAyAzA", "xAyBzA", "", 0},
      {"order of the two does not matter",       {"--max=1", "-s", "41", "-r", "42", "--skip=2"}, "AAAA", "AABA", "", 0},
      {"numbers in hex",                         {"-s", "41", "-r", "42", "--skip=0x2"},          "xAyAzA", "xAyAzB", "", 0},
      {"skipping every match selects none",      {"-s", "41", "-r", "42", "--skip=3"},            "xAyAzA", "xAyAzA", "", 1},
      {"--max=0 selects none",                   {"-s", "41", "-r", "42", "--max=0"},             "xAyAzA", "xAyAzA", "", 1},
      {"a skipped deletion is kept",             {"-s", "41", "--skip=1"},                        "xAyAzA", "xAyz", "", 0},
      {"-v reports only the selected",           {"-v", "-s", "41", "--skip=2"},                  "xAyAzA", "xAyAz", "match: 0x00000005: 41 \n Done: 1 matches.\n", 0},
      {"--range inside",                         {"-s", "41", "-r", "42", "--range=2:5"},         "xAyAzA", "xAyBzA", "", 0},
      {"--range without START",                  {"-s", "41", "-r", "42", "--range=:4"},          "xAyAzA", "xByBzA", "", 0},
      {"--range without END",                    {"-s", "41", "-r", "42", "--range=3:"},          "xAyAzA", "xAyBzB", "", 0},
      {"--range in hex",                         {"-s", "41", "-r", "42", "--range=0x3:0x4"},     "xAyAzA", "xAyBzA", "", 0},
      {"--range empty",                          {"-s", "41", "-r", "42", "--range=3:3"},         "xAyAzA", "xAyAzA", "", 1},
      {"a match straddling START is not found",  {"-s", "4142", "-r", "5859", "--range=1:"},     "ABAB", "ABXY", "", 0},
      {"matching starts afresh at START",        {"-s", "4142", "-r", "5859", "--range=2:"},     "ABAB", "ABXY", "", 0},
      {"a match straddling END is not found",    {"-s", "4142", "-r", "5859", "--range=:3"},     "ABAB", "XYAB", "", 0},
      {"a match ending at END is found",         {"-s", "4142", "-r", "5859", "--range=:4"},     "ABAB", "XYXY", "", 0},
      {"range, skip and max together",           {"-s", "41", "-r", "42", "--range=2:", "--skip=1", "--max=1"}, "AAAAAA", "AAABAA", "", 0},
      {"operands of a stream run are ignored",   {"-s", "41", "-r", "42", "--max=1", "a.bin"},   "xAyA", "xByA", "", 0, {{"a.bin", "AAAA"}}},
      {"-i and -o are opened after the options", {"-o", "out", "-i", "a.bin", "-s", "41", "-r", "42", "--max=1"}, "", "", "Reading from  a.bin...\n", 0,
       {{"a.bin", "AAAA"}}, {{"out", "BAAA"}}},
  });
}

// As in a classic run, `Writing to FILE...` comes only from a -v before the -o, though a
// run with long options opens FILE after reading every option.
TEST(OptionsSelection, TheOutputFileIsNamedOnlyAfterAVerboseOptionBeforeIt) {
  // Expected on standard error, and before the match lines, since the output is opened before the
  // pass begins.
  const std::string writing = "Writing to out...\n";
  // The space after the last hex byte belongs to the format of a -v match line, and the comparison
  // would fail without it.
  const std::string done = "match: 0x00000000: 41 \n Done: 1 matches.\n";
  // The rows come in pairs that differ only in where -v stands. --skip=9 passes over the one
  // match, so A is copied unchanged and the status is 1. The --expect rows use -s without -r,
  // which deletes the A and leaves out empty, while --rule=41 only finds and leaves A in place. In
  // the last row -v comes after the first -o but before the second, and the second is the one that
  // counts.
  run_rows({
      {"-v after -o",                 {"-o", "out", "-v", "--skip=9", "-s", "41"}, "A", "", " Done: 0 matches.\n", 1, {}, {{"out", "A"}}},
      {"-v before -o",                {"-v", "-o", "out", "--skip=9", "-s", "41"}, "A", "", writing + " Done: 0 matches.\n", 1, {}, {{"out", "A"}}},
      {"rules, -v after -o",          {"--rule=41", "-o", "out", "-v"},            "A", "", done, 0, {}, {{"out", "A"}}},
      {"rules, -v before -o",         {"-v", "--rule=41", "-o", "out"},            "A", "", writing + done, 0, {}, {{"out", "A"}}},
      {"--expect, -v after -o",       {"--expect=1", "-o", "out", "-v", "-s", "41"}, "A", "", done, 0, {}, {{"out", ""}}},
      {"--expect, -v before -o",      {"-v", "--expect=1", "-o", "out", "-s", "41"}, "A", "", writing + done, 0, {}, {{"out", ""}}},
      {"--count, -v after -o",        {"--count", "-o", "out", "-v", "-s", "41"},  "A", "", done, 0, {}, {{"out", "1\n"}}},
      {"the -v before the last -o",   {"-o", "other", "-v", "-o", "out", "--rule=41"}, "A", "", writing + done, 0, {}, {{"out", "A"}}},
  });
}

// REBYTE_TRACE=1 names the way each pass took on standard error, at the end of the pass;
// without it nothing is said (every other row). Plans that no scanner build changes.
TEST(OptionsSelection, TraceNamesThePathOfEachPass) {
  // The setting is passed to the child through its environment, so it does not leak into other
  // rows or into the test process. Fields not named here keep their defaults.
  const ProcessOptions trace{.environment_additions = {"REBYTE_TRACE=1"}};
  // A rule whose range leaves it a single place to match is reported as pinned: 43 is one byte
  // long and range=1:2 holds one byte, so it can only match at offset 1. In ACAC the rule for 41
  // matches at 0 and 2 and the pinned one at 1, but not at 3, hence "2 1". In the -v row the trace
  // stands before the Done total, since the total follows the end of the pass. The last row shows
  // that the value 0 turns the trace off, not just a missing variable.
  run_rows({
      {"classic rule", {"-s", "41", "-r", "42"}, "xAx", "xBx",
       "plan: classic rule, wide, batched; input: read; output: writev\n", 0, {}, {}, trace},
      {"-v: the pass's lines, the trace at its end", {"-v", "-s", "41", "-r", "42", "-i", "in"}, "", "xBx",
       "Reading from  in...\n<**>\nplan: classic rule, wide; input: read; output: writev\n Done: 1 matches.\n",
       0, {{"in", "xAx"}}, {}, trace},
      {"a pinned rule beside one searched for",
       {"--count", "--rule", "41 => 42", "--rule", "43 => 44 range=1:2"}, "ACAC", "2 1\n",
       "plan: one rule, wide, pinned 1; input: read; output: none\n", 0, {}, {}, trace},
      {"only pinned rules", {"--list", "--rule", "43 range=1:2"}, "ACAC", "0x00000001: 43\n",
       "plan: no rule searched, pinned 1; input: read; output: listing\n", 0, {}, {}, trace},
      {"0 is off", {"-s", "41", "-r", "42"}, "xAx", "xBx", "", 0, {}, {},
       {.environment_additions = {"REBYTE_TRACE=0"}}},
  });
}

// Once the range has ended or every rule has reached its --max, nothing more is
// read: an endless input ends.
TEST(OptionsSelection, NothingLeftToSelectEndsTheRead) {
  // /dev/zero has no end, so a pass that kept reading would hang here instead of failing with a
  // difference. END is excluded: --range=:100 admits offsets 0 to 99, which is 100 one-byte
  // matches. In the row with two rules, 01 never matches, so only the end of the range can stop
  // it. The counts carry the file's name for an operand but not for -i.
  run_rows({
      {"--count past the range's end",   {"--count", "-s", "00", "--range=:100", "/dev/zero"}, "", "/dev/zero:100\n", "", 0},
      {"--list of a range",              {"--list", "-s", "00", "--range=0x1a00:0x1a02", "/dev/zero"}, "",
       "/dev/zero:0x00001a00: 00\n/dev/zero:0x00001a01: 00\n", "", 0},
      {"--count up to --max",            {"--count", "-s", "00", "--max=3", "/dev/zero"}, "", "/dev/zero:3\n", "", 0},
      {"every rule past the range",      {"--count", "--rule=00", "--rule=01", "--range=:10", "/dev/zero"}, "", "/dev/zero:10 0\n", "", 0},
      {"standard input, --max",          {"--count", "-s", "00", "--max=1", "-i", "/dev/zero"}, "", "1\n", "Reading from  /dev/zero...\n", 0},
  });
}

TEST(OptionsExpect, ReplacesTheOutputFileOnlyWhenEveryExpectationHolds) {
  // A stands at offsets 1, 3 and 5, so three matches are found unless a row skips some.
  const std::string three = "xAyAzA";
  // The output goes one of two ways. A regular -o file receives the new bytes only if the count
  // holds; otherwise an existing file keeps its content and a new one is not made. Standard output
  // and /dev/null are written during the pass, so a missed count can only be reported afterwards.
  // Through a symbolic link it is the target that gets the new bytes. --expect=0 turns the usual
  // status for no match, 1, into success, and the count is taken after --skip: three matches less
  // one meet --expect=2.
  run_rows({
      {"met on standard output",               {"-s", "41", "-r", "42", "--expect=3"}, three, "xByBzB", "", 0},
      {"missed on standard output",            {"-s", "41", "-r", "42", "--expect=2"}, three, "xByBzB",
       "rebyte: expected 2 matches, found 3\n" + missed_on_stdout, 1},
      {"--expect=0 that holds is success",     {"-s", "43", "--expect=0"}, three, three, "", 0},
      {"counted after the selection",          {"-s", "41", "-r", "42", "--skip=1", "--expect=2"}, three, "xAyBzB", "", 0},
      {"met, -o before, new file",             {"-o", "out", "-s", "41", "-r", "42", "--expect=3"}, three, "", "", 0, {}, {{"out", "xByBzB"}}},
      {"met, -o after, existing file",         {"--expect=3", "-s", "41", "-r", "42", "-o", "out"}, three, "", "", 0, {{"out", "old"}}, {{"out", "xByBzB"}}},
      {"met, in a subdirectory",               {"--expect=3", "-s", "41", "-r", "42", "-o", "d/out"}, three, "", "", 0, {{"d/out", "old"}}, {{"d/out", "xByBzB"}}},
      {"met, through a symbolic link",         {"--expect=3", "-s", "41", "-r", "42", "-o", "link"}, three, "", "", 0,
       {{"target", "old"}, symbolic_link("link", "target")}, {{"target", "xByBzB"}}},
      {"missed, -o before, no file made",      {"-o", "out", "-s", "41", "-r", "42", "--expect=1"}, three, "",
       "rebyte: expected 1 match, found 3\nrebyte: out left as it was\n", 1},
      {"missed, -o after, existing file kept", {"--expect=4", "-s", "41", "-r", "42", "-o", "out"}, three, "",
       "rebyte: expected 4 matches, found 3\nrebyte: out left as it was\n", 1, {{"out", "old"}}},
      {"a device is written as it goes",       {"-s", "41", "--expect=2", "-o", "/dev/null"}, "A", "",
       "rebyte: expected 2 matches, found 1\n" + missed_on_stdout, 1},
  });
}
// clang-format on

TEST(OptionsExpect, TheReplacedFileKeepsTheModeAPlainOutputWouldHave) {
  // The directory is fresh, so plain and new do not exist beforehand and both runs have to create
  // their file.
  const TempDir dir;
  // A new file: as a plain -o makes it (0666 less the umask).
  ASSERT_EQ(run_rebyte({"-s", "41", "-o", dir / "plain"}, with_input("A")).status, 0);
  // The same run with --expect takes the other way to its file. Comparing it with the plain one
  // spares the test from knowing the umask it runs under.
  ASSERT_EQ(run_rebyte({"-s", "41", "--expect=1", "-o", dir / "new"}, with_input("A")).status, 0);
  struct stat plain {
  }, made{}, kept{};
  ASSERT_EQ(stat((dir / "plain").c_str(), &plain), 0);
  ASSERT_EQ(stat((dir / "new").c_str(), &made), 0);
  // 07777 keeps the permission, set-id and sticky bits and drops the file type, which st_mode also
  // holds.
  EXPECT_EQ(made.st_mode & 07777, plain.st_mode & 07777);
  // An existing file keeps its own mode.
  write_file(dir / "old", "x");
  // chmod sets the mode exactly, without applying the umask. 0604 is an uncommon mode: under the
  // common umask 022 a newly made file would get 0644, so a mode that was not carried over would
  // show.
  ASSERT_EQ(chmod((dir / "old").c_str(), 0604), 0);
  ASSERT_EQ(run_rebyte({"-s", "41", "--expect=1", "-o", dir / "old"}, with_input("A")).status, 0);
  ASSERT_EQ(stat((dir / "old").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 07777, 0604u);
  // The run deletes the only byte of its input, so the right output is empty. This also proves
  // that the old content, x, was replaced and the mode did not survive merely because nothing was
  // written.
  EXPECT_EQ(read_file(dir / "old"), "");
}

// clang-format off
TEST(OptionsCountAndList, WriteLinesInsteadOfTheData) {
  // a.bin has three matches for 41 and b.bin none, so rows that use both can tell an input with no
  // match from one that was never searched.
  const std::vector<File> two = {{"a.bin", "xAyAzA"}, {"b.bin", "BBB"}};
  // With operands each line starts with the file's name; with standard input or -i it starts with
  // the offset. b.bin has no match and adds no line to a list, though it still gets a line in a
  // count.
  const std::string a_lines = "a.bin:0x00000001: 41\na.bin:0x00000003: 41\na.bin:0x00000005: 41\n";
  // The status is 0 if any operand had a match, and 1 if none had, if an operand could not be read
  // or if an expectation was missed; the other operands are searched even then. Operands take the
  // place of standard input, so the AAAA given to one row is not counted. The literal "A\x01"
  // "A\xff" is split because a \x escape takes every hex digit that follows it, and would swallow
  // the second A. Offsets are those of the first byte: 4142 in xABAB is listed at 1 and 3.
  run_rows({
      {"count on standard input",                {"--count", "-s", "41"},             "xAyAzA", "3\n", "", 0},
      {"count with -r writes no data",           {"--count", "-s", "41", "-r", "42"}, "xAyAzA", "3\n", "", 0},
      {"count of nothing",                       {"--count", "-s", "41"},             "BBB", "0\n", "", 1},
      {"count after selection",                  {"--count", "--skip=1", "-s", "41"}, "xAyAzA", "2\n", "", 0},
      {"list: first byte offset and bytes",      {"--list", "-s", "4142"},            "xABAB", "0x00000001: 41 42\n0x00000003: 41 42\n", "", 0},
      {"list shows the bytes found",             {"--list", "-s", "4100", "-S", "ff00"}, "A\x01" "A\xff", "0x00000000: 41 01\n0x00000002: 41 ff\n", "", 0},
      {"list as a preview of the patch",         {"--list", "-s", "41", "-r", "42", "--skip=1", "--max=1"}, "xAyAzA", "0x00000003: 41\n", "", 0},
      {"list of nothing",                        {"--list", "-s", "41"},              "BBB", "", "", 1},
      {"list from -i",                           {"--list", "-i", "a.bin", "-s", "41", "--max=1"}, "", "0x00000001: 41\n", "Reading from  a.bin...\n", 0, two},
      {"count to -o",                            {"--count", "-o", "out", "-s", "41"}, "AA", "", "", 0, {}, {{"out", "2\n"}}},
      {"list to -o",                             {"-o", "out", "--list", "-s", "41"}, "xA", "", "", 0, {}, {{"out", "0x00000001: 41\n"}}},
      {"count of operands, each named",          {"--count", "-s", "41", "a.bin", "b.bin"}, "AAAA", "a.bin:3\nb.bin:0\n", "", 0, two},
      {"list of operands, each line named",      {"--list", "-s", "41", "b.bin", "a.bin"}, "", a_lines, "", 0, two},
      {"an unreadable operand, others searched", {"--count", "-s", "41", "a.bin", "missing", "b.bin"}, "", "a.bin:3\nb.bin:0\n",
       "rebyte: missing: No such file or directory\n", 1, two},
      {"a directory operand",                    {"--list", "-s", "41", "d", "a.bin"}, "", a_lines, "rebyte: d: Is a directory\n", 1,
       {{"a.bin", "xAyAzA"}, {"d/x", ""}}},
      {"expect met for every operand",           {"--count", "--expect=3", "-s", "41", "a.bin", "c.bin"}, "", "a.bin:3\nc.bin:3\n", "", 0, {{"a.bin", "xAyAzA"}, {"c.bin", "AAA"}}},
      {"expect missed names the operand",        {"--count", "--expect=3", "-s", "41", "a.bin", "b.bin"}, "", "a.bin:3\nb.bin:0\n",
       "rebyte: b.bin: expected 3 matches, found 0\n", 1, two},
      {"expect missed on standard input",        {"--list", "--expect=1", "-s", "41"}, "AA", "0x00000000: 41\n0x00000001: 41\n",
       "rebyte: expected 1 match, found 2\n", 1},
      {"-v reports and totals each input",       {"-v", "--count", "-s", "41", "a.bin"}, "", "a.bin:3\n",
       "match: 0x00000001: 41 \nmatch: 0x00000003: 41 \nmatch: 0x00000005: 41 \n Done: 3 matches.\n", 0, two},
      {"-o is refused when it is an operand",    {"--count", "-s", "41", "-o", "a.bin", "a.bin"}, "", "",
       "Error: output file a.bin is also the input file a.bin\n", 1, two},
      // Listing a file into itself would read its own lines back.
      {"an operand that is standard output",     {"--list", "-s", "30", "f", "g"}, "", "", "rebyte: f: it is also the output file\n", 1,
       {{"f", "000"}, {"g", "0"}}, {{"f", "g:0x00000000: 30\n"}},
       {.standard_output_file = "{dir}/f", .keep_standard_output_file = true}},
      {"count to a full standard output",        {"--count", "-s", "41"}, "A", "", "Nuts, write error (No space left on device)!\n", 1,
       {}, {}, {.standard_output_file = "/dev/full"}},
      {"list to a full standard output",         {"--list", "-s", "41"}, "A", "", "Nuts, write error (No space left on device)!\n", 1,
       {}, {}, {.standard_output_file = "/dev/full"}},
      {"list to a full -o",                      {"--list", "-s", "41", "-o", "/dev/full"}, "A", "", "Nuts, write error (No space left on device)!\n", 1},
  });
}

// The rows cover options that exclude each other, modes that lack their operands or a search, and
// malformed numbers. Most expect an empty standard output and status 1; the row with the largest
// number is the exception, and marks the limit from the accepted side.
TEST(OptionsErrors, AreRefusedBeforeAnythingIsReadOrWritten) {
  // Rows name -o out and -i a.bin where that is not itself the error: neither is
  // opened ("Reading from" does not appear) and out is not created.
  const std::vector<File> a = {{"a.bin", "AAAA"}};
  // Goes after "rebyte: " and the option's name. If several options lack a search, the first on
  // the command line is named: --progress, not --expect, in the row that has both.
  const std::string needs_search = " needs something to search for: give -s, --rule or --rules\n";
  // Ends in the two dashes, so the rows append the option's name without them and then the rest of
  // the sentence.
  const std::string no_search_with_p = "rebyte: -p takes no search options: --";
  const std::string classic_with_rules = "rebyte: -s, -S, -r and -R cannot be combined with --rule or --rules\n";
  // Starts with the quote that closes the user's text, so a row's own part has to end inside the
  // quotes, as in "--max: '1k".
  const std::string not_a_number = "' is not a number (write it in decimal or as 0x hex)\n";
  // Numbers run from 0 to 9223372036854775807, which is 2^63 - 1; one more is refused, in decimal
  // and as 0x8000000000000000. A range is split at its first colon, so 1:2:3 has the END "2:3",
  // and bounds are reported in decimal: 0x11:16 is START 17 past END 16. With several rules
  // --overwrite blames the one that changes the length: rule 1 only finds, rule 2 turns 1 byte
  // into 2. The last two rows do open the input, so "Reading from" appears there, and their errors
  // come from the files and not from the options.
  run_rows({
      {"-s with --rule",              {"-o", "out", "-s", "41", "--rule=41"},     "A", "", classic_with_rules, 1},
      {"--rules with -r",             {"--rules=r.txt", "-r", "42", "-o", "out"}, "A", "", classic_with_rules, 1, {{"r.txt", "41\n"}}},
      {"--rule with -S",              {"--rule=41", "-S", "ff"},                  "A", "", classic_with_rules, 1},
      {"--rule with -R",              {"-R", "ff", "--rule=41"},                  "A", "", classic_with_rules, 1},
      {"--count with --list",         {"--count", "--list", "-s", "41", "-o", "out"}, "A", "", "rebyte: --count cannot be combined with --list\n", 1},
      {"--in-place with -i",          {"--in-place", "-i", "a.bin", "-s", "41", "a.bin"}, "", "", "rebyte: --in-place cannot be combined with -i (the files to edit are the operands)\n", 1, a},
      {"--in-place with -o",          {"--in-place", "-o", "out", "-s", "41", "a.bin"}, "", "", "rebyte: --in-place cannot be combined with -o (the files to edit are the operands)\n", 1, a},
      {"--in-place with -p",          {"--in-place=.orig", "-p", "41", "-s", "41", "a.bin"}, "", "", "rebyte: --in-place cannot be combined with -p\n", 1, a},
      {"--in-place with --count",     {"--count", "--in-place", "-s", "41", "a.bin"}, "", "", "rebyte: --in-place cannot be combined with --count\n", 1, a},
      {"--in-place with --list",      {"--in-place", "--list", "-s", "41", "a.bin"}, "", "", "rebyte: --in-place cannot be combined with --list\n", 1, a},
      {"--in-place with --overwrite", {"--overwrite", "--in-place", "-s", "41", "-r", "42", "a.bin"}, "", "", "rebyte: --in-place cannot be combined with --overwrite\n", 1, a},
      {"--overwrite with -i",         {"--overwrite", "-i", "a.bin", "-s", "41", "-r", "42", "a.bin"}, "", "", "rebyte: --overwrite cannot be combined with -i (the files to edit are the operands)\n", 1, a},
      {"--overwrite with -o",         {"--overwrite", "-o", "out", "-s", "41", "-r", "42", "a.bin"}, "", "", "rebyte: --overwrite cannot be combined with -o (the files to edit are the operands)\n", 1, a},
      {"--overwrite with -p",         {"--overwrite", "-p", "41", "-s", "41", "-r", "42", "a.bin"}, "", "", "rebyte: --overwrite cannot be combined with -p\n", 1, a},
      {"--overwrite with --count",    {"--overwrite", "--count", "-s", "41", "-r", "42", "a.bin"}, "", "", "rebyte: --overwrite cannot be combined with --count\n", 1, a},
      {"--overwrite with --list",     {"--list", "--overwrite", "-s", "41", "-r", "42", "a.bin"}, "", "", "rebyte: --overwrite cannot be combined with --list\n", 1, a},
      {"--in-place without files",    {"-s", "41", "-r", "42", "--in-place"},     "A", "", "rebyte: --in-place needs the files to edit as operands: --in-place FILE...\n", 1},
      {"--overwrite without files",   {"-s", "41", "-r", "42", "--overwrite"},    "A", "", "rebyte: --overwrite needs the files to edit as operands: --overwrite FILE...\n", 1},
      {"--overwrite deleting",        {"--overwrite", "-s", "41", "a.bin"},       "", "", "rebyte: --overwrite keeps the file's length, but -s without -r deletes its matches\n", 1, a},
      {"--overwrite growing",         {"--overwrite", "-s", "41", "-r", "4242", "a.bin"}, "", "",
       "rebyte: --overwrite keeps the file's length, but the replacement (2 bytes) is not as long as the search string (1 byte)\n", 1, a},
      {"--overwrite shrinking",       {"--overwrite", "-s", "4142", "-r", "41", "a.bin"}, "", "",
       "rebyte: --overwrite keeps the file's length, but the replacement (1 byte) is not as long as the search string (2 bytes)\n", 1, a},
      {"--overwrite, a rule growing", {"--overwrite", "--rule=41", "--rule=41 => 4242", "a.bin"}, "", "",
       "rebyte: --overwrite keeps the file's length, but rule 2 (41 => 4242) replaces 1 byte with 2\n", 1, a},
      {"--count with -i and files",   {"--count", "-i", "a.bin", "-s", "41", "a.bin"}, "", "", "rebyte: --count reads either -i or the FILE operands, not both\n", 1, a},
      {"no search with --skip",       {"--skip=1", "-o", "out", "-i", "a.bin"},   "", "", "rebyte: --skip" + needs_search, 1, a},
      {"only -r with --count",        {"--count", "-r", "42"},                    "A", "", "rebyte: --count" + needs_search, 1},
      {"no search, the first named",  {"--progress", "--expect=1", "-o", "out"},  "A", "", "rebyte: --progress" + needs_search, 1},
      {"only -p with --max",          {"--max=1", "-p", "41", "-o", "out"},       "", "", no_search_with_p + "max needs something to search for (-s, --rule or --rules)\n", 1},
      {"only -p with --progress",     {"-p", "41", "--progress"},                 "", "", no_search_with_p + "progress needs something to search for (-s, --rule or --rules)\n", 1},
      {"only -p with --expect",       {"-p", "41", "--expect=1", "-o", "out"},    "", "", no_search_with_p + "expect needs something to search for (-s, --rule or --rules)\n", 1},
      {"rules that hold no rule",     {"--rules=r.txt", "-o", "out"},             "A", "", "rebyte: the rules given hold no rule: nothing to search for\n", 1, {{"r.txt", "# none\n"}}},
      {"a rule error makes no -o",    {"-o", "out", "-i", "a.bin", "--rule=0xDEAD"}, "", "", "rebyte: rule '0xDEAD': <*>\n", 1, a},
      {"an empty search",             {"--count", "-s", "", "-o", "out"},         "A", "", "Search mask length != search string length, I don't know what do do!\n", 1},
      {"negative",                    {"-s", "41", "-o", "out", "--skip=-1"},     "A", "", "rebyte: --skip: '-1' is negative; it must be 0 or more\n", 1},
      {"negative hex",                {"-s", "41", "--max=-0x1", "-o", "out"},    "A", "", "rebyte: --max: '-0x1' is negative; it must be 0 or more\n", 1},
      {"malformed",                   {"-s", "41", "--max=1k", "-i", "a.bin"},    "", "", "rebyte: --max: '1k" + not_a_number, 1, a},
      {"a sign",                      {"-s", "41", "--expect=+1", "-o", "out"},   "A", "", "rebyte: --expect: '+1" + not_a_number, 1},
      {"spaces",                      {"-s", "41", "--skip", " 1", "-o", "out"},  "A", "", "rebyte: --skip: ' 1" + not_a_number, 1},
      {"0x alone",                    {"-s", "41", "--expect=0x", "-o", "out"},   "A", "", "rebyte: --expect: '0x" + not_a_number, 1},
      {"hex digits without 0x",       {"-s", "41", "--skip=ff", "-o", "out"},     "A", "", "rebyte: --skip: 'ff" + not_a_number, 1},
      {"empty",                       {"-s", "41", "--expect=", "-o", "out"},     "A", "", "rebyte: --expect: the number is missing\n", 1},
      {"the largest is taken",        {"--count", "-s", "41", "--max=9223372036854775807"}, "A", "1\n", "", 0},
      {"overflow",                    {"-s", "41", "--max=9223372036854775808", "-o", "out"}, "A", "", "rebyte: --max: '9223372036854775808' is too large (at most 9223372036854775807)\n", 1},
      {"hex overflow",                {"-s", "41", "--skip=0x8000000000000000", "-o", "out"}, "A", "", "rebyte: --skip: '0x8000000000000000' is too large (at most 9223372036854775807)\n", 1},
      {"range without a colon",       {"-s", "41", "--range=10", "-o", "out"},    "A", "", "rebyte: --range: '10' has no colon; write START:END (either side may be empty)\n", 1},
      {"range START past END",        {"-s", "41", "--range=0x11:16", "-o", "out"}, "A", "", "rebyte: --range: START 17 is past END 16\n", 1},
      {"range bad START",             {"-s", "41", "--range=-1:", "-o", "out"},   "A", "", "rebyte: --range: START '-1' is negative; it must be 0 or more\n", 1},
      {"range bad END",               {"-s", "41", "--range=1:2:3", "-o", "out"}, "A", "", "rebyte: --range: END '2:3" + not_a_number, 1},
      {"range END overflowing",       {"-s", "41", "--range=:99999999999999999999", "-o", "out"}, "A", "", "rebyte: --range: END '99999999999999999999' is too large (at most 9223372036854775807)\n", 1},
      {"-i missing: no -o made",      {"--skip=1", "-s", "41", "-o", "out", "-i", "missing"}, "", "", "Reading from  missing...\nError opening input file missing\n", 1},
      {"-o is the -i file",           {"--skip=1", "-s", "41", "-o", "a.bin", "-i", "a.bin"}, "", "", "Reading from  a.bin...\nError: output file a.bin is also the input file\n", 1, a},
  });
}
// clang-format on

TEST(OptionsErrors, GetoptDiagnosticsAppearOnce) {
  // clang-format off
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--count", "-x", "-s", "41"}, "invalid option -- 'x'"},
      {{"-s", "41", "--skip"},        "option '--skip' requires an argument"},
      {{"--r=41", "--count"},         "option '--r=41' is ambiguous"},
      {{"--count=1", "-s", "41"},     "option '--count' doesn't allow an argument"},
  };
  // clang-format on
  for (const auto& [arguments, diagnostic] : cases) {
    // The first argument differs from case to case, so it is enough to name the one that failed.
    SCOPED_TRACE(arguments.front());
    const ProcessResult result = run_rebyte(arguments, with_input("A"));
    // Counting, instead of only searching, catches both a lost message and a repeated one, as a
    // second walk over the same arguments would print. "--r=41" is ambiguous because --rule,
    // --rules, --range, --recursive and --report all begin that way.
    EXPECT_EQ(occurrences(result.err, diagnostic), 1u) << result.err;
    // The tool's own line follows the one from getopt, and it too has to appear exactly once.
    EXPECT_EQ(occurrences(result.err, "Command line parser: I don't understand option"), 1u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 1);
  }
}

// Splits the help output into the fixed usage text and the list of long options, then takes that
// list apart line by line. Adding, renaming or moving a long option means changing the expected
// names here.
TEST(OptionsHelp, ListsEveryLongOptionAfterTheUsageText) {
  const ProcessResult result = run_rebyte({"--help"});
  ASSERT_EQ(result.status, 0);
  const std::string& usage = expected_usage();
  // The extra character is the newline after the usage text. This has to be an ASSERT: on shorter
  // output the substr below could start past the end and throw.
  ASSERT_EQ(result.out.substr(0, usage.size() + 1), usage + "\n");
  std::vector<std::string> names;
  const std::string list = result.out.substr(usage.size() + 1);
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t end = list.find('\n', at);
    // The list has to end in a newline. Going on with npos would also make end + 1 wrap to 0 and
    // start the loop over again.
    ASSERT_NE(end, std::string::npos);
    const std::string line = list.substr(at, end - at);
    const std::size_t dashes = line.find("--");
    ASSERT_NE(dashes, std::string::npos) << line;
    // A name ends at '=' for a required value, at '[' for an optional one or at a space for none,
    // so "--skip=N" gives "--skip". The search starts at the dashes, so spaces before them do not
    // matter.
    const std::size_t name_end = line.find_first_of("=[ ", dashes);
    names.push_back(line.substr(dashes, name_end - dashes));
    // The line has to go on for more than ten characters past the name, which a bare option with a
    // short value does not.
    EXPECT_GT(line.size(), name_end + 10) << "no description: " << line;
    EXPECT_LE(line.size(), 80U) << "wider than a terminal: " << line;
    at = end + 1;
  }
  const std::vector<std::string> expected = {
      "--rule",      "--rules",   "--skip",    "--max",         "--range",    "--align",
      "--expect",    "--count",   "--list",    "--overlapping", "--in-place", "--overwrite",
      "--recursive", "--include", "--exclude", "--jobs",        "--progress", "--report",
      "--undo",      "--diff",    "--context", "--help",        "--version"};
  // Comparing whole vectors checks the order as well, and finds a missing, an extra or a repeated
  // option.
  EXPECT_EQ(names, expected);
}

// clang-format off
TEST(OptionsMends, TheStandardStreamsSharingAFileAreRefused) {
  // As `< f 1<> f`: the run would read what it writes.
  const ProcessOptions same = {.standard_output_file = "{dir}/f", .standard_input_file = "{dir}/f", .keep_standard_output_file = true};
  // The counterpart to the rows that are refused: the input is the same file, but the output is
  // another one. It shows that files on both streams are accepted as long as they are not one and
  // the same.
  const ProcessOptions apart = {.standard_output_file = "{dir}/g", .standard_input_file = "{dir}/f"};
  const std::string refused = "Error: standard input and standard output are the same file\n";
  // f holds three matches, so a run that was not refused would have something to do. The check
  // does not depend on the mode: --count is refused too, although it would write only a number. In
  // the last row the data really goes through, and g receives BBB.
  run_rows({
      {"classic",                    {"-s", "41", "-r", "42"},             "", "", refused, 1, {{"f", "AAA"}}, {}, same},
      {"with a long option",         {"-s", "41", "-r", "42", "--skip=0"}, "", "", refused, 1, {{"f", "AAA"}}, {}, same},
      {"count",                      {"--count", "-s", "41"},              "", "", refused, 1, {{"f", "AAA"}}, {}, same},
      {"two files are fine",         {"-s", "41", "-r", "42"},             "", "", "", 0, {{"f", "AAA"}}, {{"g", "BBB"}}, apart},
  });
}
// clang-format on

TEST(OptionsMends, AClosedStandardErrorDoesNotBecomeTheOutputFile) {
  const TempDir dir;
  // The command below changes into the directory first, so in and out can be named there without a
  // path.
  write_file(dir / "in", "AAA");
  // The runner always gives the child a standard error; the shell can close it.
  const std::string command =
      "cd '" + dir.path() + "' && '" + rebyte_path() + "' -o out -i in -s 41 -r 42 2>&-";
  // 2>&- starts the program with descriptor 2 closed. Opening a file yields the lowest free
  // number, so without the mend out could become descriptor 2, and messages meant for standard
  // error, such as "Reading from", would end up among the data.
  const int status = std::system(command.c_str());
  // std::system returns a wait status, not the exit code, so it is taken apart with the macros.
  // The first test also rules out a death by signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The comparison is exact, so a single message line written into the file would make it fail.
  EXPECT_EQ(read_file(dir / "out"), "BBB");
}

// clang-format off
TEST(OptionsMends, AClosedStandardStreamStaysUnusable) {
  // Both rows expect the run to fail with "Bad file descriptor". For standard output, out is
  // created but has to stay empty, since the help text does not belong there. For standard input,
  // the closed stream has to be reported as a read error and not taken for an empty input, which
  // would end quietly with no match.
  run_rows({
      // Without the mend the help text went into out, with status 0.
      {"standard output",  {"-o", "out", "--help"}, "", "", "Write error: \"Bad file descriptor\" :(\n", 1, {}, {{"out", ""}}, {.close_standard_output = true}},
      {"standard input",   {"-s", "41"},            "", "", "Nuts, read error (Bad file descriptor)!\n", 1, {}, {}, {.close_standard_input = true}},
  });
}

// The message ends in the text of the current error number, so "Success" means that number was 0
// when it was printed. The row also shows which of the two wins: the search runs and deletes the
// A, leaving new empty, and the byte 42 given to -p is not written.
TEST(OptionsMends, ThePukeWarningShowsNoLeftOverError) {
  // -o creating a new file used to leave "No such file or directory" behind.
  run_rows({
      {"-p with -s", {"-o", "new", "-s", "41", "-p", "42"}, "A", "", "I don't know how to puke and search at the same time.: Success\n", 0, {}, {{"new", ""}}},
  });
}

TEST(OptionsWithRules, CountListAndTotalsNameTheRules) {
  // Numbers are kept for each rule and printed in rule order: AxBA has 41 at 0 and 3 and 42 at 2,
  // so "2 1". --max and --expect apply to each rule by itself. AABB with --max=1 gives "1 1", and
  // in AAB only rule 1 misses --expect=1, so rule 2 is not mentioned. A rule that only finds is
  // counted in the totals but leaves its byte alone: AB becomes aB with 2 matches.
  run_rows({
      {"count per rule",          {"--count", "--rule=41", "--rule=42"}, "AxBA", "2 1\n", "", 0},
      {"count per rule per file", {"--count", "--rule=41", "--rule=43", "a.bin"}, "", "a.bin:1 0\n", "", 0, {{"a.bin", "A"}}},
      {"list names the rule",     {"--list", "--rule=41", "--rule=42"}, "AB", "0x00000000: rule 1: 41\n0x00000001: rule 2: 42\n", "", 0},
      {"-v totals per rule",      {"-v", "--rule=41 => 61", "--rule=42"}, "AB", "aB",
       "match: 0x00000000: rule 1: 41 \nmatch: 0x00000001: rule 2: 42 \n Done: 2 matches.\n  rule 1: 1 matches\n  rule 2: 1 matches\n", 0},
      {"selection per rule",      {"--count", "--max=1", "--rule=41", "--rule=42"}, "AABB", "1 1\n", "", 0},
      {"expect per rule",         {"--rule=41", "--rule=42", "--expect=1"}, "AAB", "AAB",
       "rebyte: rule 1 (41): expected 1 match, found 2\n" + missed_on_stdout, 1},
  });
}

// A rules file as editors write it: a byte-order mark first, anything at all in a comment;
// columns in messages as the user counts them.
TEST(OptionsWithRules, RulesFilesAsEditorsWriteThem) {
  using namespace std::string_literals;
  // The byte-order mark in UTF-8, three bytes that would be an error in a rule if they were not
  // skipped.
  const std::string bom = "\xEF\xBB\xBF";
  // The s suffix gives a literal its full length; without it the text would end at the first NUL
  // and the rows would not test one. A NUL is allowed after # but not in the rule, where it stands
  // at column 7 of "41 => ". Columns count characters, not bytes: in the quoted é followed by 4,
  // the é is two bytes but one column, so the 4 is at column 5 and not 6.
  run_rows({
      {"a byte-order mark is skipped",     {"--rules=r"}, "xAy", "xBy", "", 0, {{"r", bom + "41 => 42\r\n"}}},
      {"a NUL byte in a comment",          {"--rules=r"}, "xAy", "xBy", "", 0, {{"r", "41 => 42 # a\0b\n# \0\n"s}}},
      {"a NUL byte in the rule",           {"--rules=r"}, "xAy", "", "rebyte: r:1: column 7: unexpected byte 0x00\n", 1, {{"r", "41 => \0 # c\n"s}}},
      {"columns count characters",         {"--rules=r"}, "", "", "rebyte: r:2: column 5: lone hex digit '4': a byte takes two hex digits\n", 1, {{"r", bom + "41\n\"\xC3\xA9\" 4\n"}}},
      {"in --rule too",                    {"--rule=\"\xC3\xA9\" 4"}, "", "", "rebyte: rule '\"\xC3\xA9\" 4': column 5: lone hex digit '4': a byte takes two hex digits\n", 1},
  });
}

TEST(OptionsEditing, EachOperandIsEditedAndTheStatusSaysWhetherAnyWasSelected) {
  // Only a.bin contains the byte searched for, so the rows can combine an operand that changes
  // with one that does not.
  const std::vector<File> ab = {{"a.bin", "xA"}, {"b.bin", "yy"}};
  // Status 0 means at least one operand had a selected match, and the order does not matter: b.bin
  // without a match before a.bin still gives 0. An operand that cannot be opened makes the status
  // 1, yet a.bin after it is edited all the same. The backup is named by adding the suffix to the
  // whole name, giving a.bin.orig, and holds the old bytes. A rule that only finds gives status 0
  // under --overwrite although no byte changes.
  run_rows({
      {"in place",                 {"--in-place", "-s", "41", "-r", "42", "a.bin"}, "", "", "", 0, ab, {{"a.bin", "xB"}}},
      {"in place with a backup",   {"--in-place=.orig", "-s", "41", "-r", "42", "a.bin"}, "", "", "", 0, ab, {{"a.bin", "xB"}, {"a.bin.orig", "xA"}}},
      {"nothing selected",         {"--in-place", "-s", "41", "-r", "42", "b.bin"}, "", "", "", 1, ab},
      {"one changed, one not",     {"--in-place", "-s", "41", "-r", "42", "b.bin", "a.bin"}, "", "", "", 0, ab, {{"a.bin", "xB"}}},
      {"one missing, one changed", {"--in-place", "-s", "41", "-r", "42", "missing", "a.bin"}, "", "", "<**>missing<**>", 1, ab, {{"a.bin", "xB"}}},
      {"overwrite",                {"--overwrite", "-s", "41", "-r", "42", "a.bin"}, "", "", "", 0, ab, {{"a.bin", "xB"}}},
      {"overwrite, find only",     {"--overwrite", "--rule=41", "a.bin"}, "", "", "", 0, ab},
  });
}
// clang-format on

TEST(OptionsProgress, ReportsOnStandardErrorAndLeavesTheDataAlone) {
  // Standard output and standard error are captured separately, so progress text that strayed into
  // the data would show up in the comparison below.
  const ProcessResult result =
      run_rebyte({"--progress", "-s", "41", "-r", "42"}, with_input("xAyAzA"));
  // Three replacements and nothing else: the data has to be the same as in a run without
  // --progress.
  EXPECT_EQ(result.out, "xByBzB");
  EXPECT_EQ(result.status, 0);
  // Standard error is not a terminal here: a plain line at the end at least.
  EXPECT_FALSE(result.err.empty());
}

}  // namespace
