// --help, --version and the long-option parsing around them, through the built binary.
#include <gtest/gtest.h>

#include <string>

#include "black_box.h"
#include "test_support.h"

namespace {

const std::string version_line = "rebyte " REBYTE_EXPECTED_VERSION "\n";
const std::string rejected =
    "{program}: <*>\nCommand line parser: I don't understand option '-?'.\n"
    "Run with no options for help\n";
const ProcessOptions to_full_device = {.standard_output_file = "/dev/full"};
const ProcessOptions without_standard_output = {.close_standard_output = true};

// clang-format off
TEST(ToolboxHelp, UsageTextWithoutArgumentsAndFromHelp) {
  // --help goes on after the usage text with an empty line and the long options.
  const std::string help = expected_usage() + "\n<**>";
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
  run_rows({
      {"--help to a full device", {"--help"}, "", "", "Write error: \"No space left on device\" :(\n", 1, {}, {}, to_full_device},
      {"--version to a full device", {"--version"}, "", "", "Write error: \"No space left on device\" :(\n", 1, {}, {}, to_full_device},
      {"--help without standard output", {"--help"}, "", "", "Write error: \"Bad file descriptor\" :(\n", 1, {}, {}, without_standard_output},
      {"--version without standard output", {"--version"}, "", "", "Write error: \"Bad file descriptor\" :(\n", 1, {}, {}, without_standard_output},
  });
}

TEST(ToolboxOptions, UnknownOrMisusedOnesAreRejectedLikeAnyBadOption) {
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
  run_rows({
      {"after -- a long option is a plain argument", {"-s", "41", "-r", "42", "--", "--help"}, "ABA", "BBB", "", 0},
      {"--version after --", {"--", "--version"}, "", "", "", 1},
      {"options are found after a plain argument", {"plain", "--version"}, "", version_line, "", 0},
      {"POSIXLY_CORRECT: a plain argument ends the options", {"plain", "--version"}, "", "", "", 1, {}, {}, {.environment_additions = {"POSIXLY_CORRECT=1"}}},
      {"an option argument that looks like a long option is still the argument", {"-p", "--help"}, "", "", "Error: invalid hex string: E, length must be a multiple of two.\n", 1},
  });
}
// clang-format on

}  // namespace
