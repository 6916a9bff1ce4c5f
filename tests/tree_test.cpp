// --recursive and --jobs: directory operands walked in a fixed order, files taken
// once, and the same output from one process as from several workers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "black_box.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Every row runs twice, in one process and with four workers, expecting the same.
void run_rows_with_both_job_counts(const std::vector<Row>& rows) {
  for (const char* jobs : {"--jobs=1", "--jobs=4"}) {
    SCOPED_TRACE(jobs);
    for (Row row : rows) {
      row.arguments.push_back(jobs);
      run_row(row);
    }
  }
}

// A tree with an entry of every kind. top/hard is the file top/sub/one again, and
// comes first; top/locked cannot be read (root reads anything, so the run is
// nobody's then).
const std::string nonutf8 = "top/n\xff";
std::vector<File> tree() {
  return {{"top/a", "xxABCDxxABCD"},
          {"top/b.o", "ABCD"},
          {"top/sub/one", "ABCD"},
          {"top/sub/deep/two", "none"},
          {"top/sub/x.o", "ABCDABCD"},
          hard_link("top/hard", "top/sub/one"),
          symbolic_link("top/flink", "a"),
          symbolic_link("top/dlink", "sub"),
          fifo("top/fifo"),
          {"top/locked/secret", "ABCD"},
          directory("top/locked", 0),
          {nonutf8, "ABCD"}};
}
ProcessOptions as_other_user() {
  return {.user = getuid() == 0 ? 65534 : -1};
}
const std::string locked = "rebyte: top/locked: Permission denied\n";

// clang-format off
TEST(TreeTest, WalksEveryDirectoryInOrderTakingEachFileOnce) {
  const std::string count = "top/a:2\ntop/b.o:1\ntop/hard:1\n" + nonutf8 + ":1\ntop/sub/deep/two:0\ntop/sub/x.o:2\n";
  const std::string skipped =
      "rebyte: top/dlink: skipped, a symbolic link\nrebyte: top/fifo: skipped, a FIFO\n"
      "rebyte: top/flink: skipped, a symbolic link\n";
  const std::string done = " Done: 0 matches.\n";
  run_rows_with_both_job_counts({
      {"--count", {"--count", "--recursive", "--rule", "\"ABCD\"", "top"}, "", count, locked, 1, tree(), {}, as_other_user()},
      {"--list", {"--list", "--recursive", "--rule", "\"ABCD\"", "top"}, "",
       "top/a:0x00000002: 41 42 43 44\ntop/a:0x00000008: 41 42 43 44\ntop/b.o:0x00000000: 41 42 43 44\n"
       "top/hard:0x00000000: 41 42 43 44\n" + nonutf8 + ":0x00000000: 41 42 43 44\n"
       "top/sub/x.o:0x00000000: 41 42 43 44\ntop/sub/x.o:0x00000004: 41 42 43 44\n", locked, 1, tree(), {}, as_other_user()},
      {"-v names what is skipped, in its place", {"--count", "-v", "--recursive", "--rule", "\"ABCD\"", "top"}, "", count,
       "match: 0x00000005: 41 42 43 44 \nmatch: 0x0000000b: 41 42 43 44 \n Done: 2 matches.\n"
       "match: 0x00000003: 41 42 43 44 \n Done: 1 matches.\n" + skipped +
       "match: 0x00000003: 41 42 43 44 \n Done: 1 matches.\n" + locked +
       "match: 0x00000003: 41 42 43 44 \n Done: 1 matches.\n" + done +
       "match: 0x00000003: 41 42 43 44 \nmatch: 0x00000007: 41 42 43 44 \n Done: 2 matches.\n", 1, tree(), {}, as_other_user()},
      {"a file operand inside a walked tree is taken once", {"--count", "--recursive", "--rule", "\"ABCD\"", "top/sub/x.o", "top/sub"}, "",
       "top/sub/x.o:2\ntop/sub/deep/two:0\ntop/sub/one:1\n", "", 0, tree(), {}, as_other_user()},
      {"a file operand reached first inside a walked tree is taken there", {"--count", "--recursive", "--rule", "\"ABCD\"", "top/sub", "top/sub/x.o"}, "",
       "top/sub/deep/two:0\ntop/sub/one:1\ntop/sub/x.o:2\n", "", 0, tree(), {}, as_other_user()},
      {"a trailing slash is not doubled", {"--count", "--recursive", "--rule", "\"ABCD\"", "top/sub/"}, "",
       "top/sub/deep/two:0\ntop/sub/one:1\ntop/sub/x.o:2\n", "", 0, tree(), {}, as_other_user()},
      {"a symbolic link given as an operand is followed", {"--count", "--recursive", "--rule", "\"ABCD\"", "top/dlink"}, "",
       "top/dlink/deep/two:0\ntop/dlink/one:1\ntop/dlink/x.o:2\n", "", 0, tree(), {}, as_other_user()},
      {"--report names each file; a name not UTF-8 escaped", {"--count", "--recursive", "--report=-", "--rule", "\"ABCD\"", "top/sub/deep", "top/n\xff"}, "",
       "{\"type\":\"summary\",\"file\":\"top/sub/deep/two\",\"bytes_read\":4,\"selected\":[0],\"expectations_held\":true,\"changed\":false}\n"
       "<*>\"file\":<*>\"offset\":0,<*>\n{\"type\":\"summary\",<*>\"selected\":[1],<*>\n", "", 0, tree(), {}, as_other_user()},
      {"without --recursive a directory is an error", {"--count", "--rule", "\"ABCD\"", "top/sub", "top/a"}, "", "top/a:2\n",
       "rebyte: top/sub: Is a directory\n", 1, tree(), {}, as_other_user()},
  });
}

