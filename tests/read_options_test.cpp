// cli/command_line's read_options: argv into one RunOptions, opening nothing. A classic
// run's -i and -o are handed back one by one, in order, with the options before them
// already taken (the caller opens each before the next option is read); a run of the
// long options records them; --help and --version stop the reading where they stand.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/run_options.h"

namespace {

// The options of one command line: static storage, as in main (the rule table is large).
RunOptions& fresh_options() {
  static RuleTable rules;
  static RunOptions options{rules};
  rules.count = 0;
  rules.pool_used = 0;
  std::destroy_at(&options);
  return *std::construct_at(&options, rules);
}

// One stop as the test writes it: the kind, the name, and -v's count at that point.
struct Stop {
  OptionStop::Kind kind;
  std::string name;
  int verbosity;
  bool operator==(const Stop&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Stop& stop) {
  return out << "{" << stop.kind << ", \"" << stop.name << "\", -v " << stop.verbosity << "}";
}

// Reads the command line (program name first) to its last stop. The words are kept
// for the whole test program, as argv is for the whole run: the options point into them.
std::vector<Stop> stops_of(const std::vector<std::string>& given, RunOptions& options) {
  static std::list<std::vector<std::string>> kept;
  std::vector<std::string>& words = kept.emplace_back(given);
  words.insert(words.begin(), "rebyte");
  static std::list<std::vector<char*>> kept_argv;
  std::vector<char*>& argv = kept_argv.emplace_back();
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<Stop> stops;
  for (;;) {
    const OptionStop stop = read_options(static_cast<int>(words.size()), argv.data(), options);
    stops.push_back({stop.kind, stop.name != nullptr ? stop.name : "", options.settings.verbosity});
    if (stop.kind != OptionStop::InputFile && stop.kind != OptionStop::OutputFile) break;
  }
  return stops;
}

TEST(ReadOptionsTest, AClassicRunIsHandedItsFilesInOrderAndOpensNone) {
  RunOptions& options = fresh_options();
  const std::vector<Stop> stops =
      stops_of({"-v", "-i", "/no/such/input", "-vv", "-o", "/no/such/output", "-s", "41"}, options);
  const std::vector<Stop> expected = {{OptionStop::InputFile, "/no/such/input", 1},
                                      {OptionStop::OutputFile, "/no/such/output", 3},
                                      {OptionStop::Done, "", 3}};
  EXPECT_EQ(stops, expected);
  EXPECT_FALSE(options.extended.new_mode);
  EXPECT_EQ(options.extended.input_name, nullptr);  // a classic run records no name
  EXPECT_EQ(options.extended.output_name, nullptr);
  // At Done the search is completed and is rule 0.
  EXPECT_EQ(options.search.length, 1);
  EXPECT_EQ(options.search_mask.length, 1);
  EXPECT_EQ(options.search_mask.bytes[0], 0xFF);
  ASSERT_EQ(options.rules.count, 1);
  EXPECT_EQ(options.rules.rules[0].length, 1);
}

TEST(ReadOptionsTest, ARunOfTheLongOptionsRecordsItsFiles) {
  RunOptions& options = fresh_options();
  const std::vector<Stop> stops =
      stops_of({"-v", "-o", "out", "--count", "-i", "in", "-s", "41"}, options);
  EXPECT_EQ(stops, (std::vector<Stop>{{OptionStop::Done, "", 1}}));
  EXPECT_TRUE(options.extended.new_mode);
  EXPECT_STREQ(options.extended.input_name, "in");
  EXPECT_STREQ(options.extended.output_name, "out");
  EXPECT_TRUE(options.extended.verbose_before_output);
  EXPECT_EQ(options.extended.action, RunAction::Count);
  EXPECT_EQ(options.rules.count, 1);

  RunOptions& later = fresh_options();
  stops_of({"-o", "out", "-v", "--list", "--rule=41", "--rule=42 => 43", "f", "g"}, later);
  EXPECT_FALSE(later.extended.verbose_before_output);  // the -v came after -o
  EXPECT_EQ(later.extended.operand_count, 2);
  EXPECT_EQ(later.rules.count, 2);
  EXPECT_EQ(later.search.length, -1);
}

TEST(ReadOptionsTest, HelpAndVersionStopTheReadingWhereTheyStand) {
  // What follows them is never read: a bad byte string or option after them is no error.
  struct Row {
    std::vector<std::string> words;
    std::vector<Stop> expected;
    bool new_mode;
  };
  const std::vector<Row> rows = {
      {{"--help", "-s", "4"}, {{OptionStop::Help, "", 0}}, false},
      {{"-o", "out", "--help", "--bogus"},
       {{OptionStop::OutputFile, "out", 0}, {OptionStop::Help, "", 0}},
       false},
      {{"-v", "--version", "-s", "zz"}, {{OptionStop::Version, "", 1}}, false},
      {{"--version", "--count"}, {{OptionStop::Version, "", 0}}, true},
  };
  for (const Row& row : rows) {
    RunOptions& options = fresh_options();
    EXPECT_EQ(stops_of(row.words, options), row.expected) << row.words[0];
    EXPECT_EQ(options.extended.new_mode, row.new_mode) << row.words[0];
  }
}

}  // namespace
