// Faults around the run, through the built binary: outputs that cannot be written,
// inputs that cannot be read, files that are both input and output, readers that go away.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "process_runner.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kNoSpace = "No space left on device";

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rebyte-fault-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::string write_file(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }

  static std::string read_file(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

// A few MiB without the byte 41, so the output is the input and fails well before the end,
// whatever buffering the program puts in front of the output.
std::string large_text() {
  std::string text(5 << 20, '\0');
  for (std::size_t k = 0; k < text.size(); ++k) text[k] = static_cast<char>('B' + k % 20);
  return text;
}

// A small output fails when the program flushes or closes it, never silently.
// Runs rebyte with its output on /dev/full, named by -o or as standard output.
ProcessResult run_into_full_device(std::vector<std::string> args, bool named) {
  ProcessOptions options;
  if (named) {
    args.insert(args.end(), {"-o", "/dev/full"});
  } else {
    options.standard_output_file = "/dev/full";
    options.keep_standard_output_file = true;
  }
  return run_rebyte(args, options);
}

bool is_final_write_failure(const std::string& err, std::size_t size, const char* reason) {
  return err == "Nuts, write error (obused=" + std::to_string(size) + ", result=0, err=" + reason +
                    ")!\n" ||
         err == std::string("Nuts, write error on closing the output (") + reason + ")!\n";
}

TEST_F(FaultTest, SmallOutputToFullDeviceFailsAtTheEnd) {
  const std::string in = write_file("in", "xAAyA");
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "-o /dev/full" : "> /dev/full");
    const ProcessResult result = run_into_full_device({"-i", in, "-s", "41", "-r", "4243"}, named);
    EXPECT_EQ(result.status, 1) << "matches were found, but the output was lost";
    const std::string reading = "Reading from  " + in + "...\n";
    ASSERT_EQ(result.err.rfind(reading, 0), 0u) << result.err;
    EXPECT_TRUE(is_final_write_failure(result.err.substr(reading.size()), 8, kNoSpace))
        << result.err;
  }
}

TEST_F(FaultTest, LargeOutputToFullDeviceFailsDuringThePass) {
  const std::string in = write_file("in", large_text());
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "-o /dev/full" : "> /dev/full");
    const ProcessResult result = run_into_full_device({"-i", in, "-s", "41"}, named);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Reading from  " + in + "...\nNuts, write error (" + kNoSpace + ")!\n");
  }
}

TEST_F(FaultTest, ClosedStandardOutputIsAWriteError) {
  for (const std::size_t size : {std::size_t{5}, std::size_t{5} << 20}) {
    SCOPED_TRACE(size);
    ProcessOptions options;
    options.close_standard_output = true;
    options.standard_input = size == 5 ? std::string("xAAyA") : large_text();
    const ProcessResult result = run_rebyte({"-s", "41", "-r", "4243"}, options);
    EXPECT_EQ(result.status, 1);
    if (size == 5) {
      EXPECT_TRUE(is_final_write_failure(result.err, 8, "Bad file descriptor")) << result.err;
    } else {
      EXPECT_EQ(result.err, "Nuts, write error (Bad file descriptor)!\n");
    }
  }
}

