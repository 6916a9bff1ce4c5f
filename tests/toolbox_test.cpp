// --help, --version and the long-option parsing around them, through the built binary.
#include <gtest/gtest.h>

#include <string>

#include "black_box.h"
#include "test_support.h"

namespace {

const std::string version_line = "rebyte " REBYTE_EXPECTED_VERSION "\n";
// The message names '-?' whichever option was bad, so one text serves --frobnicate, -h and -x
// alike.
const std::string rejected =
    "{program}: <*>\nCommand line parser: I don't understand option '-?'.\n"
    "Run with no options for help\n";
// /dev/full opens normally, but writing to it fails for lack of space.
const ProcessOptions to_full_device = {.standard_output_file = "/dev/full"};
const ProcessOptions without_standard_output = {.close_standard_output = true};

// clang-format off
TEST(ToolboxHelp, UsageTextWithoutArgumentsAndFromHelp) {
  // --help goes on after the usage text with an empty line and the long options.
  const std::string help = expected_usage() + "\n<**>";
  // A row holds its description, the arguments, standard input, expected standard output, expected
  // standard error and exit status. Usage without arguments goes to standard error and --help to
  // standard output, yet both exit with 0.
  run_rows({
      {"no arguments: the usage text on standard error", {}, "A", "", expected_usage(), 0},
      {"--help", {"--help"}, "", help, "", 0},
      {"an unambiguous prefix", {"--he"}, "", help, "", 0},
      {"options before --help change nothing", {"-v", "-b", "--help"}, "", help, "", 0},
  });
}

TEST(ToolboxVersion, WritesOneLineWithTheProjectVersion) {
  run_rows({
      {"--version", {"--version"}, "", version_line, "", 0},
      {"an unambiguous prefix", {"--vers"}, "", version_line, "", 0},
  });
}

TEST(ToolboxHelpAndVersion, FailWhenStandardOutputCannotBeWritten) {
  // The quoted reasons are the system's texts for ENOSPC and EBADF. The two empty braces in each
  // row only fill the fields before the process options.
  run_rows({
      {"--help to a full device", {"--help"}, "", "", "Write error: \"No space left on device\" :(\n", 1, {}, {}, to_full_device},
      {"--version to a full device", {"--version"}, "", "", "Write error: \"No space left on device\" :(\n", 1, {}, {}, to_full_device},
      {"--help without standard output", {"--help"}, "", "", "Write error: \"Bad file descriptor\" :(\n", 1, {}, {}, without_standard_output},
      {"--version without standard output", {"--version"}, "", "", "Write error: \"Bad file descriptor\" :(\n", 1, {}, {}, without_standard_output},
  });
}

TEST(ToolboxOptions, UnknownOrMisusedOnesAreRejectedLikeAnyBadOption) {
  // Several rows also carry a valid -s 41 and the input "A", yet expect empty standard output: a
  // bad option stops the run before any input is copied.
  run_rows({
      {"an unknown long option", {"--frobnicate", "-s", "41"}, "A", "", rejected, 1},
      {"--help takes no value", {"--help=yes"}, "A", "", rejected, 1},
      {"--version takes no value", {"--version=2"}, "A", "", rejected, 1},
      {"long options are case-sensitive", {"--HELP"}, "A", "", rejected, 1},
      {"-help is -h -e -l -p, and -h is unknown", {"-help"}, "A", "", rejected, 1},
      {"-h is no help option", {"-h", "-s", "41"}, "A", "", rejected, 1},
      {"a rejected option before --help ends the run first", {"-x", "--help"}, "", "", rejected, 1},
  });
}

TEST(ToolboxLongOptions, DoubleDashAndPosixlyCorrectStillEndTheOptions) {
  // In the first row 41 becomes 42, so "ABA" turns into "BBB" and --help is not acted on. The
  // third and fourth rows pass the same arguments, and only POSIXLY_CORRECT decides whether
  // --version after "plain" is still seen as an option. In the last row -p takes --help as its
  // value; its only hex digit is e, which leaves an odd length of one.
  run_rows({
      {"after -- a long option is a plain argument", {"-s", "41", "-r", "42", "--", "--help"}, "ABA", "BBB", "", 0},
      {"--version after --", {"--", "--version"}, "", "", "", 1},
      {"options are found after a plain argument", {"plain", "--version"}, "", version_line, "", 0},
      {"POSIXLY_CORRECT: a plain argument ends the options", {"plain", "--version"}, "", "", "", 1, {}, {}, {.environment_additions = {"POSIXLY_CORRECT=1"}}},
      {"an option argument that looks like a long option is still the argument", {"-p", "--help"}, "", "", "Error: invalid hex string: E, length must be a multiple of two.\n", 1},
  });
}

// REBYTE_SCAN forces the scanner; --version names it only beside a long option,
// and -vvvv only in a run with the long options: classic runs print what they always did.
TEST(ToolboxScanner, ForcedByTheEnvironmentAndNamedOnlyWithTheLongOptions) {
  const auto scanner_env = [](const std::string& name) {
    return ProcessOptions{.environment_additions = {"REBYTE_SCAN=" + name}};
  };
  // 41 and 42 are the letters A and B in hex. The text has no scanner line, so a classic run that
  // named its scanner would fail the comparison.
  const std::string classic_vvvv = "match: 0x00000000: 41 \nreplacement (mask): 0x00000000: \n"
                                   "replacement (nonmask): 0x00000000: 42 \n Done: 1 matches.\n";
  // Run without forcing a scanner, this records the program's own choice, which later ends the
  // loop and serves as the expected output for an empty REBYTE_SCAN.
  const std::string widest = run_rebyte({"--progress", "--version"}).out;
  // An assertion rather than an expectation, because the loop below relies on this exact shape to
  // know where to stop.
  ASSERT_TRUE(matches_pattern(version_line + "scanner: <*>\n", widest)) << widest;
  // The variants are nested: each one the processor runs, it runs every narrower one too.
  std::vector<Row> rows;
  // The order must run from narrowest to widest. Where the program picks avx2, the loop adds four
  // rows each for portable, sse2 and avx2, then stops, so avx512 is never forced on a processor
  // that may lack it.
  for (const std::string name : {"portable", "sse2", "avx2", "avx512"}) {
    rows.push_back({"--version beside a long option", {"--progress", "--version"}, "", version_line + "scanner: " + name + "\n", "", 0, {}, {}, scanner_env(name)});
    // The quotes around A and B belong to the argument itself, as no shell is there to strip them
    // in this literal.
    rows.push_back({"-vvvv with a long option", {"-vvvv", "--rule=\"A\" => \"B\""}, "A", "B", "scanner: " + name + "\n<**>", 0, {}, {}, scanner_env(name)});
    rows.push_back({"a classic run is as it was", {"-vvvv", "-s", "41", "-r", "42"}, "A", "B", classic_vvvv, 0, {}, {}, scanner_env(name)});
    rows.push_back({"plain --version is one line", {"--version"}, "", version_line, "", 0, {}, {}, scanner_env(name)});
    // Checked after the rows are added, so the widest scanner is itself tested.
    if (widest == version_line + "scanner: " + name + "\n") break;
  }
  // From here on the rows hold on any processor. A bad name fails even a classic run, which would
  // not print the scanner.
  rows.push_back({"an unknown scanner", {"-s", "41"}, "A", "", "rebyte: REBYTE_SCAN=avx1024: no such scanner (portable, sse2, avx2 or avx512)\n", 1, {}, {}, scanner_env("avx1024")});
  rows.push_back({"names are lower case", {"--version"}, "", "", "rebyte: REBYTE_SCAN=SSE2: no such scanner (portable, sse2, avx2 or avx512)\n", 1, {}, {}, scanner_env("SSE2")});
  // An empty value counts as no choice, so the output must equal that of the first, unforced run.
  rows.push_back({"empty: the widest", {"--progress", "--version"}, "", widest, "", 0, {}, {}, scanner_env("")});
  run_rows(rows);
}
// clang-format on

}  // namespace