TEST(TreeTest, GlobsChooseByThePathBelowTheOperandAndTheLastMatchDecides) {
  const auto count = [](std::vector<std::string> globs) {
    std::vector<std::string> arguments = {"--count", "--recursive", "--rule", "\"ABCD\""};
    arguments.insert(arguments.end(), globs.begin(), globs.end());
    arguments.push_back("top");
    return arguments;
  };
  run_rows_with_both_job_counts({
      {"--exclude", count({"--exclude=*.o"}), "", "top/a:2\ntop/hard:1\n" + nonutf8 + ":1\ntop/sub/deep/two:0\n", locked, 1, tree(), {}, as_other_user()},
      {"--include: only what it matches, at any depth", count({"--include=*.o"}), "", "top/b.o:1\ntop/sub/x.o:2\n", locked, 1, tree(), {}, as_other_user()},
      {"a directory glob", count({"--exclude=sub/", "--exclude=locked/"}), "", "top/a:2\ntop/b.o:1\ntop/hard:1\n" + nonutf8 + ":1\n", "", 0, tree(), {}, as_other_user()},
      {"the last directory glob decides", count({"--exclude=sub/", "--include=sub/", "--exclude=locked/"}), "",
       "top/a:2\ntop/b.o:1\ntop/hard:1\n" + nonutf8 + ":1\ntop/sub/deep/two:0\ntop/sub/x.o:2\n", "", 0, tree(), {}, as_other_user()},
      {"the last file glob decides", count({"--exclude=*", "--include=sub/*", "--exclude=*.o"}), "", "top/sub/deep/two:0\ntop/sub/one:1\n", locked, 1, tree(), {}, as_other_user()},
      {"a nested directory", count({"--exclude=sub/deep/", "--include=sub/*"}), "", "top/sub/one:1\ntop/sub/x.o:2\n", locked, 1, tree(), {}, as_other_user()},
  });
}