TEST_F(FaultTest, DirectoryAsInputIsAReadError) {
  const std::string out = path("out");
  const ProcessResult result = run_rebyte({"-i", dir_.string(), "-o", out, "-s", "41"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "Reading from  " + dir_.string() + "...\nNuts, read error (Is a directory)!\n");
  EXPECT_TRUE(fs::exists(out));
  EXPECT_EQ(fs::file_size(out), 0u);
}

TEST_F(FaultTest, InputAndOutputThatCannotBeOpened) {
  const std::string missing = path("missing");
  const std::string out = path("out");
  ProcessResult result = run_rebyte({"-i", missing, "-o", out, "-s", "41"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "Reading from  " + missing + "...\nError opening input file " + missing + "\n");
  EXPECT_FALSE(fs::exists(out)) << "the run stopped at -i, before -o";

  const std::string in = write_file("in", "AAA");
  const std::string nowhere = path("no/such/dir/out");
  result = run_rebyte({"-i", in, "-o", nowhere, "-s", "41"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Reading from  " + in + "...\nError opening output file " + nowhere + "\n");
  EXPECT_FALSE(fs::exists(path("no")));
  EXPECT_EQ(read_file(in), "AAA");
}

TEST_F(FaultTest, SameFileAsInputAndOutputIsRefusedAndKept) {
  const std::string content = "xxAAyyAA";
  const std::string f = write_file("f", content);
  fs::create_symlink(f, path("link"));
  fs::create_hard_link(f, path("hard"));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool stdin_is_f;
    bool stdout_is_f;
    std::string err;
  };
  const std::string reading = "Reading from  " + f + "...\n";
  const std::vector<Case> cases = {
      {"-i f -o f",
       {"-i", f, "-o", f, "-s", "41", "-r", "42"},
       false,
       false,
       reading + "Error: output file " + f + " is also the input file\n"},
      {"-i f -o link",
       {"-i", f, "-o", path("link"), "-s", "41", "-r", "42"},
       false,
       false,
       reading + "Error: output file " + path("link") + " is also the input file\n"},
      {"-i f -o hard link",
       {"-i", f, "-o", path("hard"), "-s", "41"},
       false,
       false,
       reading + "Error: output file " + path("hard") + " is also the input file\n"},
      {"-o f < f",
       {"-o", f, "-s", "41", "-r", "42"},
       true,
       false,
       "Error: output file " + f + " is also the input file\n"},
      {"-i f > f",
       {"-i", f, "-s", "41", "-r", "42"},
       false,
       true,
       reading + "Error: input file " + f + " is also the output file\n"},
      {"-o f -i f",
       {"-o", f, "-i", f, "-s", "41"},
       false,
       false,
       reading + "Error: input file " + f + " is also the output file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("f", content);
    ProcessOptions options;
    if (c.stdin_is_f) options.standard_input_file = f;
    if (c.stdout_is_f) {
      options.standard_output_file = f;
      options.keep_standard_output_file = true;
    }
    const ProcessResult result = run_rebyte(c.args, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
    if (c.args[0] == "-o" && !c.stdin_is_f) {
      // -o came first and emptied f before -i named it; what is refused is reading it.
      EXPECT_EQ(read_file(f), "");
    } else {
      EXPECT_EQ(read_file(f), content);
    }
  }
}

TEST_F(FaultTest, PipeWhoseReaderHasGoneEndsTheRun) {
  const std::string in = write_file("in", large_text());
  for (const bool ignored : {false, true}) {
    for (const std::size_t after : {std::size_t{0}, std::size_t{65536}}) {
      SCOPED_TRACE(std::string(ignored ? "SIGPIPE ignored" : "SIGPIPE default") +
                   ", reader gone after " + std::to_string(after) + " bytes");
      ProcessOptions options;
      options.close_standard_output_after = after;
      options.ignore_sigpipe = ignored;
      options.timeout_seconds = 120;
      const ProcessResult result = run_rebyte({"-i", in, "-s", "41"}, options);
      ASSERT_FALSE(result.timed_out) << "rebyte kept running after its reader had gone";
      const std::string reading = "Reading from  " + in + "...\n";
      if (ignored) {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, reading + "Nuts, write error (Broken pipe)!\n");
      } else {
        EXPECT_EQ(result.status, 128 + SIGPIPE);
        EXPECT_EQ(result.err, reading);
      }
    }
  }
}

TEST_F(FaultTest, SmallOutputIntoAPipeWithoutReader) {
  ProcessOptions options;
  options.close_standard_output_after = 0;
  options.ignore_sigpipe = true;
  options.standard_input = "xAAyA";
  const ProcessResult result = run_rebyte({"-s", "41", "-r", "4243"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(is_final_write_failure(result.err, 8, "Broken pipe")) << result.err;
}

}  // namespace
