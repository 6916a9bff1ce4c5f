// --diff of a pair of 70 MiB with --jobs=4: each pass over OLD (the counting rounds, the
// first round and the check that compare the output with NEW, the pass over NEW) is
// searched as four ranges, and the rules file, the messages and the status are those of
// --jobs=1, with changes, their candidates' other matches and runs of one byte placed
// across the boundaries of the ranges.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "process_runner.h"
#include "test_support.h"

namespace {

constexpr std::size_t BIG = 70 * 1024 * 1024 + 5;
constexpr std::size_t RANGES = 4;  // --jobs=4
constexpr std::size_t STRETCH = 64 * 1024;

std::size_t boundary(std::size_t k) {
  return BIG / RANGES * k;
}

// Flips the bytes [at, at + n) of NEW.
void change(std::string& new_bytes, std::mt19937& random, std::size_t at, std::size_t n) {
  for (std::size_t k = at; k < at + n && k < new_bytes.size(); ++k) {
    new_bytes[k] = static_cast<char>(new_bytes[k] ^ static_cast<char>(1 + random() % 255));
  }
}

struct Pair {
  const char* name;
  std::string old_bytes;
  std::string new_bytes;
};

// As a disk image: stretches of random bytes, of a 4 KiB block repeated and of zeros, with
// changes at random sites. Around the first boundary the block repeats, with a change just
// before it, so that the candidates' other matches run across it; a run of zeros crosses
// the second, with a change in it; the third is inside a changed region's own rule.
Pair image_pair(int sites) {
  std::mt19937 random(2027);
  std::string block(4096, '\0');
  for (char& c : block) c = static_cast<char>(random());
  Pair pair{"image", std::string(BIG, '\0'), {}};
  std::string& old_bytes = pair.old_bytes;
  for (std::size_t at = 0; at < BIG; at += STRETCH) {
    const unsigned kind = random() % 10;
    for (std::size_t k = at; k < at + STRETCH && k < BIG; ++k) {
      old_bytes[k] = kind < 4 ? static_cast<char>(random()) : kind < 8 ? block[k % 4096] : '\0';
    }
  }
  for (std::size_t k = boundary(1) - 3 * STRETCH; k < boundary(1) + 3 * STRETCH; ++k) {
    old_bytes[k] = block[k % 4096];
  }
  std::fill_n(old_bytes.begin() + static_cast<long>(boundary(2) - STRETCH), 2 * STRETCH, '\0');
  for (std::size_t k = boundary(3) - 300; k < boundary(3) + 300; ++k) {
    old_bytes[k] = static_cast<char>(random());
  }
  pair.new_bytes = old_bytes;
  for (int site = 0; site < sites; ++site)
    change(pair.new_bytes, random, random() % BIG, 1 + random() % 6);
  change(pair.new_bytes, random, boundary(1) - 100, 2);
  change(pair.new_bytes, random, boundary(2) + 12345, 1);
  change(pair.new_bytes, random, boundary(3) - 2, 4);
  return pair;
}

// Bytes of a period of 7 with a change near each boundary and a few elsewhere: every
// candidate matches at every period, across every boundary (so that each is found
// beside its change and pinned before any round: the one pass left, the check of
// pinned rules alone, searches nothing and is not split).
Pair periodic_pair() {
  std::mt19937 random(7);
  const std::string unit = "\x01\x02\x03PQR\x7f";
  Pair pair{"periodic", std::string(BIG, '\0'), {}};
  for (std::size_t k = 0; k < BIG; ++k) pair.old_bytes[k] = unit[k % unit.size()];
  pair.new_bytes = pair.old_bytes;
  for (std::size_t k = 1; k < RANGES; ++k) change(pair.new_bytes, random, boundary(k) - k, 3);
  for (int site = 0; site < 6; ++site) change(pair.new_bytes, random, random() % BIG, 2);
  return pair;
}

// Random bytes with runs of changed bytes across the places where --jobs=4 cuts the first
// read into stretches (each a quarter, down to a multiple of 2 MiB): one of 6000 bytes, cut
// into pieces of 2048 from its first byte, one of 2 bytes, and one ending at a cut with
// another starting a byte after it.
Pair runs_across_cuts_pair() {
  std::mt19937 random(4);
  Pair pair{"runs across cuts", std::string(BIG, '\0'), {}};
  for (char& c : pair.old_bytes) c = static_cast<char>(random());
  pair.new_bytes = pair.old_bytes;
  const auto cut = [](std::size_t k) { return BIG / RANGES * k / (2 << 20) * (2 << 20); };
  change(pair.new_bytes, random, cut(1) - 3000, 6000);
  change(pair.new_bytes, random, cut(2) - 5, 5);
  change(pair.new_bytes, random, cut(2) + 1, 3);
  change(pair.new_bytes, random, cut(3) - 1, 2);
  for (int site = 0; site < 40; ++site) change(pair.new_bytes, random, random() % BIG, 2);
  return pair;
}

ProcessResult diff_in(const TempDir& dir, const std::vector<std::string>& more, int jobs,
                      bool traced) {
  std::vector<std::string> arguments = {"--diff", "old", "new", "--jobs=" + std::to_string(jobs)};
  arguments.insert(arguments.end(), more.begin(), more.end());
  ProcessOptions options;
  options.working_directory = dir.path();
  if (traced) options.environment_additions = {"REBYTE_TRACE=1"};
  return run_rebyte(arguments, options);
}

TEST(DiffJobs, FourWorkersWriteTheRulesOneWrites) {
  struct Row {
    Pair pair;
    std::vector<std::string> more;  // options beside --diff
    int least_splits;               // passes split into ranges
  };
  std::vector<Row> rows;
  // -v: each round's rules and how many are not yet unique, which the kept matches decide.
  rows.push_back({image_pair(150), {"-v"}, 2});  // the rounds count apart from the check
  rows.push_back({image_pair(8), {"-v"}, 2});    // few regions: every round compared with NEW
  rows.push_back({periodic_pair(), {"-v", "--context=2"}, 0});
  rows.push_back({runs_across_cuts_pair(), {"-v"}, 1});
  int searched_again = 0;  // ranges entered past their start: listed again, or from the cut
  int from_first_stretch = 0;
  int short_scans = 0;  // scans for 3-byte candidates split among helpers
  int compares = 0;     // first reads split among helpers
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.pair.name) + " " + std::to_string(row.more.size()));
    const TempDir dir;
    write_file(dir / "old", row.pair.old_bytes);
    write_file(dir / "new", row.pair.new_bytes);
    const ProcessResult one = diff_in(dir, row.more, 1, false);
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_TRUE(one.out.find("range=") != std::string::npos || row.pair.name[0] == 'r')
        << "no rule was pinned";
    const ProcessResult several = diff_in(dir, row.more, 4, false);
    EXPECT_EQ(several.status, one.status);
    EXPECT_TRUE(several.out == one.out) << "the rules differ; one worker's begin\n"
                                        << one.out.substr(0, 600);
    EXPECT_EQ(several.err, one.err);
    // The passes were split, and ranges were entered past their start by a match
    // across a boundary (the ranges searched again).
    const ProcessResult traced = diff_in(dir, row.more, 4, true);
    EXPECT_TRUE(traced.out == one.out);
    const std::regex split(
        "split: 4 ranges, joined with [0-9]+ more searches, ([0-9]+) listed again, ([0-9]+) from "
        "their first stretch");
    int splits = 0;
    for (auto it = std::sregex_iterator(traced.err.begin(), traced.err.end(), split);
         it != std::sregex_iterator(); ++it) {
      ++splits;
      searched_again += std::stoi((*it)[1].str()) + std::stoi((*it)[2].str());
      from_first_stretch += std::stoi((*it)[2].str());
    }
    EXPECT_GE(splits, row.least_splits) << traced.err;
    const std::regex compare("compare: 4 stretches, 0 of them compared here");
    compares += static_cast<int>(
        std::distance(std::sregex_iterator(traced.err.begin(), traced.err.end(), compare),
                      std::sregex_iterator()));
    const std::regex short_scan("short candidates: [0-9]+ looked for in 4 ranges, 0 of them");
    short_scans += static_cast<int>(
        std::distance(std::sregex_iterator(traced.err.begin(), traced.err.end(), short_scan),
                      std::sregex_iterator()));
  }
  EXPECT_GT(short_scans, 0) << "no scan for short candidates was split";
  EXPECT_EQ(compares, static_cast<int>(rows.size())) << "a first read was not split";
  EXPECT_GT(searched_again, 0) << "no match ran across a boundary";
  EXPECT_GT(from_first_stretch, 0) << "no range was taken from where its pass met the true one";
}

