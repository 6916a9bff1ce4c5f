// The pass over bytes in memory: what it writes for each rule and matching,
// what it selects, and how it reports failing descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "pass_harness.h"
#include "reference_pass.h"
#include "test_support.h"

namespace {

Bytes hex(const std::string& text) {
  return hex_vector(text);
}

// A rule written as search, mask ("" for all FF), replacement ("-" for none) and replace mask.
RefRule rule(const std::string& search, const std::string& mask, const std::string& replacement,
             const std::string& replace_mask = "") {
  RefRule r;
  r.search = hex(search);
  // A mask that is given needs as many bytes as the search, because load_rules reads one for each
  // search byte.
  r.mask = mask.empty() ? Bytes(r.search.size(), 0xFF) : hex(mask);
  // "-" and "" differ only in has_replacement: the first has no replacement, the second one of
  // length zero. The rows below expect both to delete the match.
  r.has_replacement = replacement != "-";
  if (r.has_replacement) r.replacement = hex(replacement);
  r.replace_mask = hex(replace_mask);
  return r;
}

RefRule find_only(const std::string& search) {
  RefRule r = rule(search, "", "-");
  // The flag sets this rule apart from one that merely lacks a replacement: its matches are
  // selected and counted, but their bytes are copied through instead of deleted.
  r.find_only = true;
  return r;
}

// One case for run(). matches is the expected total_selected, so occurrences passed over by skip,
// max or the range are not in it.
struct Row {
  const char* name;
  std::vector<RefRule> rules;
  bool no_retry;
  Selection selection;
  std::string input, expected;
  std::int64_t matches;
};

// Values for Row::no_retry: CLASSIC runs with Matching::NoRetry, RULES with
// Matching::LeftmostFirst. The same input can differ between them: DE DE AD with rule DE AD gives
// DE 00 under RULES, while a NoRetry attempt that fails on the second DE does not start again from
// that byte.
constexpr bool CLASSIC = true;
constexpr bool RULES = false;
// Relies on the defaults of Selection: no skip, no max and the whole input as range. Rows with
// limits spell out skip, max, range start and range end in that order; the range end is exclusive,
// and a match must lie wholly inside the range.
const Selection ALL{};

HarnessRun run(const Row& row, const std::vector<std::size_t>& reads, PassOutput output) {
  // Shared by all calls, which works because load_rules empties it first. A rule set from an
  // earlier row therefore leaves nothing behind.
  static RuleTable table;
  load_rules(row.rules, table);
  PassSettings settings;
  settings.rules = &table;
  settings.matching = row.no_retry ? Matching::NoRetry : Matching::LeftmostFirst;
  settings.selection = row.selection;
  settings.output = output;
  return run_harness(hex(row.input), settings, reads);
}

// Each row is one matching rule with its smallest telling input. For "no retry of a failed start",
// 41 41 42 41 42 with rule 41 42: the attempt at offset 0 fails on the second 41, which is not
// tried as a start, so only the pair at offset 3 is replaced, giving 41 41 42 58. For "skip and
// max count per rule", each rule passes over its first match and changes its second, so offsets 2
// and 3 change and 4 and 5 stay.
TEST(PassTest, DecidesMatchesByItsRules) {
  // clang-format off
  const std::vector<Row> rows = {
    {"empty input",                          {rule("41", "", "42")}, CLASSIC, ALL, "", "", 0},
    {"no match copies the input",            {rule("41", "", "42")}, CLASSIC, ALL, "00 61 ff", "00 61 ff", 0},
    {"every match replaced",                 {rule("de ad", "", "be ef")}, CLASSIC, ALL, "de ad 00 de ad de ad 01", "be ef 00 be ef be ef 01", 3},
    {"a failed byte is not retried",         {rule("41 41 42", "", "58")}, CLASSIC, ALL, "41 41 41 42", "41 41 41 42", 0},
    {"no retry inside a longer attempt",     {rule("41 42 41 43", "", "58")}, CLASSIC, ALL, "41 42 41 42 41 43", "41 42 41 42 41 43", 0},
    {"no retry of a failed start",           {rule("41 42", "", "58")}, CLASSIC, ALL, "41 41 42 41 42", "41 41 42 58", 1},
    {"matching restarts after a match",      {rule("41 41", "", "42")}, CLASSIC, ALL, "41 41 41", "42 41", 1},
    {"search mask 00 matches any byte",      {rule("41 00 43", "ff 00 ff", "58 59 5a")}, CLASSIC, ALL, "41 7a 43 41 00 43 41 7a 44", "58 59 5a 58 59 5a 41 7a 44", 2},
    {"search bits outside the mask",         {rule("ff", "0f", "00")}, CLASSIC, ALL, "0f 1f f0", "00 00 f0", 2},
    {"replace mask takes its bits",          {rule("41", "", "20", "20")}, CLASSIC, ALL, "41 42 41", "61 42 61", 2},
    {"replace mask shorter than replacement", {rule("12 34", "", "ab cd ef", "f0 0f")}, CLASSIC, ALL, "12 34 12 34", "a2 3d ef a2 3d ef", 2},
    {"no replacement deletes",               {rule("41 42", "", "-")}, CLASSIC, ALL, "41 42 00 41 42 41", "00 41", 2},
    {"empty replacement deletes",            {rule("41", "", "")}, CLASSIC, ALL, "41 00 41", "00", 2},
    {"longer replacement grows",             {rule("41", "", "01 02 03")}, CLASSIC, ALL, "41 41", "01 02 03 01 02 03", 2},
    {"first byte a wildcard",                {rule("00 41", "00 ff", "2a")}, CLASSIC, ALL, "41 41 42 41 00 00", "2a 2a 00 00", 2},
    {"input ends inside an attempt",         {rule("41 42 43", "", "58")}, CLASSIC, ALL, "00 41 42", "00 41 42", 0},
    {"rules retry the next byte",            {rule("de ad", "", "00")}, RULES, ALL, "de de ad", "de 00", 1},
    {"rules: the first rule given wins",     {rule("41", "", "01"), rule("41 42", "", "02")}, RULES, ALL, "41 42", "01 42", 1},
    {"rules: a longer earlier rule wins",    {rule("41 42", "", "02"), rule("41", "", "01")}, RULES, ALL, "41 42 41", "02 01", 2},
    {"rules: an earlier rule waits for data", {rule("41 42 43", "", "03"), rule("41", "", "01")}, RULES, ALL, "41 42", "01 42", 1},
    {"rules: find only copies the match",    {find_only("41 42"), rule("42", "", "00")}, RULES, ALL, "41 42 42", "41 42 00", 2},
    {"rules: a found match is not rescanned", {find_only("41 41")}, RULES, ALL, "41 41 41", "41 41 41", 1},
    {"skip leaves the first matches",        {rule("41", "", "42")}, CLASSIC, {2, NO_LIMIT, 0, NO_LIMIT}, "41 41 41 41", "41 41 42 42", 2},
    {"skip and max change only the third",   {rule("41", "", "42")}, RULES, {2, 1, 0, NO_LIMIT}, "41 41 41 41", "41 41 42 41", 1},
    {"max 0 selects nothing",                {rule("41", "", "42")}, CLASSIC, {0, 0, 0, NO_LIMIT}, "41", "41", 0},
    {"a skipped match is not rescanned",     {rule("41 41", "", "00")}, RULES, {1, NO_LIMIT, 0, NO_LIMIT}, "41 41 41 41 41", "41 41 00 41", 1},
    {"skip and max count per rule",          {rule("41", "", "01"), rule("42", "", "02")}, RULES, {1, 1, 0, NO_LIMIT}, "41 42 41 42 41 42", "41 42 01 02 41 42", 2},
    {"range starts matching afresh",         {rule("41 42", "", "00")}, CLASSIC, {1, NO_LIMIT, 1, NO_LIMIT}, "41 42 41 42 41 42", "41 42 41 42 00", 1},
    {"a match straddling the range start",   {rule("41 42", "", "00")}, RULES, {0, NO_LIMIT, 1, NO_LIMIT}, "41 42 41 42", "41 42 00", 1},
    {"a match straddling the range end",     {rule("41 42", "", "00")}, RULES, {0, NO_LIMIT, 0, 3}, "41 42 41 42", "00 41 42", 1},
    {"an attempt open at the range end",     {rule("41 42", "", "00")}, CLASSIC, {0, NO_LIMIT, 0, 1}, "41 42", "41 42", 0},
    {"an empty range",                       {rule("41", "", "00")}, CLASSIC, {1, NO_LIMIT, 1, 1}, "41 41", "41 41", 0},
    {"a range past the end of the input",    {rule("41", "", "00")}, RULES, {0, NO_LIMIT, 9, NO_LIMIT}, "41 41", "41 41", 0},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Once as a file and once a byte per read. The second makes each match longer than one byte
    // cross a read boundary, so an open attempt has to survive between reads with the same
    // outcome.
    for (const auto& reads : {std::vector<std::size_t>{}, std::vector<std::size_t>{1}}) {
      const HarnessRun copied = run(row, reads, PassOutput::Copy);
      EXPECT_EQ(copied.output, hex(row.expected));
      EXPECT_EQ(copied.result.total_selected, row.matches);
      // Count must select exactly what Copy selects while leaving the output descriptor untouched.
      const HarnessRun counted = run(row, reads, PassOutput::Count);
      EXPECT_TRUE(counted.output.empty());
      EXPECT_EQ(counted.result.total_selected, row.matches);
    }
  }
}

TEST(PassTest, ListsSelectedMatchesFromTheirFirstByte) {
  const Row one{
      "", {rule("de ad", "", "00")}, RULES, {1, NO_LIMIT, 0, NO_LIMIT}, "de ad 00 de ad", "", 1};
  // Skipping the match at offset 0 leaves the one at 3. With a single rule the line carries no
  // rule number.
  EXPECT_EQ(run(one, {}, PassOutput::List).listing, "0x00000003: de ad\n");
  const Row two{"", {rule("41", "", "00"), find_only("42 43")}, RULES, ALL, "42 43 41", "", 2};
  // With two rules each line names its rule, counted from 1. Lines follow the input order, so rule
  // 2 at offset 0 comes before rule 1 at offset 2. One-byte reads make the match 42 43 begin in an
  // earlier read than the one that completes it, and the offset must still be that of its first
  // byte.
  EXPECT_EQ(run(two, {1}, PassOutput::List).listing,
            "0x00000000: rule 2: 42 43\n0x00000002: rule 1: 41\n");
}

// The rules here keep the length of their match, as bytes changed in place cannot move what
// follows. The output compared is the input file itself, read back after the pass.
TEST(PassTest, OverwriteWritesOnlyWhatChanges) {
  // clang-format off
  const std::vector<Row> rows = {
    {"same-length replacement", {rule("de ad", "", "be ef")}, RULES, ALL, "00 de ad 00 de ad", "00 be ef 00 be ef", 2},
    {"replace mask keeps bits", {rule("41", "", "20", "20")}, CLASSIC, ALL, "41 42 41", "61 42 61", 2},
    {"unselected matches stay", {rule("41", "", "42")}, CLASSIC, {1, 1, 0, NO_LIMIT}, "41 41 41", "41 42 41", 1},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HarnessRun patched = run(row, {}, PassOutput::Overwrite);
    EXPECT_EQ(patched.output, hex(row.expected));
    EXPECT_EQ(patched.result.total_selected, row.matches);
    EXPECT_TRUE(patched.result.changed);
  }
  // Both matches are selected, yet each is replaced by the byte already there. changed therefore
  // speaks of differing bytes, not of matches found.
  const Row same{"", {rule("41", "", "41")}, CLASSIC, ALL, "41 41", "41 41", 2};
  EXPECT_FALSE(run(same, {}, PassOutput::Overwrite).result.changed);
}

// A rule's own options take the place of the run's for that rule alone; out of
// its range a rule is not there at all, so a later rule may match instead.
TEST(PassTest, RuleOptionsTakeThePlaceOfTheRunSelection) {
  // Rule 1 carries the options under examination and rule 2 has none, so each row also shows that
  // the run's selection still governs rule 2.
  struct OwnRow {
    const char* name;
    RuleOptions first;  // the options of rule 1 ("41 42 => 00"); rule 2 is "41 => 01"
    Selection run;
    std::string input, expected;
  };
  // Sets only the two ends. Skip and max keep their defaults, which leave those to the run's
  // selection.
  const auto range = [](std::int64_t start, std::int64_t end) {
    RuleOptions options;
    options.range_start = start;
    options.range_end = end;
    return options;
  };
  // Max works differently from a range. In 41 42 41 42 41 rule 1 changes its first match; its
  // second, at offset 2, is over the max but still claims its bytes, so they stay 41 42 and rule 2
  // gets only the last 41. Had offset 2 been outside rule 1's range, rule 2 would have turned that
  // 41 into 01.
  RuleOptions max_one;
  max_one.max = 1;
  RuleOptions skip_one;
  skip_one.skip = 1;
  // clang-format off
  const std::vector<OwnRow> rows = {
    {"no options: the run's selection",      {},             ALL,                         "41 42 41 42", "00 00"},
    {"out of its range a later rule matches", range(2, 4),   ALL,                         "41 42 41 42", "01 42 00"},
    {"its range ends before the match ends",  range(0, 3),   ALL,                         "41 42 41 42", "00 01 42"},
    {"its range outlives the run's",          range(0, 4),   {0, NO_LIMIT, 0, 2},         "41 42 41 42", "00 00"},
    {"its max, the run's for the other rule", max_one,       ALL,                         "41 42 41 42 41", "00 41 42 01"},
    {"its skip",                              skip_one,      ALL,                         "41 42 41 42", "41 42 00"},
    {"the run's skip for the other rule",     skip_one,      {1, NO_LIMIT, 0, NO_LIMIT},  "41 42 41 41", "41 42 41 01"},
  };
  // clang-format on
  static RuleTable table;
  for (const OwnRow& row : rows) {
    SCOPED_TRACE(row.name);
    load_rules({rule("41 42", "", "00"), rule("41", "", "01")}, table);
    // Set after load_rules, which writes each rule's options anew from the reference rule and
    // would undo an earlier assignment.
    table.rules[0].options = row.first;
    PassSettings settings;
    settings.rules = &table;
    settings.matching = Matching::LeftmostFirst;
    settings.selection = row.run;
    for (const auto& reads : {std::vector<std::size_t>{}, std::vector<std::size_t>{1}}) {
      EXPECT_EQ(run_harness(hex(row.input), settings, reads).output, hex(row.expected));
    }
  }
}

// Once no rule can select another match the pass stops searching: an endless
// input ends for the modes that write no data, and a copy is the same as before.
TEST(PassTest, StopsSearchingWhenNoRuleCanSelectMore) {
  static RuleTable table;
  PassSettings settings;
  settings.rules = &table;
  settings.matching = Matching::LeftmostFirst;
  settings.output = PassOutput::Count;
  // Reads of this device do not end, so a pass that went on searching would hang here instead of
  // failing an expectation. run_pass is called directly because run_harness supplies an input of
  // its own.
  const int zeros = open("/dev/zero", O_RDONLY);
  ASSERT_GE(zeros, 0);
  settings.input_fd = zeros;
  PassResult result;
  // Every rule at its max (the second rule never matches, but its range has ended).
  load_rules({rule("00", "", "01"), rule("02", "", "03")}, table);
  // Rule 2 finds no 02 among zeros and so cannot reach the max of 5. Its own range of one byte is
  // what rules it out and lets the pass stop.
  table.rules[1].options.range_start = 0;
  table.rules[1].options.range_end = 1;
  settings.selection = {0, 5, 0, NO_LIMIT};
  run_pass(settings, result);
  EXPECT_TRUE(result.stopped_early);
  EXPECT_EQ(result.selected[0], 5);
  // Every rule past the end of the range.
  settings.selection = {0, NO_LIMIT, 0, 5};
  run_pass(settings, result);
  EXPECT_TRUE(result.stopped_early);
  EXPECT_EQ(result.selected[0], 5);
  close(zeros);

  // Without its own range rule 2 follows the run's selection again, so both rules may select two
  // matches.
  table.rules[1].options = RuleOptions{};
  settings.output = PassOutput::Copy;
  settings.selection = {0, 2, 0, NO_LIMIT};
  // Rule 1 takes offsets 0 and 2, rule 2 takes 1 and 3. With reads of 3 bytes the last selection
  // falls on the first byte of the second read, so searching can end inside a read, and the rest
  // of that read and the one after it must still be copied unchanged.
  const HarnessRun copied = run_harness(hex("00 02 00 02 00 02 00 02"), settings, {3});
  EXPECT_EQ(copied.output, hex("01 03 01 03 00 02 00 02"));
  EXPECT_TRUE(copied.result.stopped_early);
}

// A failing descriptor stops the pass with the error noted and what was waiting.
TEST(PassTest, NotesReadAndWriteFailures) {
  static RuleTable table;
  load_rules({rule("41", "", "42")}, table);
  PassSettings settings;
  settings.rules = &table;

  // Opening this device works and each write to it fails with ENOSPC, which gives a write error
  // without filling a disk.
  const int full = open("/dev/full", O_WRONLY);
  const int input = open("/dev/zero", O_RDONLY);
  ASSERT_GE(full, 0);
  ASSERT_GE(input, 0);
  settings.input_fd = input;
  settings.output_fd = full;
  PassResult result;
  run_pass(settings, result);  // endless input: stops at the first failed write
  EXPECT_EQ(result.write_errno, ENOSPC);
  // The failure came while input was still arriving, unlike the short input further down.
  EXPECT_FALSE(result.write_failed_at_end);
  EXPECT_GT(result.unwritten, 0);
  close(input);

  // A directory can be opened for reading, but read() on it fails with EISDIR, so the error comes
  // from the first read and not from the open.
  const int directory = open("/", O_RDONLY | O_DIRECTORY);
  settings.input_fd = directory;
  run_pass(settings, result);
  EXPECT_EQ(result.read_errno, EISDIR);
  // The output is still the full device, so a write attempt would show up here. Zero also means
  // that the ENOSPC of the previous run was cleared from the reused result.
  EXPECT_EQ(result.write_errno, 0);  // nothing to write
  close(directory);

  const int small = memfd_create("input", 0);
  ASSERT_EQ(write(small, "\x30\x41\x30", 3), 3);
  // The write above left the offset at the end, where the pass would read nothing.
  lseek(small, 0, SEEK_SET);
  settings.input_fd = small;
  run_pass(settings, result);
  EXPECT_EQ(result.write_errno, ENOSPC);
  EXPECT_TRUE(result.write_failed_at_end);  // a small output leaves in one write at the end
  // The output would be 30 42 30, and all three bytes count as unwritten. The match in the middle
  // still counts as selected, since selection does not depend on the write succeeding.
  EXPECT_EQ(result.unwritten, 3);
  EXPECT_EQ(result.total_selected, 1);
  close(small);
  close(full);
}

}  // namespace