TEST(TreeTest, GlobsNeedRecursiveAndRecursiveNeedsAMode) {
  run_rows({
      {"--include alone", {"--count", "--include=*.o", "--rule", "\"ABCD\"", "a"}, "", "", "rebyte: --include needs --recursive\n", 1},
      {"--recursive streams nothing", {"--recursive", "--rule", "\"ABCD\"", "a"}, "", "",
       "rebyte: --recursive walks the FILE operands of --count, --list, --in-place or --overwrite\n", 1},
      {"--jobs=0", {"--count", "--jobs=0", "--rule", "\"ABCD\"", "a"}, "", "", "rebyte: --jobs: 0 is out of range (1 to 256)\n", 1},
      {"--undo walks nothing", {"--overwrite", "--recursive", "--undo=r", "d"}, "", "",
       "rebyte: --undo cannot be combined with --recursive (the report names the files)\n", 1},
  });
}

TEST(TreeTest, EditsEveryFileOfATreeOnItsOwn) {
  const std::vector<File> before = {{"e/one", "ABCD"}, {"e/sub/two", "xABCD"}, {"e/sub/none", "xyz"},
                                    {"e/z", "ABCD"}, hard_link("e/hard", "e/sub/two"), symbolic_link("e/link", "one")};
  run_rows_with_both_job_counts({
      {"--in-place goes on past a file it refuses", {"--in-place", "--recursive", "--rule", "\"ABCD\" => \"abcd\"", "e"}, "", "",
       "rebyte: e/hard: has 2 hard links; renaming would split them: use --overwrite\n", 1, before,
       {{"e/one", "abcd"}, {"e/z", "abcd"}}},
      {"--overwrite patches a file of two names once", {"--overwrite", "-v", "--recursive", "--rule", "\"ABCD\" => \"abcd\"", "e"}, "", "",
       "<**>rebyte: e/hard: 1 match\n<**>rebyte: e/one: 1 match\n<**>rebyte: e/sub/none: 0 matches, left unchanged\n<**>rebyte: e/z: 1 match\n", 0, before,
       {{"e/one", "abcd"}, {"e/sub/two", "xabcd"}, {"e/hard", "xabcd"}, {"e/z", "abcd"}}},
      {"the output file inside the tree is not read", {"--count", "--recursive", "-o", "e/out", "--rule", "\"ABCD\"", "e"}, "", "", "", 0,
       {{"e/one", "ABCD"}, {"e/out", "old"}, {"e/z", "xABCD"}}, {{"e/out", "e/one:1\ne/z:1\n"}}},
      {"each file judged on its own by --expect", {"--in-place", "--recursive", "--expect=1", "--rule", "\"ABCD\" => \"abcd\"", "--exclude=hard", "--exclude=sub/two", "e"}, "", "",
       "rebyte: e/sub/none: <*>\n<**>", 1, before, {{"e/one", "abcd"}, {"e/z", "abcd"}}},
  });
}
// clang-format on

// --in-place --recursive --jobs=4 of 160 files (enough that every worker has a second
// file to pause at however files are batched), with every worker held at its second
// rename by the preloaded library: one file is done and the next one's new content waits
// beside it. Once all four are held, act runs (given the run's pid and the worker pids).
// Returns the result; every file is then checked to be old or new, with no temporary left,
// and the files changed are counted.
struct HeldRun {
  ProcessResult result;
  int changed = 0;
};
HeldRun run_held_in_place(
    const std::function<void(int pid, const std::vector<int>& workers)>& act) {
  constexpr int files = 160;
  constexpr int workers = 4;
  const TempDir dir;
  for (int k = 0; k < files; ++k) write_file(dir / ("t/f" + std::to_string(k)), "xxABCDxx");
  const TempDir marks;
  ProcessOptions options;
  options.working_directory = dir.path();
  options.timeout_seconds = 60;  // a parent that waits for workers it never stopped
  options.environment_additions = {"LD_PRELOAD=" REBYTE_PAUSE_PRELOAD, "REBYTE_TEST_PAUSE_AT=2",
                                   "REBYTE_TEST_PAUSE_MARKS=" + marks.path()};
  const auto held = [&marks] {
    std::vector<int> pids;
    for (const auto& entry : fs::directory_iterator(marks.path())) {
      pids.push_back(std::stoi(entry.path().filename().string()));
    }
    return pids;
  };
  options.on_start = [&](int pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto running = [pid] {  // not yet ended (a zombie, "Z", has)
      const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
      const std::size_t end = stat.rfind(')');
      return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
    };
    while (held().size() < workers && std::chrono::steady_clock::now() < deadline && running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    act(pid, held());
  };
  HeldRun run;
  run.result = run_rebyte(
      {"--in-place", "--recursive", "--jobs=4", "--rule", "\"ABCD\" => \"abcd\"", "t"}, options);
  EXPECT_EQ(held().size(), workers);
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(dir / "t")) {
    ++entries;
    const std::string content = read_file(entry.path());
    EXPECT_TRUE(content == "xxABCDxx" || content == "xxabcdxx") << entry.path() << ": " << content;
    run.changed += content == "xxabcdxx" ? 1 : 0;
  }
  EXPECT_EQ(entries, files) << "a temporary was left";
  return run;
}