// No worker moves the offset of a descriptor the search reads through: the digest
// workers and the ranges' workers open the files again (a worker's lseek, to look for
// holes, once moved the parent's offset between its seek to the start and its pass).
TEST(DiffJobs, WorkersLeaveTheSearchsOffsetsAlone) {
  const Pair pair = image_pair(8);
  const TempDir dir;
  write_file(dir / "old", pair.old_bytes);
  write_file(dir / "new", pair.new_bytes);
  ProcessOptions options;
  options.working_directory = dir.path();
  options.run_under = {"/usr/bin/strace",   "-f", "-qq", "-o", dir / "trace", "-e",
                       "trace=openat,lseek"};
  const std::string lacking = what_options_lack(options);
  if (!lacking.empty()) GTEST_SKIP() << lacking;
  const ProcessResult result =
      run_rebyte({"--diff", "old", "new", "--jobs=4", "-o", "rules"}, options);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string trace = read_file(dir / "trace");
  // The run's own pid and its descriptors of old and new, then every other process's lseeks.
  std::smatch opened;
  const std::regex open_line(R"re((\d+) +openat\(AT_FDCWD, "(old|new)", [^)]*\) = (\d+))re");
  std::string run_pid;
  std::vector<std::string> fds;
  for (auto it = std::sregex_iterator(trace.begin(), trace.end(), open_line);
       it != std::sregex_iterator(); ++it) {
    if (run_pid.empty()) run_pid = (*it)[1].str();
    if ((*it)[1].str() == run_pid) fds.push_back((*it)[3].str());
  }
  ASSERT_EQ(fds.size(), 2U) << trace.substr(0, 2000);
  const std::regex seek_line(R"((\d+) +lseek\((\d+),)");
  int others = 0;
  for (auto it = std::sregex_iterator(trace.begin(), trace.end(), seek_line);
       it != std::sregex_iterator(); ++it) {
    if ((*it)[1].str() == run_pid) continue;
    ++others;
    EXPECT_TRUE((*it)[2].str() != fds[0] && (*it)[2].str() != fds[1])
        << "process " << (*it)[1].str() << " seeks on the run's descriptor " << (*it)[2].str();
  }
  EXPECT_GT(others, 10) << "no worker looked for holes";
}

