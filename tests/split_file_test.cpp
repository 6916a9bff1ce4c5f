// One large file on several cores: --count, --list and --report over a file of 70 MiB
// give with --jobs=4 (the file searched as four ranges) exactly what they give with
// --jobs=1, with matches and classic attempts placed across every boundary; runs the
// split would not give exactly stay on one core; a file cut short while the workers
// read it fails as the one pass does.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "process_runner.h"
#include "test_support.h"

namespace {

constexpr std::size_t BIG = 70 * 1024 * 1024 + 5;
constexpr std::size_t RANGES = 4;  // --jobs=4

// Letters at random; at each boundary of four ranges a match of AABAAB running across
// it, after which BAA begins (the true BAA at the boundary is inside the match), and
// DEADBEEF before it; at each boundary of three ranges an attempt of the classic AAB
// failing across it (AAAAB: the attempt two before fails at the boundary, the next one
// past it, and AAB from the boundary is no match).
std::string big_file() {
  std::mt19937 random(27);
  const std::string letters = "xyzAB";
  std::string bytes(BIG, 'x');
  for (char& c : bytes) c = letters[random() % letters.size()];
  for (std::size_t k = 1; k < RANGES; ++k) {
    const std::size_t boundary = BIG / RANGES * k;
    bytes.replace(boundary - 3, 9, "AABAABAAx");
    bytes.replace(boundary - 4000 - 2, 8, "DEADBEEF");
  }
  for (std::size_t k = 1; k < 3; ++k) bytes.replace(BIG / 3 * k - 2, 6, "AAAABx");
  return bytes;
}

class SplitFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    write_file(*dir / "big.bin", big_file());
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static TempDir* dir;
};
TempDir* SplitFileTest::dir = nullptr;

struct SplitRow {
  const char* name;
  std::vector<std::string> arguments;
  bool split;                      // --jobs=N splits the file
  std::vector<std::string> files;  // files the run writes, compared too
  bool standard_input = false;     // big.bin is standard input, not an operand
  int workers = 4;
};

ProcessResult run_in(const TempDir& dir, std::vector<std::string> arguments, int jobs,
                     bool standard_input, bool traced) {
  arguments.push_back("--jobs=" + std::to_string(jobs));
  ProcessOptions options;
  options.working_directory = dir.path();
  if (standard_input) options.standard_input_file = dir / "big.bin";
  if (traced) options.environment_additions = {"REBYTE_TRACE=1"};
  return run_rebyte(arguments, options);
}

// clang-format off
TEST_F(SplitFileTest, SeveralWorkersGiveWhatOneGives) {
  const std::vector<std::string> rules = {"--rule", "\"AABAAB\"", "--rule", "\"BAA\"", "--rule", "\"DEADBEEF\""};
  const auto with_rules = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), rules.begin(), rules.end());
    arguments.push_back("big.bin");
    return arguments;
  };
  const std::vector<SplitRow> rows = {
      {"--count", with_rules({"--count"}), true, {}},
      {"--count with the classic rule", {"--count", "-s", "414142", "big.bin"}, true, {}, false, 3},
      {"--count with --skip", with_rules({"--count", "--skip=2"}), true, {}},
      {"--count of standard input", {"--count", "--rule", "\"AABAAB\"", "--rule", "\"AB\""}, true, {}, true},
      {"--list with --skip", {"--list", "--skip=2", "--rule", "\"AABAAB\"", "--rule", "\"DEADBEEF\"", "big.bin"}, true, {}},
      {"--list of the classic rule", {"--list", "-s", "41414241", "big.bin"}, true, {}, false, 3},
      {"--expect that holds", {"--count", "--expect=3", "--rule", "\"DEADBEEF\"", "big.bin"}, true, {}},
      {"--expect that misses", with_rules({"--count", "--expect=1"}), true, {}},
      {"--report=- in place of the lines", with_rules({"--count", "--report=-"}), true, {}},
      {"--list to -o, --report to a file", {"--list", "--report=r.json", "-o", "lines", "--rule", "\"AABAAB\"", "--rule", "\"DEADBEEF\"", "big.bin"}, true, {"lines", "r.json"}},
      {"-v stays on one core", with_rules({"--count", "-v"}), false, {}},
      {"--max stays on one core", with_rules({"--count", "--max=2"}), false, {}},
      {"ranges that end cover less than 64 MiB: one core", {"--count", "--rule", "\"AAB\" range=0x100:0x4000000", "big.bin"}, false, {}},
      {"every rule's range ends: what they cover is split", {"--list", "--rule", "\"AABAAB\" range=0x100:0x4000000", "--rule", "\"BAA\" range=0x1000000:0x4300000", "big.bin"}, true, {}},
      {"a rule held by max= beside one that is not", {"--count", "--rule", "\"AAB\" max=3", "--rule", "\"BAA\" range=0x100:0x4000000", "--rule", "\"AABAAB\"", "big.bin"}, true, {}},
      {"--list of a rule held by max= and by skip=", {"--list", "--rule", "\"AABAAB\" max=3 skip=1", "--rule", "\"DEADBEEF\"", "big.bin"}, true, {}},
      {"two files are taken whole, one a worker", {"--count", "--rule", "\"AAB\"", "big.bin", "big.bin"}, false, {}},
  };
  for (const SplitRow& row : rows) {
    SCOPED_TRACE(row.name);
    const ProcessResult one = run_in(*dir, row.arguments, 1, row.standard_input, false);
    std::vector<std::string> one_files;
    for (const std::string& file : row.files) one_files.push_back(read_file(*dir / file));
    const ProcessResult several = run_in(*dir, row.arguments, row.workers, row.standard_input, false);
    EXPECT_EQ(several.status, one.status);
    EXPECT_TRUE(several.out == one.out) << "standard output differs; one worker's begins\n" << one.out.substr(0, 300);
    EXPECT_EQ(several.err, one.err);
    EXPECT_FALSE(one.out.empty() && row.files.empty());
    for (std::size_t k = 0; k < row.files.size(); ++k) {
      EXPECT_TRUE(read_file(*dir / row.files[k]) == one_files[k]) << row.files[k] << " differs";
      EXPECT_FALSE(one_files[k].empty()) << row.files[k];
    }
    const ProcessResult traced = run_in(*dir, row.arguments, row.workers, row.standard_input, true);
    const std::string split = "split: " + std::to_string(row.workers) + " ranges";
    EXPECT_EQ(traced.err.find(split) != std::string::npos, row.split) << traced.err;
  }
}
// clang-format on