// SIGINT, SIGTERM or SIGHUP to the run: it ends by that signal, every worker's file old or new.
TEST(TreeTest, ASignalDuringParallelInPlaceLeavesEveryFileOldOrNew) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    const HeldRun run = run_held_in_place(
        [signal_number](int pid, const std::vector<int>&) { kill(pid, signal_number); });
    EXPECT_EQ(run.result.status, 128 + signal_number) << run.result.err;
    EXPECT_EQ(run.changed, 4);
  }
}

// --overwrite --recursive, each process taking a file held at the sync of its first
// file (one with --jobs=1, two with --jobs=2). The run's SIGTERM only stops a file before
// its next patch (--overwrite notes it); let go, each worker ends its file and must then
// end too, not wait for more files while the run waits for it. With workers the run
// ends as one process does: status 1, each held file said to be interrupted once it
// was patched in full, and every other file left as it was.
TEST(TreeTest, ASignalDuringParallelOverwriteEndsTheRunAsOneProcessDoes) {
  constexpr int files = 8;
  for (const std::size_t workers : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(workers);
    const TempDir dir;
    for (int k = 0; k < files; ++k) write_file(dir / ("t/f" + std::to_string(k)), "xxABCDxx");
    const TempDir marks;
    const auto held = [&marks] {
      std::vector<int> pids;
      for (const auto& entry : fs::directory_iterator(marks.path())) {
        pids.push_back(std::stoi(entry.path().filename().string()));
      }
      return pids;
    };
    ProcessOptions options;
    options.working_directory = dir.path();
    options.timeout_seconds = 60;  // a run that waits for workers waiting for it
    options.environment_additions = {"LD_PRELOAD=" REBYTE_PAUSE_PRELOAD,
                                     "REBYTE_TEST_PAUSE_CALL=fsync", "REBYTE_TEST_PAUSE_AT=1",
                                     "REBYTE_TEST_PAUSE_MARKS=" + marks.path()};
    options.on_start = [&](int pid) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (held().size() < workers && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      kill(pid, SIGTERM);
      // Once the run reads what its workers still say, it has passed the signal on to
      // them (one process notes it at once).
      const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
      while (workers > 1 && read_file(wchan) != "__skb_wait_for_more_packets" &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      for (const int process : held()) kill(process, SIGUSR1);
    };
    const std::string jobs = "--jobs=" + std::to_string(workers);
    const ProcessResult result = run_rebyte(
        {"--overwrite", "--recursive", jobs, "--rule", "\"ABCD\" => \"abcd\"", "t"}, options);
    EXPECT_EQ(held().size(), workers);
    EXPECT_EQ(result.status, 1) << result.err;
    std::size_t patched = 0;
    for (const auto& entry : fs::directory_iterator(dir / "t")) {
      const std::string content = read_file(entry.path());
      const std::string said = "rebyte: t/" + entry.path().filename().string() +
                               ": interrupted by SIGTERM once it was patched in full\n";
      if (content == "xxabcdxx") {
        ++patched;
        EXPECT_NE(result.err.find(said), std::string::npos) << said << result.err;
      } else {
        EXPECT_EQ(content, "xxABCDxx") << entry.path();
      }
    }
    EXPECT_EQ(patched, workers);
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'),
              static_cast<std::ptrdiff_t>(workers))
        << result.err;
  }
}

