// --help, --version and the long-option parsing around them, through the built binary.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "expected_usage.h"
#include "process_runner.h"

namespace {

const std::string& usage = expected_usage;

const std::string version_line = "rebyte " REBYTE_EXPECTED_VERSION "\n";

const std::string rejected_tail =
    "Command line parser: I don't understand option '-?'.\nRun with no options for help\n";

ProcessOptions with_input(std::string input) {
  ProcessOptions options;
  options.standard_input = std::move(input);
  return options;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(ToolboxHelp, WritesTheUsageTextToStandardOutput) {
  // An unambiguous prefix and options before it do not change the result.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--help"}, {"--he"}, {"-v", "-b", "--help"}}) {
    SCOPED_TRACE(arguments.back());
    const ProcessResult result = run_rebyte(arguments);
    EXPECT_EQ(result.out.substr(0, usage.size() + 1), usage + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

TEST(ToolboxHelp, IsTheSameTextAsARunWithoutArguments) {
  const ProcessResult bare = run_rebyte({});
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, usage);
  EXPECT_EQ(bare.status, 0);
}

TEST(ToolboxVersion, WritesOneLineWithTheProjectVersion) {
  for (const char* spelling : {"--version", "--vers"}) {
    SCOPED_TRACE(spelling);
    const ProcessResult result = run_rebyte({spelling});
    EXPECT_EQ(result.out, version_line);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

TEST(ToolboxHelpAndVersion, FailWhenStandardOutputCannotBeWritten) {
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    ProcessOptions to_full_device;
    to_full_device.standard_output_file = "/dev/full";
    const ProcessResult full = run_rebyte({option}, to_full_device);
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("Write error: \""), std::string::npos) << full.err;

    ProcessOptions closed;
    closed.close_standard_output = true;
    EXPECT_EQ(run_rebyte({option}, closed).status, 1);
  }
}

TEST(ToolboxOptions, UnknownOrMisusedOnesAreRejectedLikeAnyBadOption) {
  // "-help" is the short options -h -e -l -p, not a long option; -h is unknown.
  for (const std::vector<std::string>& arguments : {
           std::vector<std::string>{"--frobnicate", "-s", "41"},
           {"--help=yes"},
           {"--version=2"},
           {"--HELP"},
           {"-help"},
           {"-h", "-s", "41"},
           {"-s", "41", "-r"},
       }) {
    SCOPED_TRACE(arguments.front());
    const ProcessResult result = run_rebyte(arguments, with_input("A"));
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(ends_with(result.err, rejected_tail)) << result.err;
    // The parser's own diagnostic comes first.
    EXPECT_GT(result.err.size(), rejected_tail.size()) << result.err;
    EXPECT_EQ(result.status, 1);
  }
}

TEST(ToolboxLongOptions, ActInCommandLineOrder) {
  // A rejected option before --help ends the run before help is shown.
  const ProcessResult result = run_rebyte({"-x", "--help"});
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(ends_with(result.err, rejected_tail)) << result.err;
  EXPECT_EQ(result.status, 1);
}

TEST(ToolboxLongOptions, DoubleDashAndPosixlyCorrectStillEndTheOptions) {
  // After "--" a long option is a plain argument and is ignored.
  const ProcessResult after_marker =
      run_rebyte({"-s", "41", "-r", "42", "--", "--help"}, with_input("ABA"));
  EXPECT_EQ(after_marker.out, "BBB");
  EXPECT_EQ(after_marker.status, 0);

  const ProcessResult version_after_marker = run_rebyte({"--", "--version"});
  EXPECT_EQ(version_after_marker.out, "");
  EXPECT_EQ(version_after_marker.status, 1);

  // Without POSIXLY_CORRECT options are found after a plain argument...
  const ProcessResult permuted = run_rebyte({"plain", "--version"});
  EXPECT_EQ(permuted.out, version_line);
  EXPECT_EQ(permuted.status, 0);

  // ...with it, the plain argument ends the options.
  ProcessOptions posixly_correct;
  posixly_correct.environment_additions = {"POSIXLY_CORRECT=1"};
  const ProcessResult posix = run_rebyte({"plain", "--version"}, posixly_correct);
  EXPECT_EQ(posix.out, "");
  EXPECT_EQ(posix.err, "");
  EXPECT_EQ(posix.status, 1);
}

struct ShortOptionCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string input;
  std::string out;
  std::string err;
  int status;
};

void PrintTo(const ShortOptionCase& c, std::ostream* os) {
  *os << c.name;
}

class ToolboxShortOptions : public testing::TestWithParam<ShortOptionCase> {};

TEST_P(ToolboxShortOptions, BehaveAsBefore) {
  const ShortOptionCase& c = GetParam();
  const ProcessResult result = run_rebyte(c.arguments, with_input(c.input));
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Parser, ToolboxShortOptions,
    testing::Values(
        ShortOptionCase{"SearchAndReplace", {"-s", "41", "-r", "42"}, "ABA", "BBB", "", 0},
        ShortOptionCase{"AttachedArguments", {"-s41", "-r42"}, "ABA", "BBB", "", 0},
        ShortOptionCase{"GroupedFlagWithArgument",
                        {"-vs", "41"},
                        "xA",
                        "x",
                        "match: 0x00000001: 41 \n Done: 1 matches.\n",
                        0},
        ShortOptionCase{"RawOutput", {"-p", "41 42"}, "", "AB", "", 1},
        // An option argument that looks like a long option is still the argument.
        ShortOptionCase{"ArgumentThatLooksLikeALongOption",
                        {"-p", "--help"},
                        "",
                        "",
                        "Error: invalid hex string: E, length must be a multiple of two.\n",
                        1}),
    [](const testing::TestParamInfo<ShortOptionCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
