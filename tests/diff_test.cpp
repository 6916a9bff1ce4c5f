// --diff through the built binary: the rules file it writes for small pairs of
// files, that --rules turns OLD into NEW with it, and its refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "black_box.h"
#include "test_support.h"

namespace {

// Runs rebyte --diff on tiny pairs of files and compares its output, messages and exit status with
// text written out here. Each DiffCase becomes two rows in run_diff_cases, one that makes the
// rules and one that applies them, while the other two tests hand their rows straight to run_rows.
// The files of a pair are called old and new nearly throughout, and header() relies on those
// names.
struct DiffCase {
  const char* name;
  std::string old_bytes;
  // Must be as long as old_bytes: --diff refuses unequal lengths, and run_diff_cases puts the size
  // of old_bytes in both header lines.
  std::string new_bytes;
  // Given to the --diff run only; the run that applies the rules does without them.
  std::vector<std::string> options;  // beside --diff old new
  // Also the content of the rules file in the second row, so it has to be literal text, without
  // the <*> patterns that header() may use.
  std::string rules;                 // what follows the three header lines
};

// The three header lines; the digests default to a pattern.
std::string header(std::size_t size, const std::string& old_digest = "<*>",
                   const std::string& new_digest = "<*>") {
  const std::string bytes = std::to_string(size) + " bytes, sha256 ";
  // REBYTE_EXPECTED_VERSION is a string literal joined to its neighbours at compile time. In "#
  // old: old" the first word is the label and the second the file's name, so this fits only runs
  // on files named old and new.
  return "# rebyte " REBYTE_EXPECTED_VERSION
         " --diff: the rules that turn old into new\n"
         "# old: old, " +
         bytes + old_digest + "\n# new: new, " + bytes + new_digest + "\n";
}

// The SHA-256 expected for a file holding just the three bytes xay; it stands on both header lines
// when the two files are equal.
const std::string xay_digest = "fc60dfc45dcf693f71be01905a527ce158e0b3fb514d9baa720040b1d9ce313e";
const std::string xoy_digest = "a0b1505271eb8bd05b388713c117e4b13ac267b521bc035eccb726d874cf38b6";

// Each case twice: the rules --diff writes, and those rules applied to old.
void run_diff_cases(const std::vector<DiffCase>& cases) {
  std::vector<Row> rows;
  // A row's name is a pointer from c_str(). Growing a deque at its end leaves the existing strings
  // in place, whereas a growing vector would move them and could leave earlier names dangling. It
  // must also outlive run_rows below.
  std::deque<std::string> applied;  // the names of the second rows, which rows point to
  for (const DiffCase& c : cases) {
    std::vector<std::string> arguments = {"--diff", "old", "new"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    // Without -o the rules go to standard output; standard error has to stay empty.
    rows.push_back({c.name,
                    arguments,
                    "",
                    header(c.old_bytes.size()) + c.rules,
                    "",
                    0,
                    {{"old", c.old_bytes}, {"new", c.new_bytes}}});
    // The rules come from the case, not from the run before, so this row stands on its own. As the
    // first row holds --diff to the same text, the two together show that what it writes turns old
    // into new.
    rows.push_back({applied.emplace_back(std::string("applied: ") + c.name).c_str(),
                    {"--rules=rules", "-i", "old", "-o", "out"},
                    "",
                    "",
                    "Reading from  old...\n",
                    0,
                    {{"old", c.old_bytes}, {"rules", "# the rules of --diff\n" + c.rules}},
                    {{"out", c.new_bytes}}});
  }
  run_rows(rows);
}

// Long enough that the change at 5000 has 5000 bytes before it and 4999 after. Even with 4096
// bytes on both sides the pattern is 8193 zeros, which fit at 1808 places in 10000, so context
// can't make it unique.
const std::string zeros(10000, '\0');

// Works on its own copy, so zeros stays as it is for old. The index is not checked: at must be
// below the size.
std::string with_byte(std::string bytes, std::size_t at, char byte) {
  bytes[at] = byte;
  return bytes;
}

// clang-format off
TEST(Diff, EachRuleIsTheChangeWithTheLeastContextThatOccursOnce) {
  run_diff_cases({
      {"one change, context on both sides", "xay bay xaz", "xoy bay xaz", {},
       "# 0x00000001: 1 byte changed\n78 61 79 => 78 6f 79 expect=1 name=site-1\n"},
      {"--context=2: more than uniqueness needs, the edge shifts it", "xay bay xaz", "xoy bay xaz", {"--context=2"},
       "# 0x00000001: 1 byte changed\n78 61 79 20 62 => 78 6f 79 20 62 expect=1 name=site-1\n"},
      {"context needed after the change only", "cat cut", "cat hut", {},
       "# 0x00000004: 1 byte changed\n63 75 => 68 75 expect=1 name=site-1\n"},
      {"two changes, two rules in offset order", "xay bay xaz", "xoy bay xuz", {},
       "# 0x00000001: 1 byte changed\n78 61 79 => 78 6f 79 expect=1 name=site-1\n"
       "# 0x00000009: 1 byte changed\n61 7a => 75 7a expect=1 name=site-2\n"},
      // "-ab-ab-ab" occurs again 3 bytes on, overlapping its own place: leftmost-first takes the first.
      {"adjacent changed bytes are one region", "ab-ab-ab-ab-ab", "ab-ab-XY-ab-ab", {},
       "# 0x00000006: 2 bytes changed\n"
       "2d 61 62 2d 61 62 2d 61 62 => 2d 61 62 2d 58 59 2d 61 62 expect=1 name=site-1\n"},
      {"context needed before the change only", "1ab 2ab", "1ab 2Xb", {},
       "# 0x00000005: 1 byte changed\n32 61 => 32 58 expect=1 name=site-1\n"},
      {"changes whose contexts would overlap are merged", "xyxyxyxyxy xyxyxyxy", "xyxyxXxyXy xyxyxyxy", {},
       "# 0x00000005: 2 bytes changed\n78 79 78 79 78 79 20 => 78 58 78 79 58 79 20 expect=1 name=site-1\n"},
      {"in a periodic region the context reaches past it", "ABABABABABABABAB-ABAB", "ABABABABABABABAB-ABXB", {},
       "# 0x00000013: 1 byte changed\n2d 41 42 41 42 => 2d 41 42 58 42 expect=1 name=site-1\n"},
      // "abca" is once in old (the second overlaps the first) and once in new, at 3:
      // the rule takes the context that new lacks there.
      {"at offset 0 all context follows", "abcabcabd", "Xbcabcabd", {},
       "# 0x00000000: 1 byte changed\n61 62 63 61 62 63 => 58 62 63 61 62 63 expect=1 name=site-1\n"},
      // "abcabc" ends at the last byte too, but leftmost-first would match it at 0.
      {"at the last byte all context precedes", "abcabcabc", "abcabcabX", {},
       "# 0x00000008: 1 byte changed\n63 61 62 63 61 62 63 => 63 61 62 63 61 62 58 expect=1 name=site-1\n"},
      // Site 2's "a c" at 3 is taken by site 1's shorter candidates until that one is "aaa".
      {"a rule whose place another took is tried again once that one grows", "aaaacdcdddda", "aBaaCdcdddda", {},
       "# 0x00000001: 1 byte changed\n61 61 61 => 61 42 61 expect=1 name=site-1\n"
       "# 0x00000004: 1 byte changed\n61 63 => 61 43 expect=1 name=site-2\n"},
      {"not unique within 4096 bytes: pinned to its offset", zeros, with_byte(zeros, 5000, '\1'), {},
       "# 0x00001388: 1 byte changed\n"
       "# pinned to its offset: these bytes occur elsewhere in old even with 4096 bytes of context\n"
       "00 => 01 expect=1 name=site-1 range=0x1388:0x1389\n"},
  });
}

// Bytes that hold neither t nor u, the same for every run.
std::string filler(std::size_t n) {
  std::string bytes(n, '\0');
  std::uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245U + 12345U;
    byte = static_cast<char>('a' + (state >> 16) % 19);  // a to s
  }
  return bytes;
}

// Two changes that swap bytes (je 74 at one site and jne 75 at the other, the
// other way round in new): each rule's bytes occur once in new too, so with the
// least context the patch would turn new back into old with every expect=1 held.
// Either a rule grows until new no longer holds it, or where new holds it with
// any context (the sites inside two copies of one block) a rule is pinned.
TEST(Diff, APatchRefusesTheFileItMakes) {
  const std::string block = filler(10000);
  const std::string head = block.substr(0, 5000);
  const std::string tail = block.substr(5000);
  run_diff_cases({
      {"swapped bytes: the first rule grows until new no longer holds it", "xtq ruz", "xuq rtz", {},
       "# 0x00000001: 1 byte changed\n74 71 => 75 71 expect=1 name=site-1\n"
       "# 0x00000005: 1 byte changed\n75 => 74 expect=1 name=site-2\n"},
      {"swapped bytes in two copies of a block: the first rule is pinned",
       head + "t" + tail + head + "u" + tail, head + "u" + tail + head + "t" + tail, {},
       "# 0x00001388: 1 byte changed\n"
       "# pinned to its offset: with any context these rules would also apply to new, each once\n"
       "74 => 75 expect=1 name=site-1 range=0x1388:0x1389\n"
       "# 0x00003a99: 1 byte changed\n75 => 74 expect=1 name=site-2\n"},
  });
  run_rows({
      {"the patch applied to new fails its expectation", {"--rules=rules", "-i", "new", "-o", "out"}, "", "",
       "Reading from  new...\nrebyte: rule 1 (site-1): expected 1 match, found 0\nrebyte: out left as it was\n", 1,
       {{"new", "xuq rtz"},
        {"rules", "74 71 => 75 71 expect=1 name=site-1\n75 => 74 expect=1 name=site-2\n"}}},
  });
}

TEST(Diff, HeaderAndOutputFile) {
  run_rows({
      {"the header names both files with their SHA-256", {"--diff", "old", "new"}, "",
       "# rebyte " REBYTE_EXPECTED_VERSION " --diff: the rules that turn old into new\n"
       "# old: old, 11 bytes, sha256 a28666a0684a06a20e1093a5495db04d876a6113f42409f2b3dbe3d1f72ae5c0\n"
       "# new: new, 11 bytes, sha256 6d740f6f2f29efc43441e29c8c70880117e6747dd309444aee986e55aeaff4b2\n"
       "<**>", "", 0, {{"old", "xay bay xaz"}, {"new", "xoy bay xaz"}}},
      {"-o FILE", {"--diff", "-o", "rules", "old", "new"}, "", "", "", 0,
       {{"old", "xay"}, {"new", "xoy"}},
       {{"rules", header(3, xay_digest, xoy_digest) +
                      "# 0x00000001: 1 byte changed\n61 => 6f expect=1 name=site-1\n"}}},
      {"equal files: no rule", {"--diff", "old", "new"}, "", header(4) + "# old and new are the same: no rule\n", "", 0,
       {{"old", "same"}, {"new", "same"}}},
      {"--jobs is taken (a small pair: one process)", {"--diff", "--jobs=3", "-o", "rules", "old", "new"}, "", "", "", 0,
       {{"old", "xay"}, {"new", "xoy"}},
       {{"rules", header(3, xay_digest, xoy_digest) +
                      "# 0x00000001: 1 byte changed\n61 => 6f expect=1 name=site-1\n"}}},
      {"--jobs out of range", {"--diff", "--jobs=0", "old", "new"}, "", "", "rebyte: --jobs: 0 is out of range (1 to 256)\n", 1,
       {{"old", "xay"}, {"new", "xoy"}}},
      {"-o FILE replaces a file", {"--diff", "old", "new", "-o", "rules"}, "", "", "", 0,
       {{"old", "xay"}, {"new", "xay"}, {"rules", "old rules"}},
       {{"rules", header(3, xay_digest, xay_digest) + "# old and new are the same: no rule\n"}}},
      {"names with control bytes are escaped", {"--diff", "o\nld", "new"}, "",
       "<*>\n# old: o\\x0ald, 1 bytes, sha256 <*>\n<**>", "", 0, {{"o\nld", "a"}, {"new", "b"}}},
  });
}

TEST(Diff, RefusalsWriteNothing) {
  run_rows({
      {"different lengths", {"--diff", "old", "new", "-o", "rules"}, "", "",
       "rebyte: --diff: old is 3 bytes long and new 4: --diff needs files of the same length\n", 1,
       {{"old", "abc"}, {"new", "abcd"}}},
      {"a missing file", {"--diff", "old", "new", "-o", "rules"}, "", "",
       "rebyte: --diff: cannot open new (No such file or directory)\n", 1, {{"old", "abc"}}},
      {"-o is one of the files", {"--diff", "old", "new", "-o", "new"}, "", "",
       "rebyte: --diff: -o new is one of the files compared\n", 1, {{"old", "abc"}, {"new", "abd"}}},
      {"one file", {"--diff", "old"}, "", "", "rebyte: --diff needs two files: --diff OLD NEW\n", 1,
       {{"old", "abc"}}},
      {"three files", {"--diff", "a", "b", "c"}, "", "", "rebyte: --diff needs two files: --diff OLD NEW\n", 1},
      {"with --count", {"--diff", "a", "b", "--count"}, "", "", "rebyte: --diff cannot be combined with --count\n", 1},
      {"with --rules", {"--rules=x", "--diff", "a", "b"}, "", "", "rebyte: --diff cannot be combined with --rules\n", 1},
      {"with -s", {"--diff", "a", "b", "-s", "00"}, "", "", "rebyte: --diff cannot be combined with -s\n", 1},
      {"with --report", {"--diff", "a", "b", "--report=r"}, "", "", "rebyte: --diff cannot be combined with --report\n", 1},
      {"--context alone", {"--context=1", "--rule=00", "-i", "a"}, "", "", "rebyte: --context needs --diff\n", 1},
      {"--context too large", {"--diff", "a", "b", "--context=1025"}, "", "",
       "rebyte: --context: 1025 is too large (at most 1024)\n", 1},
      {"--context not a number", {"--diff", "a", "b", "--context=x"}, "", "",
       "rebyte: --context: 'x' is not a number (write it in decimal or as 0x hex)\n", 1},
      {"a directory", {"--diff", "d", "new"}, "", "",
       "rebyte: --diff: d is not a file or a disk: --diff reads it more than once\n", 1,
       {{"d/x", ""}, {"new", ""}}},
      // Opened without waiting for a writer, and the operand that is one named.
      {"NEW a FIFO", {"--diff", "old", "fifo"}, "", "",
       "rebyte: --diff: fifo is not a file or a disk: --diff reads it more than once\n", 1,
       {{"old", "abc"}, fifo("fifo")}},
      {"OLD a FIFO", {"--diff", "fifo", "new"}, "", "",
       "rebyte: --diff: fifo is not a file or a disk: --diff reads it more than once\n", 1,
       {{"new", "abc"}, fifo("fifo")}},
      {"-o a device", {"--diff", "old", "new", "-o", "/dev/full"}, "", "",
       "rebyte: --diff: -o /dev/full is not a regular file; without -o the rules go to standard output\n", 1,
       {{"old", "abc"}, {"new", "abd"}}},
      // The runner's standard output is a pipe.
      {"-o /dev/stdout on a pipe", {"--diff", "old", "new", "-o", "/dev/stdout"}, "", "",
       "rebyte: --diff: -o /dev/stdout is not a regular file; without -o the rules go to standard output\n", 1,
       {{"old", "abc"}, {"new", "abd"}}},
      {"standard output a full device", {"--diff", "old", "new"}, "", "", "Nuts, write error (No space left on device)!\n", 1,
       {{"old", "abc"}, {"new", "abd"}}, {}, {.standard_output_file = "/dev/full"}},
  });
}
// clang-format on

}  // namespace