// A worker killed outright (SIGKILL: no handler of its own runs) while its next file's new
// content waits beside it: the run stops at once with status 1 and says so, and the parent
// removes the temporary the worker left.
TEST(TreeTest, AWorkerKilledDuringParallelInPlaceFailsTheRunAndLeavesNoTemporary) {
  const HeldRun run = run_held_in_place([](int, const std::vector<int>& workers) {
    if (!workers.empty()) kill(workers[0], SIGKILL);
  });
  EXPECT_EQ(run.result.status, 1);
  EXPECT_TRUE(matches_pattern(
      "<**>rebyte: --jobs: a worker was killed by signal 9 (Killed) while taking t/f<*>\n",
      run.result.err))
      << run.result.err;
  EXPECT_EQ(run.changed, 4);
}

// The reader of a parallel --list goes away after its first byte (as `| head -c 1`
// would): the run ends by SIGPIPE, as one process does, without waiting on its
// workers for ever, and leaves nothing behind.
TEST(TreeTest, AParallelListWhoseReaderGoesAwayEndsBySigpipe) {
  for (const char* jobs : {"--jobs=1", "--jobs=4"}) {
    SCOPED_TRACE(jobs);
    const TempDir dir;
    for (int k = 0; k < 200; ++k) write_file(dir / ("t/f" + std::to_string(k)), repeat("ABCD", 64));
    ProcessOptions options;
    options.working_directory = dir.path();
    options.close_standard_output_after = 1;
    options.timeout_seconds = 60;
    const ProcessResult result =
        run_rebyte({"--list", "--recursive", jobs, "--rule", "\"ABCD\"", "t"}, options);
    EXPECT_EQ(result.status, 128 + SIGPIPE) << result.err;
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "t"), fs::directory_iterator{}), 200);
  }
}

// Hundreds of files of every size (a few past the size that goes to a worker alone),
// with hard links among them: whatever batches the workers take and however long each
// file takes, the listing and the counts of 4 and 7 workers are those of one process.
TEST(TreeTest, ManyFilesOfEverySizeGiveWhatOneProcessGives) {
  const TempDir dir;
  for (int k = 0; k < 400; ++k) {
    const std::size_t size = k % 97 == 0 ? (3 << 19) + k : static_cast<std::size_t>(k * k % 5000);
    std::string content(size, 'x');
    for (std::size_t at = static_cast<std::size_t>(k) % 7; at + 4 <= size; at += 61 + k % 13) {
      content.replace(at, 4, "ABCD");
    }
    write_file(dir / ("t/d" + std::to_string(k % 9) + "/f" + std::to_string(k)), content);
  }
  for (int k = 0; k < 400; k += 37) {
    fs::create_hard_link(dir / ("t/d" + std::to_string(k % 9) + "/f" + std::to_string(k)),
                         dir / ("t/a" + std::to_string(k)));
  }
  ProcessOptions options;
  options.working_directory = dir.path();
  for (const char* mode : {"--list", "--count"}) {
    SCOPED_TRACE(mode);
    const ProcessResult one =
        run_rebyte({mode, "--recursive", "--jobs=1", "--rule", "\"ABCD\"", "t"}, options);
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_GE(std::count(one.out.begin(), one.out.end(), '\n'), 400);  // a line a file at least
    for (const char* jobs : {"--jobs=4", "--jobs=7"}) {
      const ProcessResult many =
          run_rebyte({mode, "--recursive", jobs, "--rule", "\"ABCD\"", "t"}, options);
      EXPECT_EQ(many.status, 0) << jobs << many.err;
      EXPECT_TRUE(many.out == one.out) << jobs << ": the output differs from one process's";
      EXPECT_EQ(many.err, "") << jobs;
    }
  }
}

// --in-place of a tree by workers: each worker writes the files it was given at once,
// syncs them in a row, renames them and syncs each directory once. Fewer syncs than two a
// file (as each file replaced on its own takes), and the words, the status and the files
// are those of one process, with files that miss their expectation or have no match.
std::string batch_file(int k) {
  return "t/d" + std::to_string(k % 4) + "/f" + std::to_string(k);
}

