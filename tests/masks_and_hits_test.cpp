// Through the built binary: the bit masks of a rule (mask=, replace-mask=) against a
// model of OpenCore's patches, alignment (align=, --align), every hit of each rule
// (--overlapping) and the warning about '?' in a classic byte string.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "black_box.h"

namespace {

// The count constructor keeps the NUL bytes: a string built from the literal "\0\0" would stop at
// the first one and be empty. So "\x01" + zeros(4) is a 5-byte input.
std::string zeros(std::size_t n) {
  return std::string(n, '\0');
}

// clang-format off
TEST(RuleMasks, MaskWordsNarrowWhatAgreesAndWhatIsWritten) {
  run_rows({
      // The attempt at 0 fails at its second byte (11 against 22 under FE); leftmost-first
      // tries offset 1 next, which classic -S never does.
      {"mask= finds the match after a near miss", {"--rule=11223344 => 44332211 mask=fffeffff"},
       "\x11\x11\x22\x33\x44", "\x11\x44\x33\x22\x11", "", 0},
      {"classic -S still misses it",              {"-s", "11223344", "-S", "fffeffff", "-r", "44332211"},
       "\x11\x11\x22\x33\x44", "\x11\x11\x22\x33\x44", "", 1},
      {"mask= bits outside agree freely",         {"--list", "--rule=11223344 mask=fffeffff"},
       "\x11\x23\x33\x44\x11\x22\x32\x44", "0x00000000: 11 23 33 44\n", "", 0},
      {"replace-mask= keeps the input's other bits", {"--rule=f0 0f => 0a a0 replace-mask=0ff0"},
       "x\xf0\x0fy", "x\xfa\xafy", "", 0},
      {"replace-mask= and a wildcard of the replacement", {"--rule=f0 0f => ?? a0 replace-mask=fff0"},
       "\xf0\x0f", "\xf0\xaf", "", 0},
      {"mask= and ?? together",                   {"--rule=e8 ?? 00 => 90 90 90 mask=fcff0f"},
       "\xeb\x12\x30\xe8", "\x90\x90\x90\xe8", "", 0},
      {"a mask of the wrong length",              {"--rule=DE AD mask=ff"}, "", "",
       "rebyte: rule 'DE AD mask=ff': column 12: mask=: a 1-byte mask for the 2-byte search pattern: it must be as long\n", 1},
      {"replace-mask= with a shorter replacement", {"--rule=DE AD => BE replace-mask=ff"}, "", "",
       "rebyte: rule 'DE AD => BE replace-mask=ff': column 13: replace-mask=: a 1-byte replacement for a 2-byte search: "
       "the bits it leaves are the matched bytes', so both must be as long\n", 1},
      {"replace-mask= of a rule that only finds", {"--rule=DE replace-mask=ff"}, "", "",
       "rebyte: rule 'DE replace-mask=ff': column 4: replace-mask=: the rule has no replacement (SEARCH => REPLACEMENT)\n", 1},
  });
}
// clang-format on

// Every OpenCore patch with a Find is one rule: Find => Replace mask=Mask
// replace-mask=ReplaceMask max=Count skip=Skip range=:Limit. The model applies a few
// hundred random ones the way OpenCore's patcher does, on hosts with matches whose free
// bits differ and near misses in the bits under the mask, and compares.
TEST(RuleMasks, OpenCorePatchesAsRules) {
  // The probe imports the modules as well as starting python3, so an interpreter without them also
  // leads to the skip instead of a failure. A shell that cannot find python3 returns a nonzero
  // status.
  if (std::system("python3 -c 'import random, subprocess' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 is not installed: the model of OpenCore's patcher does not run";
  }
  // The single quotes keep a binary path with spaces in one argument. With 2>&1 the script's
  // errors come through the same pipe, so they show up in the failure messages below.
  const std::string command = std::string("python3 ") + REBYTE_TEST_DATA + "/opencore_model.py '" +
                              rebyte_path() + "' 600 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  // This is an ASSERT because the loop below would otherwise hand a null stream to fread.
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char chunk[4096];
  // The pipe is read to its end before pclose, so a script that prints a lot is never cut off or
  // blocked. The length n is passed because chunk has no terminating NUL.
  for (std::size_t n = 0; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
  // pclose waits for the script and returns its wait status, which is 0 only for a normal exit
  // with status 0.
  EXPECT_EQ(pclose(pipe), 0) << text;
  // Status 0 alone would also pass for a script that compared too little, so the count it prints
  // is checked too. It goes with the 600 passed in the command: change the two together.
  EXPECT_NE(text.find("601 patches"), std::string::npos) << text;
}

// clang-format off
TEST(RuleAlignment, MatchesBeginAtMultiplesOfTheFileOffset) {
  // Multiples are counted from offset 0 of the input, not from the range. With range=5:12 and
  // align=4 the candidates are 0, 4, 8 and 12; 4 lies before the range and 12 is its excluded end,
  // so only 8 is listed. In the classic row, 01 00 00 00 00 is tried at 0, where 01 00 fails, and
  // at 2, where 00 00 becomes 11; the last 00 is too short for a match.
  run_rows({
      {"align= of one rule",                  {"--list", "--rule=00 align=4"}, zeros(9),
       "0x00000000: 00\n0x00000004: 00\n0x00000008: 00\n", "", 0},
      // Unaligned, "ab" would win at 1 and 3; aligned to 2, "b" at 2 and 4 does.
      {"--align for every rule",              {"--list", "--align=2", "--rule=\"ab\"", "--rule=\"b\""}, "xabab",
       "0x00000002: rule 2: 62\n0x00000004: rule 2: 62\n", "", 0},
      {"a rule's align= takes the place of --align", {"--list", "--align=4", "--rule=00 align=3"}, zeros(7),
       "0x00000000: 00\n0x00000003: 00\n0x00000006: 00\n", "", 0},
      {"--range does not move the multiples", {"--list", "--range=3:", "--align=4", "--rule=00"}, zeros(10),
       "0x00000004: 00\n0x00000008: 00\n", "", 0},
      {"a rule's range and align= together",  {"--list", "--rule=00 range=5:12 align=4"}, zeros(16),
       "0x00000008: 00\n", "", 0},
      {"replacing aligned matches",           {"--rule=00 => 11 align=3"}, zeros(7),
       "\x11" + zeros(2) + "\x11" + zeros(2) + "\x11", "", 0},
      {"the classic -s begins attempts only there", {"-s", "0000", "-r", "11", "--align=2"}, "\x01" + zeros(4),
       "\x01" + zeros(1) + "\x11" + zeros(1), "", 0},
      {"--align=1 changes nothing",           {"--list", "--align=1", "--rule=00 00"}, zeros(3),
       "0x00000000: 00 00\n", "", 0},
      {"--align=0",                           {"--align=0", "--rule=00"}, "", "",
       "rebyte: --align: 0: a match begins at a multiple of N, which is 1 or more\n", 1},
      {"align=0",                             {"--rule=00 align=0"}, "", "",
       "rebyte: rule '00 align=0': column 10: align=: 0: a match begins at a multiple of N, which is 1 or more\n", 1},
      {"--align with --undo",                 {"--overwrite", "--undo=r", "--align=2", "f"}, "", "",
       "rebyte: --undo cannot be combined with --skip, --max, --range, --align or --expect\n", 1,
       {{"f", "A"}, {"r", ""}}},
  });
}

// A hit here does not use up its bytes, neither for its own rule nor for the others, so the counts
// are independent. In abababab, "ab" begins at 0, 2, 4 and 6, "aba" at 0, 2 and 4, and "b" at 1,
// 3, 5 and 7, which gives 4 3 4.
TEST(RuleOverlapping, EveryHitOfEachRuleIsListedAndCounted) {
  // Lines are ordered by offset, then by rule number. In the masked row, 01 ?1 01 matches at 0, 1
  // and 2 but not at 3, where the third byte is 21. The other rule matches at 0 to 3, since 01 &
  // fe = 00, and not at 4, since 21 & fe = 20.
  run_rows({
      {"five zeros hold four pairs",          {"--list", "--overlapping", "--rule=00 00"}, zeros(5),
       "0x00000000: 00 00\n0x00000001: 00 00\n0x00000002: 00 00\n0x00000003: 00 00\n", "", 0},
      {"without it, leftmost-first",          {"--list", "--rule=00 00"}, zeros(5),
       "0x00000000: 00 00\n0x00000002: 00 00\n", "", 0},
      {"the classic -s too",                  {"--count", "--overlapping", "-s", "0000"}, zeros(5), "4\n", "", 0},
      // At 0 and 2 both "ab" and "aba" match: in rule order, each on its own.
      {"several rules at one offset",         {"--list", "--overlapping", "--rule=\"ab\"", "--rule=\"aba\"", "--rule=\"b\""}, "ababa",
       "0x00000000: rule 1: 61 62\n0x00000000: rule 2: 61 62 61\n0x00000001: rule 3: 62\n"
       "0x00000002: rule 1: 61 62\n0x00000002: rule 2: 61 62 61\n0x00000003: rule 3: 62\n", "", 0},
      {"each rule's count is its own",        {"--count", "--overlapping", "--rule=\"ab\"", "--rule=\"aba\"", "--rule=\"b\""}, "abababab",
       "4 3 4\n", "", 0},
      {"periodic data and a masked rule",     {"--count", "--overlapping", "--rule=01 ?1 01", "--rule=01 00 mask=fffe"}, "\x01\x01\x01\x01\x01\x21",
       "3 4\n", "", 0},
      {"--max and --skip count each rule's hits", {"--list", "--overlapping", "--skip=1", "--max=2", "--rule=00", "--rule=00 00"}, zeros(5),
       "0x00000001: rule 1: 00\n0x00000001: rule 2: 00 00\n0x00000002: rule 1: 00\n0x00000002: rule 2: 00 00\n", "", 0},
      {"with --align",                        {"--list", "--overlapping", "--align=2", "--rule=00 00 00"}, zeros(6),
       "0x00000000: 00 00 00\n0x00000002: 00 00 00\n", "", 0},
      {"with --expect",                       {"--count", "--overlapping", "--expect=4", "--rule=00 00"}, zeros(5), "4\n", "", 0},
      {"no hit",                              {"--list", "--overlapping", "--rule=01"}, zeros(5), "", "", 1},
  });
}

TEST(RuleOverlapping, RefusedWithAnythingThatChangesBytes) {
  // The first row puts a rule that only finds before the one with a replacement, so looking at the
  // first rule alone would not be enough. "00 =>" has an empty replacement, which deletes and so
  // counts as a change. The last four rows have no replacement at all and are still refused,
  // because their output mode is the one that writes data.
  run_rows({
      {"a rule with a replacement", {"--list", "--overlapping", "--rule=00", "--rule=00 00 => 11"}, zeros(5), "",
       "rebyte: --overlapping changes no bytes: rule '00 00 => 11' has a replacement (SEARCH alone lists)\n", 1},
      {"a deletion",                {"--count", "--overlapping", "--rule=00 =>"}, zeros(5), "",
       "rebyte: --overlapping changes no bytes: rule '00 =>' has a replacement (SEARCH alone lists)\n", 1},
      {"-r",                        {"--list", "--overlapping", "-s", "00", "-r", "11"}, zeros(5), "",
       "rebyte: --overlapping changes no bytes: -r gives a replacement (-s alone lists)\n", 1},
      {"a stream run",              {"--overlapping", "--rule=00"}, zeros(5), "",
       "rebyte: --overlapping goes with --list or --count: it changes no bytes\n", 1},
      {"-o with the data",          {"--overlapping", "-o", "out", "--rule=00"}, zeros(5), "",
       "rebyte: --overlapping goes with --list or --count: it changes no bytes\n", 1},
      {"--in-place",                {"--in-place", "--overlapping", "--rule=00", "f"}, "", "",
       "rebyte: --overlapping goes with --list or --count: it changes no bytes\n", 1, {{"f", zeros(3)}}},
      {"--overwrite",               {"--overwrite", "--overlapping", "--rule=00", "f"}, "", "",
       "rebyte: --overlapping goes with --list or --count: it changes no bytes\n", 1, {{"f", zeros(3)}}},
  });
}

// Other tools write a wildcard byte as ??; a classic string drops it as it drops any
// non-hex character. One line says so; everything else stays as it was.
TEST(ClassicQuestionMarks, OneWarningLineAndNothingElseChanges) {
  // The backslash in ?\? changes nothing in the string. It keeps two question marks and a
  // following quote from forming a trigraph, which some compilers replace or warn about.
  const std::string e8_warning =
      "rebyte: warning: -s 'e8 ?? ?\?': '?' is no hex digit and is ignored; a wildcard byte is "
      "written in a rule: --rule='e8 ?? ?\?'\n";
  run_rows({
      {"-s: the search is e8 alone",       {"-s", "e8 ?? ??", "-r", "90"}, "\xe8\x01\x02", "\x90\x01\x02", e8_warning, 0},
      {"said before the other messages",   {"-v", "-s", "e8 ?? ??", "-i", "in"}, "", "",
       e8_warning + "Reading from  in...\nmatch: 0x00000000: e8 \n Done: 1 matches.\n", 0, {{"in", "\xe8"}}, {{"in", "\xe8"}}},
      {"one line for several strings",     {"-s", "e8 ??", "-r", "?? 90"}, "\xe8", "\x90",
       "rebyte: warning: -s 'e8 ?\?': '?' is no hex digit and is ignored; a wildcard byte is "
       "written in a rule: --rule='e8 ?\?'\n", 0},
      {"-r",                               {"-s", "e8", "-r", "?? 90"}, "\xe8", "\x90",
       "rebyte: warning: -r '?? 90': '?' is no hex digit and is ignored; a byte kept from the "
       "input is written in a rule: --rule='SEARCH => ?? 90'\n", 0},
      {"-S",                               {"-s", "e8 00", "-S", "ff ?? 00"}, "\xe8\x01", "",
       "rebyte: warning: -S 'ff ?? 00': '?' is no hex digit and is ignored; free bytes are written "
       "in a rule: --rule='SEARCH mask=HEX', or ?? in its SEARCH\n", 0},
      {"-p",                               {"-p", "41 ??"}, "", "A",
       "rebyte: warning: -p '41 ?\?': '?' is no hex digit and is ignored\n", 1},
      {"after -b",                         {"-b", "-s", "01000001 ????????"}, "A", "",
       "rebyte: warning: -s '01000001 ???????\?': '?' is no binary digit and is ignored; a wildcard "
       "byte is written in a rule, in hex, as in --rule='e8 ?? ?\?'\n", 0},
      {"the odd-length message still follows", {"-s", "?e"}, "", "",
       "rebyte: warning: -s '?e': '?' is no hex digit and is ignored; a wildcard byte is written in "
       "a rule: --rule='?e'\nError: invalid hex string: E, length must be a multiple of two.\n", 1},
      {"a line end in the text is shown as \\x0a", {"-s", "e8\n?\?", "-r", "90"}, "\xe8", "\x90",
       "rebyte: warning: -s 'e8\\x0a?\?': '?' is no hex digit and is ignored; a wildcard byte is "
       "written in a rule: --rule='e8\\x0a?\?'\n", 0},
      {"no warning for - : and spaces",    {"-s", "e8-01:02 03", "-r", "90"}, "\xe8\x01\x02\x03", "\x90", "", 0},
      {"nor for other separators",         {"-s", "02----=+$#@1A-BF"}, "\x02\x1a\xbf", "", "", 0},
  });
}
// clang-format on

}  // namespace