// OLD cut short while it is read, at the third read or mapping a process makes of it: with
// --jobs=4 the digest workers and the search find it as the one process does, and
// the run says so, writing nothing.
TEST(DiffJobs, AFileCutShortWhileWorkersReadItFails) {
  const Pair pair = image_pair(20);
  for (const char* jobs : {"--jobs=1", "--jobs=4"}) {
    SCOPED_TRACE(jobs);
    const TempDir dir;
    write_file(dir / "old", pair.old_bytes);
    write_file(dir / "new", pair.new_bytes);
    const ProcessOptions options{
        .environment_additions = changing_file(dir / "old", "truncate:1000000", "3"),
        .working_directory = dir.path()};
    const ProcessResult result = run_rebyte({"--diff", "old", "new", "-o", "rules", jobs}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "rebyte: --diff: old became shorter while it was read\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "rules"));
  }
}

// A digest worker killed outright (SIGKILL) while it hashes: both are held by the pause
// preload at the third window they map, then one is killed and the other let go, or both
// are killed. The run hashes the killed one's file itself and writes the rules file of
// --jobs=1, with nothing more said and status 0.
TEST(DiffJobs, ADigestWorkerKilledWhileItHashesLeavesTheFileToTheRun) {
  const Pair pair = image_pair(8);
  const TempDir dir;
  write_file(dir / "old", pair.old_bytes);
  write_file(dir / "new", pair.new_bytes);
  const ProcessResult one = diff_in(dir, {}, 1, false);
  ASSERT_EQ(one.status, 0) << one.err;
  for (const bool both : {false, true}) {
    SCOPED_TRACE(both ? "both killed" : "one killed");
    const TempDir marks;
    const auto held = [&marks] {
      std::vector<int> pids;
      for (const auto& entry : std::filesystem::directory_iterator(marks.path())) {
        pids.push_back(std::stoi(entry.path().filename().string()));
      }
      return pids;
    };
    ProcessOptions options;
    options.working_directory = dir.path();
    options.timeout_seconds = 60;  // a run that waits for ever on a killed worker
    options.environment_additions = {"LD_PRELOAD=" REBYTE_PAUSE_PRELOAD,
                                     "REBYTE_TEST_PAUSE_DIGEST_AT=3",
                                     "REBYTE_TEST_PAUSE_MARKS=" + marks.path()};
    std::vector<int> seen;
    options.on_start = [&](int) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (held().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      seen = held();
      for (std::size_t k = 0; k < seen.size(); ++k)
        kill(seen[k], k == 0 || both ? SIGKILL : SIGUSR1);
    };
    const ProcessResult result = run_rebyte({"--diff", "old", "new", "--jobs=4"}, options);
    EXPECT_EQ(seen.size(), 2U) << "the digest workers were not both held";
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out == one.out) << "the rules differ; --jobs=1's begin\n"
                                       << one.out.substr(0, 600);
    EXPECT_EQ(result.err, one.err);
  }
}

}  // namespace