void write_batch_tree(const TempDir& dir, int files) {
  for (int k = 0; k < files; ++k) {
    write_file(dir / batch_file(k), k % 17 == 0 ? "xx" : k % 23 == 0 ? "ABCDABCD" : "xxABCDxx");
  }
}

TEST(TreeTest, WorkersSyncTheFilesTheyEditTogether) {
  constexpr int files = 200;
  std::string one_out, one_err;
  int one_status = -1;
  for (const char* jobs : {"--jobs=1", "--jobs=4"}) {
    SCOPED_TRACE(jobs);
    const TempDir dir;
    write_batch_tree(dir, files);
    ProcessOptions options;
    options.working_directory = dir.path();
    const std::string trace = dir / "fsyncs";
    options.run_under = {"/usr/bin/strace", "-f", "-qq", "-e", "trace=fsync", "-o", trace};
    if (const std::string lack = what_options_lack(options); !lack.empty()) GTEST_SKIP() << lack;
    const ProcessResult run = run_rebyte({"-v", "--in-place", "--recursive", jobs, "--expect=1",
                                          "--rule", "\"ABCD\" => \"abcd\"", "t"},
                                         options);
    int changed = 0;
    for (int k = 0; k < files; ++k) {
      const std::string content = read_file(dir / batch_file(k));
      const bool edited = k % 17 != 0 && k % 23 != 0;
      EXPECT_EQ(content, !edited ? (k % 17 == 0 ? "xx" : "ABCDABCD") : "xxabcdxx") << k;
      changed += edited ? 1 : 0;
    }
    const std::string synced = read_file(trace);
    int syncs =
        0;  // a call cut by another process's is "fsync(N <unfinished ...>" and a "resumed" line
    for (std::size_t at = synced.find("fsync("); at != std::string::npos;
         at = synced.find("fsync(", at + 1)) {
      ++syncs;
    }
    if (std::string(jobs) == "--jobs=1") {
      EXPECT_EQ(syncs, 2 * changed);  // the file, then its directory
      one_out = run.out;
      one_err = run.err;
      one_status = run.status;
      EXPECT_EQ(run.status, 1);
    } else {
      EXPECT_LT(syncs, 2 * changed) << synced;
      std::printf("%d files replaced by 4 workers with %d syncs\n", changed, syncs);
      EXPECT_EQ(run.status, one_status);
      EXPECT_EQ(run.out, one_out);
      EXPECT_EQ(run.err, one_err);
    }
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dir / "t"),
                            fs::recursive_directory_iterator{}),
              files + 4);
  }
}

// A sync or a rename that fails among a worker's files fails that file alone: it is as
// it was (or new, when its directory's sync failed), named in a message; every other file
// is new, and no temporary is left.
TEST(TreeTest, AFailureAmongTheFilesAWorkerSyncsTogetherFailsThatFileAlone) {
  constexpr int files = 120;
  for (const char* fault :
       {"fsync:error=EIO:when=2", "fsync:error=EIO:when=9", "rename:error=EIO:when=3"}) {
    SCOPED_TRACE(fault);
    const TempDir dir;
    for (int k = 0; k < files; ++k) write_file(dir / batch_file(k), "xxABCDxx");
    ProcessOptions options = injecting(fault);
    options.working_directory = dir.path();
    if (const std::string lack = what_options_lack(options); !lack.empty()) GTEST_SKIP() << lack;
    const ProcessResult run = run_rebyte(
        {"--in-place", "--recursive", "--jobs=3", "--rule", "\"ABCD\" => \"abcd\"", "t"}, options);
    EXPECT_EQ(run.status, 1);
    int old_files = 0, named = 0;
    for (int k = 0; k < files; ++k) {
      const std::string name = batch_file(k);
      const std::string content = read_file(dir / name);
      const bool unsynced =
          run.err.find("rebyte: " + name + ": cannot sync the new content: Input/output error\n") !=
          std::string::npos;
      const bool unrenamed =
          run.err.find("rebyte: " + name +
                       ": cannot rename the new content over it: Input/output error\n") !=
          std::string::npos;
      const bool directory =
          run.err.find("rebyte: " + name +
                       ": replaced, but its directory could not be synced: Input/output error\n") !=
          std::string::npos;
      EXPECT_EQ(content, unsynced || unrenamed ? "xxABCDxx" : "xxabcdxx") << name;
      EXPECT_FALSE(directory && (unsynced || unrenamed)) << name;
      old_files += content == "xxABCDxx" ? 1 : 0;
      named += unsynced || unrenamed || directory ? 1 : 0;
    }
    EXPECT_GE(named, 1) << run.err;
    EXPECT_LE(old_files, 3) << run.err;  // one a worker at most
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dir / "t"),
                            fs::recursive_directory_iterator{}),
              files + 4)
        << "a temporary was left";
  }
}