// The file cut to 1 MB at the third read a process makes of it: one pass and every
// worker find it shorter, and the run says so as the one pass does, printing no count.
TEST_F(SplitFileTest, AFileCutShortWhileWorkersReadItFails) {
  for (const char* jobs : {"--jobs=1", "--jobs=4"}) {
    SCOPED_TRACE(jobs);
    const TempDir cut;
    write_file(cut / "big.bin", read_file(*dir / "big.bin"));
    const ProcessOptions options{
        .environment_additions = changing_file(cut / "big.bin", "truncate:1000000", "3"),
        .working_directory = cut.path()};
    const ProcessResult result =
        run_rebyte({"--count", "--rule", "\"AABAAB\"", "big.bin", jobs}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "rebyte: big.bin: changed size while being read\n");
  }
}

// The file cut to half its size once the run has split it, just before the first worker
// is forked: the ranges past its new end read nothing, which no worker can tell from its
// own range. The run says the file changed and prints no count; --in-place (with more
// rules than the few-rules tables take, so that its copy is split) replaces nothing.
TEST_F(SplitFileTest, AFileCutShortOnceItIsSplitFails) {
  std::string rules = "\"AABAAB\" => \"aabaab\"\n";
  for (int k = 0; k < 65; ++k) rules += "\"absent rule " + std::to_string(k) + "\"\n";
  const std::vector<std::vector<std::string>> runs = {
      {"--count", "--rule", "\"AABAAB\"", "big.bin"}, {"--in-place", "--rules=p.rules", "big.bin"}};
  for (const std::vector<std::string>& run : runs) {
    SCOPED_TRACE(run[0]);
    const TempDir cut;
    write_file(cut / "big.bin", read_file(*dir / "big.bin"));
    write_file(cut / "p.rules", rules);
    ProcessOptions options{.environment_additions = changing_file(
                               cut / "big.bin", "truncate:" + std::to_string(BIG / 2), "fork"),
                           .working_directory = cut.path()};
    options.environment_additions.push_back("REBYTE_TRACE=1");
    std::vector<std::string> arguments = run;
    arguments.push_back("--jobs=4");
    const ProcessResult result = run_rebyte(arguments, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("split: 4 ranges"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("rebyte: big.bin: changed size while being read\n"),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(read_file(cut / "big.bin") == read_file(*dir / "big.bin").substr(0, BIG / 2))
        << "not as the other process left it";
  }
}

// A full device under a split listing is named as the one pass names it: the workers'
// lines are copied out by the run, whose stream alone cannot tell the error again.
TEST_F(SplitFileTest, AFullDeviceIsNamedAsOneWorkerNamesIt) {
  for (const char* output : {"--list", "--count"}) {
    for (const int jobs : {1, 4}) {
      SCOPED_TRACE(std::string(output) + " --jobs=" + std::to_string(jobs));
      ProcessOptions options{.standard_output_file = "/dev/full", .working_directory = dir->path()};
      const ProcessResult result = run_rebyte(
          {output, "--rule", "\"AB\"", "big.bin", "--jobs=" + std::to_string(jobs)}, options);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, "Nuts, write error (No space left on device)!\n");
    }
  }
}

}  // namespace