namespace {

// --diff's check: with compare_fd the pass writes nothing and notes where its
// output first differs from that file's bytes, or where that file ends first;
// the caller compares the lengths.
TEST(PassTest, ComparesItsOutputWithAFileInsteadOfWriting) {
  // Offsets count in the output, not the input. The second CC stands at output offset 3 but comes
  // from the match at input offset 4, so a file with CD there gives 3. The value -1 means that no
  // output byte differed or lacked a counterpart in the file.
  struct CompareRow {
    const char* file;  // the bytes compared with the output, 00 CC 01 CC 02
    std::int64_t first_difference;
  };
  const CompareRow rows[] = {
      {"00 CC 01 CC 02", -1},
      {"00 CC 01 CD 02", 3},
      {"01 CC 01 CC 02", 0},
      {"00 CC 01", 3},  // the file ends first
      {"", 0},
      {"00 CC 01 CC 02 03", -1},  // longer: the lengths tell
  };
  static RuleTable table;
  // Shrinks each pair to one byte: the 7 input bytes 00 AA BB 01 AA BB 02 become the 5 output
  // bytes 00 CC 01 CC 02 with two matches.
  load_rules({rule("AA BB", "", "CC")}, table);
  for (const CompareRow& row : rows) {
    for (const std::vector<std::size_t>& reads :
         {std::vector<std::size_t>{}, std::vector<std::size_t>{1}}) {
      const int fd = memfd_create("compared", 0);
      ASSERT_GE(fd, 0);
      const Bytes bytes = hex(row.file);
      // The descriptor is handed over as this write leaves it, at the end of the file. The
      // expected offsets need a comparison that starts at the file's first byte regardless.
      ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      PassSettings settings;
      settings.rules = &table;
      settings.matching = Matching::LeftmostFirst;
      settings.compare_fd = fd;
      const HarnessRun run = run_harness(hex("00 AA BB 01 AA BB 02"), settings, reads);
      close(fd);
      EXPECT_TRUE(run.output.empty()) << row.file;
      EXPECT_EQ(run.result.first_difference, row.first_difference) << row.file;
      // The whole output is counted even when the file differs or ends early. For the last row the
      // caller sees -1 with 5 output bytes against a file of 6, and only the lengths tell the two
      // apart.
      EXPECT_EQ(run.result.output_bytes, 5) << row.file;
      EXPECT_EQ(run.result.selected[0], 2) << row.file;
    }
  }
}

}  // namespace