// A directory and a file bind-mounted inside the tree (in a mount namespace of the
// run's own, so nothing outlives it): each is the same file as another name of the
// walk on the same file system, with one link; each is read once, and edited once, under
// the first name. Needs root and unshare(1).
TEST(TreeTest, WhatIsBindMountedInsideTheTreeIsTakenOnce) {
  const TempDir probe;
  write_file(probe / "a/f", "x");
  write_file(probe / "b/g", "");
  const std::string mount = "mount --bind a/f b/g && test -s b/g";
  const std::string check =
      "cd '" + probe.path() + "' && unshare -m sh -c '" + mount + "' 2>/dev/null";
  if (access("/usr/bin/unshare", X_OK) != 0 || std::system(check.c_str()) != 0) {
    GTEST_SKIP() << "mount --bind in a new mount namespace is not allowed here (needs root)";
  }
  for (const char* jobs : {"--jobs=1", "--jobs=4"}) {
    SCOPED_TRACE(jobs);
    const TempDir dir;
    write_file(dir / "t/a/f", "ABCD");
    write_file(dir / "t/b/.keep", "");
    write_file(dir / "t/c/g", "");
    ProcessOptions options;
    options.working_directory = dir.path();
    options.run_under = {"/usr/bin/unshare", "-m", "sh", "-c",
                         "mount --bind t/a t/b && mount --bind t/a/f t/c/g && exec \"$0\" \"$@\""};
    ProcessResult result =
        run_rebyte({"--count", "--recursive", jobs, "--rule", "\"ABCD\"", "t"}, options);
    EXPECT_EQ(result.out, "t/a/f:1\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    result = run_rebyte(
        {"--overwrite", "-v", "--recursive", jobs, "--rule", "\"ABCD\" => \"abcd\"", "t"}, options);
    EXPECT_EQ(result.err, "match: 0x00000003: 41 42 43 44 \nrebyte: t/a/f: 1 match\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(dir / "t/a/f"), "abcd");
    EXPECT_EQ(read_file(dir / "t/c/g"), "") << "the mount outlived the run";
  }
}

}  // namespace

// A tree's file costs the walk and the pass one fstat, taken as it is opened, and no
// lseek: no offset to ask for, and no hole to look up in a file whose blocks cover its
// size or that is too short to hold one worth stepping over. A sparse file's holes are
// still looked up. Counted with strace, per file.
TEST(TreeTest, AFileOfATreeCostsOneStatusAndNoSeek) {
  const TempDir dir;
  for (int k = 0; k < 20; ++k) {
    write_file(dir / ("t/d" + std::to_string(k % 3) + "/f" + std::to_string(k)),
               std::string(static_cast<std::size_t>(k) * 1000, 'x') + "ABCD");
  }
  write_file(dir / "t/large", std::string(3 << 20, 'y') + "ABCD");
  write_sparse_file(dir / "t/sparse", 4 << 20, {{0, "ABCD"}, {(4 << 20) - 4, "ABCD"}});
  ProcessOptions options;
  options.working_directory = dir.path();
  options.run_under = {"/usr/bin/strace", "-qq", "-o",
                       dir / "trace",     "-e",  "trace=openat,close,lseek,fstat,newfstatat,statx"};
  const std::string lacking = what_options_lack(options);
  if (!lacking.empty()) GTEST_SKIP() << lacking;
  const ProcessResult result =
      run_rebyte({"--count", "--recursive", "--jobs=1", "--rule", "\"ABCD\"", "t"}, options);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("t/sparse:2\n"), std::string::npos) << result.out;
  // Each call on a descriptor, counted for the file it was opened as.
  std::map<std::string, std::string> opened_as;  // descriptor, name
  std::map<std::string, int> statuses;
  std::map<std::string, int> seeks;
  const std::string trace = read_file(dir / "trace");
  const std::regex call(
      R"re((openat|close|lseek|fstat|newfstatat|statx)\((\w+)(?:, "?([^",]*)"?)?.*= (-?\d+))re");
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, call)) continue;
    if (m[1] == "openat") {
      opened_as[m[4]] = m[3];
    } else if (m[1] == "close") {
      opened_as.erase(m[2]);
    } else if (opened_as.count(m[2]) != 0) {
      const std::string& name = opened_as[m[2]];
      ++(m[1] == "lseek" ? seeks : statuses)[name];
    }
  }
  int files = 0;
  for (const auto& [name, count] : statuses) {
    if (name.find("/f") == std::string::npos && name != "t/large") continue;
    ++files;
    EXPECT_EQ(count, 1) << name;
    EXPECT_EQ(seeks[name], 0) << name;
  }
  EXPECT_EQ(files, 21) << trace.substr(0, 3000);
  EXPECT_GT(seeks["t/sparse"], 0) << "the sparse file's holes were not looked up";
}

// A run over many files makes its search of the rules once and takes it again for each
// file that searches the whole table. A file large enough to be cut where a rule's range
// ends searches the other rules alone past the cut; the next file the whole table again (the cut: 4
// MiB at least from the start). Each file's lines are those of a run over that file alone.
TEST(TreeTest, EachFileFindsWhatARunOverItAloneFinds) {
  const TempDir dir;
  std::string small(10000, 'x');
  for (const std::size_t at : {7U, 20U, 4000U, 5100U, 9000U}) small.replace(at, 4, "ABCD");
  for (const std::size_t at : {40U, 6000U, 9500U}) small.replace(at, 4, "IJKL");
  small.replace(24, 4, "EFGH");
  std::string large = small + std::string(9 << 20, 'x');
  for (const std::size_t at : {6U << 20, 8U << 20}) large.replace(at, 4, "ABCD");
  large.replace(7 << 20, 4, "IJKL");
  write_file(dir / "rules",
             "\"IJKL\" range=:0x500000\n\"ABCD\"\n\"EFGH\" range=0x10:0x300\n\"xyzw\"\n");
  const std::vector<std::string> names = {"t/a", "t/b", "t/c", "t/d"};
  write_file(dir / names[0], small);
  write_file(dir / names[1], large);
  write_file(dir / names[2], small);
  write_file(dir / names[3], large);
  ProcessOptions options;
  options.working_directory = dir.path();
  for (const char* mode : {"--list", "--count"}) {
    SCOPED_TRACE(mode);
    std::string alone;
    for (const std::string& name : names) {
      const ProcessResult one = run_rebyte({mode, "--rules=rules", name}, options);
      ASSERT_EQ(one.status, 0) << one.err;
      alone += one.out;
    }
    EXPECT_NE(alone.find(std::string(mode) == "--list" ? "t/c:0x00000028: rule 1" : "t/b:3 7 1 0"),
              std::string::npos)
        << alone;
    for (const char* jobs : {"--jobs=1", "--jobs=4"}) {
      const ProcessResult tree =
          run_rebyte({mode, "--recursive", jobs, "--rules=rules", "t"}, options);
      EXPECT_EQ(tree.status, 0) << tree.err;
      EXPECT_EQ(tree.out, alone) << jobs;
    }
  }
}
