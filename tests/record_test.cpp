// The record of an --overwrite run and --undo under faults: a run killed or
// interrupted at any point leaves a report naming every site it patched, and
// --undo, itself killed at any point and run again, gives back the original bytes.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "black_box.h"
#include "test_support.h"

namespace {

// A file with `sites` sites of "A" among other bytes, and what --rule='41 => 42' makes of it.
std::string image(int sites, char site = 'A') {
  std::string text;
  for (int k = 0; k < sites; ++k) text += "x" + std::string(1, site) + "yz";
  return text;
}

std::string patch_with_report(const TempDir& dir, const std::string& original) {
  write_file(dir / "f", original);
  const ProcessResult result =
      run_rebyte({"--overwrite", "--report=" + (dir / "r"), "--rule=41 => 42", dir / "f"});
  EXPECT_EQ(result.status, 0) << result.err;
  return read_file(dir / "r");
}

TEST(RecordUndo, RepairsAPartlyUndoneFileAndMayBeRunAgain) {
  TempDir dir;
  const std::string original = image(4);
  patch_with_report(dir, original);
  write_file(dir / "f", "xAyzxByzxAyzxByz");  // two sites back already
  ProcessResult result = run_rebyte({"-v", "--undo=" + (dir / "r"), "--overwrite", dir / "f"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "rebyte: " + (dir / "f") + ": 2 sites put back, 2 already back\n");
  EXPECT_EQ(read_file(dir / "f"), original);

  // A site that holds neither its written nor its matched bytes: nothing is written.
  write_file(dir / "f", "xByzxByzxCyzxByz");
  result = run_rebyte({"--undo=" + (dir / "r"), "--overwrite", dir / "f"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "rebyte: " + (dir / "f") + ": offset 9 (" + (dir / "r") +
                            ":3) holds neither the bytes written there nor the bytes matched "
                            "there; nothing was undone\n");
  EXPECT_EQ(read_file(dir / "f"), "xByzxByzxCyzxByz");
}

// Killed before its Nth write (strace, not timing), the undo leaves some sites
// back and the rest patched; the next --undo finishes.
TEST(RecordUndo, KilledAtEveryWriteAndRunAgainGivesBackTheOriginal) {
  TempDir dir;
  const int sites = 5;
  const std::string original = image(sites);
  const std::string patched = image(sites, 'B');
  patch_with_report(dir, original);
  ASSERT_EQ(read_file(dir / "f"), patched);
  for (int when = 1; when <= sites; ++when) {
    SCOPED_TRACE("killed before write " + std::to_string(when));
    write_file(dir / "f", patched);
    const ProcessOptions killed = injecting("pwrite64:signal=SIGKILL:when=" + std::to_string(when));
    const std::string lack = what_options_lack(killed);
    if (!lack.empty()) GTEST_SKIP() << lack;
    ProcessResult result = run_rebyte({"--undo=" + (dir / "r"), "--overwrite", dir / "f"}, killed);
    EXPECT_EQ(result.status, 128 + 9) << result.err;
    const std::string partly = read_file(dir / "f");
    EXPECT_EQ(partly, original.substr(0, 4 * (when - 1)) + patched.substr(4 * (when - 1)));
    result = run_rebyte({"-v", "--undo=" + (dir / "r"), "--overwrite", dir / "f"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(dir / "f"), original);
    // Once more: nothing left to do, and nothing changed.
    result = run_rebyte({"--undo=" + (dir / "r"), "--overwrite", dir / "f"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(dir / "f"), original);
  }
}

// A report on a pipe cannot be read twice: it is read once into a temporary file.
// One that cannot be read at all is an error, never an empty report.
TEST(RecordUndo, TakesTheReportFromAPipe) {
  TempDir dir;
  const std::string original = image(3);
  const std::string report = patch_with_report(dir, original);
  ProcessResult result =
      run_rebyte({"-v", "--undo=/dev/stdin", "--overwrite", dir / "f"}, {.standard_input = report});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "rebyte: " + (dir / "f") + ": 3 sites put back\n");
  EXPECT_EQ(read_file(dir / "f"), original);

  write_file(dir / "f", image(3, 'B'));
  result = run_rebyte({"--undo=/dev/stdin", "--overwrite", dir / "f"}, {.standard_input = ""});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "rebyte: /dev/stdin holds no match of " + (dir / "f") + "; nothing was undone\n");
  result = run_rebyte({"--undo=" + dir.path(), "--overwrite", dir / "f"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "rebyte: --undo: cannot read " + dir.path() + ": Is a directory\n");
  EXPECT_EQ(read_file(dir / "f"), image(3, 'B'));
}

// One file named twice (or by a link too) is refused as the edits refuse it, before
// anything is written: the report holds its records under one name.
TEST(RecordUndo, AFileNamedTwiceIsRefused) {
  TempDir dir;
  patch_with_report(dir, image(2));
  symlink((dir / "f").c_str(), (dir / "link").c_str());
  for (const std::string& again : {dir / "f", dir / "link"}) {
    const ProcessResult result =
        run_rebyte({"--undo=" + (dir / "r"), "--overwrite", dir / "f", again});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "rebyte: " + (dir / "f") + " and " + again + " are the same file; name it once\n");
    EXPECT_EQ(read_file(dir / "f"), image(2, 'B'));
  }
}

// A report without its summary is an interrupted run's: taken, and said so.
TEST(RecordUndo, AReportWithoutItsSummaryIsAnInterruptedRunsAndIsTaken) {
  TempDir dir;
  const std::string original = image(3);
  std::string report = patch_with_report(dir, original);
  const std::size_t summary = report.find("{\"type\":\"summary\"");
  ASSERT_NE(summary, std::string::npos) << report;
  report.resize(summary);
  write_file(dir / "r", report);
  const ProcessResult result = run_rebyte({"--undo=" + (dir / "r"), "--overwrite", dir / "f"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "rebyte: " + (dir / "r") + " has no summary of " + (dir / "f") +
                            ": the report of an interrupted run; its sites are put back\n");
  EXPECT_EQ(read_file(dir / "f"), original);
}

// How many match records a report holds, and whether it has a summary.
int match_records(const std::string& report) {
  int n = 0;
  for (std::size_t at = report.find("\"type\":\"match\""); at != std::string::npos;
       at = report.find("\"type\":\"match\"", at + 1)) {
    ++n;
  }
  return n;
}

// Enough sites for several batches of records (each batch written and synced before
// its patches): killed before its Nth write back, or the Nth write or sync of the
// report, the run leaves a report naming every patched site, and --undo gives back
// the original. No report record: then nothing was patched.
TEST(RecordOverwrite, KilledAtAnyPointTheReportNamesEveryPatchedSite) {
  TempDir dir;
  const int sites = 20000;
  const std::string original = image(sites);
  const std::vector<std::string> faults = {
      "pwrite64:signal=SIGKILL:when=1",     "pwrite64:signal=SIGKILL:when=2",
      "pwrite64:signal=SIGKILL:when=5000",  "pwrite64:signal=SIGKILL:when=7300",
      "pwrite64:signal=SIGKILL:when=14000", "pwrite64:signal=SIGKILL:when=20000",
      "write:signal=SIGKILL:when=1",        "write:signal=SIGKILL:when=2",
      "write:signal=SIGKILL:when=3",        "fdatasync:signal=SIGKILL:when=2",
      "fsync:signal=SIGKILL:when=1"};
  for (const std::string& fault : faults) {
    SCOPED_TRACE(fault);
    const ProcessOptions killed = injecting(fault);
    const std::string lack = what_options_lack(killed);
    if (!lack.empty()) GTEST_SKIP() << lack;
    write_file(dir / "f", original);
    ProcessResult result = run_rebyte(
        {"--overwrite", "--report=" + (dir / "r"), "--rule=41 => 42", dir / "f"}, killed);
    EXPECT_EQ(result.status, 128 + 9) << result.err;
    const std::string report = read_file(dir / "r");
    if (match_records(report) == 0) {
      EXPECT_EQ(read_file(dir / "f"), original);
      continue;
    }
    result = run_rebyte({"--undo=" + (dir / "r"), "--overwrite", dir / "f"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(dir / "f"), original);
  }
}

// SIGTERM (SIGINT, SIGHUP) stops the run before its next patch: it fails saying what
// it patched, its report names those sites and has no summary, and --undo takes it.
TEST(RecordOverwrite, ASignalEndsTheRunAsAFailureWithTheRecordsWritten) {
  TempDir dir;
  const std::string original = image(10);
  write_file(dir / "f", original);
  const ProcessOptions interrupted = injecting("pwrite64:signal=SIGTERM:when=4");
  const std::string lack = what_options_lack(interrupted);
  if (!lack.empty()) GTEST_SKIP() << lack;
  ProcessResult result = run_rebyte(
      {"--overwrite", "--report=" + (dir / "r"), "--rule=41 => 42", dir / "f", dir / "g"},
      interrupted);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "rebyte: " + (dir / "f") +
                            ": interrupted by SIGTERM; 4 sites were patched, offsets 1 to 13, "
                            "each recorded in " +
                            (dir / "r") + "\n");
  EXPECT_EQ(read_file(dir / "f"), image(4, 'B') + image(6));
  EXPECT_EQ(read_file(dir / "r").find("summary"), std::string::npos);
  result = run_rebyte({"-v", "--undo=" + (dir / "r"), "--overwrite", dir / "f"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "rebyte: " + (dir / "r") + " has no summary of " + (dir / "f") +
                            ": the report of an interrupted run; its sites are put back\n"
                            "rebyte: " +
                            (dir / "f") + ": 4 sites put back, 6 already back\n");
  EXPECT_EQ(read_file(dir / "f"), original);
}

// A report that cannot be written stops the edit: --overwrite before its next patch
// (here before the first, and after the first batch), --in-place and -o under an
// expectation by leaving the file as it was.
TEST(RecordOverwrite, AReportThatCannotBeWrittenStopsTheEdit) {
  const std::string full = "No space left on device";
  // clang-format off
  run_rows({
      {"--overwrite, nothing patched", {"--overwrite", "--report=/dev/full", "--rule=41 => 42", "f", "g"}, "", "",
       "rebyte: f: the report cannot be written (" + full + "); stopped before the next patch; nothing was patched\n"
       "rebyte: --report: write error on /dev/full (" + full + ")\n", 1, {{"f", "xAy"}, {"g", "A"}}},
      {"--in-place, left as it was", {"--in-place", "--report=/dev/full", "--rule=41 => 42", "f"}, "", "",
       "rebyte: f: the report cannot be written (" + full + "); left as it was\n"
       "rebyte: --report: write error on /dev/full (" + full + ")\n", 1, {{"f", "xAy"}}},
      // Workers' records reach the report after their files: an edit that reports takes one at a time.
      {"--in-place --jobs=2, left as they were", {"--in-place", "--jobs=2", "--report=/dev/full", "--rule=41 => 42", "f", "g"}, "", "",
       "rebyte: f: the report cannot be written (" + full + "); left as it was\n"
       "rebyte: --report: write error on /dev/full (" + full + ")\n", 1, {{"f", "xAy"}, {"g", "xAy"}}},
      {"-o under --expect, left as it was", {"-o", "out", "--expect=1", "--report=/dev/full", "--rule=41 => 42"}, "xAy", "",
       "rebyte: out: the report cannot be written (" + full + "); left as it was\n", 1, {{"out", "old"}}},
  });
  // clang-format on
  TempDir dir;
  const int sites = 20000;
  write_file(dir / "f", image(sites));
  const ProcessOptions failing = injecting("write:error=ENOSPC:when=2");
  const std::string lack = what_options_lack(failing);
  if (!lack.empty()) GTEST_SKIP() << lack;
  ProcessResult result =
      run_rebyte({"--overwrite", "--report=" + (dir / "r"), "--rule=41 => 42", dir / "f"}, failing);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(matches_pattern("rebyte: " + (dir / "f") + ": the report cannot be written (" + full +
                                  "); stopped before the next patch; <*> sites were patched, "
                                  "offsets 1 to <*>, each recorded in " +
                                  (dir / "r") + "\n<**>",
                              result.err))
      << result.err;
  result = run_rebyte({"--undo=" + (dir / "r"), "--overwrite", dir / "f"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir / "f"), image(sites));
}

// A write error stops the file before its next patch. Its report has no summary
// (records of its last batch went ahead of patches never made), --undo takes it
// as an interrupted run's, and the files after it are still edited.
TEST(RecordOverwrite, AWriteErrorLeavesTheReportOfAnInterruptedRun) {
  TempDir dir;
  const std::string original = image(10);
  write_file(dir / "f", original);
  write_file(dir / "g", "xAy");
  const ProcessOptions failing = injecting("pwrite64:error=EIO:when=3");
  const std::string lack = what_options_lack(failing);
  if (!lack.empty()) GTEST_SKIP() << lack;
  ProcessResult result = run_rebyte(
      {"--overwrite", "--report=" + (dir / "r"), "--rule=41 => 42", dir / "f", dir / "g"}, failing);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "rebyte: " + (dir / "f") +
                            ": write error at offset 9 (Input/output error); 2 sites were "
                            "patched, offsets 1 to 5, each recorded in " +
                            (dir / "r") + "\n");
  EXPECT_EQ(read_file(dir / "f"), image(2, 'B') + image(8));
  EXPECT_EQ(read_file(dir / "g"), "xBy");
  const std::string report = read_file(dir / "r");
  EXPECT_EQ(report.find("{\"type\":\"summary\",\"file\":\"" + (dir / "f")), std::string::npos)
      << report;
  result = run_rebyte({"-v", "--undo=" + (dir / "r"), "--overwrite", dir / "f"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "rebyte: " + (dir / "r") + " has no summary of " + (dir / "f") +
                            ": the report of an interrupted run; its sites are put back\n"
                            "rebyte: " +
                            (dir / "f") + ": 2 sites put back, 8 already back\n");
  EXPECT_EQ(read_file(dir / "f"), original);
}

// A read error midway (strace fails the second read of the file) stops the file as a
// write error does: the message says which sites the batches before it patched, the
// report has no summary, and --undo gives back the original.
TEST(RecordOverwrite, AReadErrorMidwaySaysWhatWasPatched) {
  TempDir dir;
  const int sites = 70000;  // 280,000 bytes, read 128 KiB at a time
  const std::string original = image(sites);
  write_file(dir / "f", original);
  const ProcessOptions failing{.run_under = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null",
                                             "-P", dir / "f", "-e", "trace=read", "-e",
                                             "inject=read:error=EIO:when=2"}};
  const std::string lack = what_options_lack(failing);
  if (!lack.empty()) GTEST_SKIP() << lack;
  for (const bool reporting : {false, true}) {
    SCOPED_TRACE(reporting ? "with --report" : "without --report");
    write_file(dir / "f", original);
    std::vector<std::string> run = {"--overwrite", "--rule=41 => 42", dir / "f"};
    if (reporting) run.push_back("--report=" + (dir / "r"));
    ProcessResult result = run_rebyte(run, failing);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(matches_pattern("rebyte: " + (dir / "f") +
                                    ": read error (Input/output error); <*> sites were patched, "
                                    "offsets 1 to <*>" +
                                    (reporting ? ", each recorded in " + (dir / "r") : "") + "\n",
                                result.err))
        << result.err;
    EXPECT_TRUE(read_file(dir / "f") != original);
    if (!reporting) continue;
    EXPECT_EQ(read_file(dir / "r").find("summary"), std::string::npos);
    result = run_rebyte({"--undo=" + (dir / "r"), "--overwrite", dir / "f"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(read_file(dir / "f") == original) << "not given back";
  }
}

// A run stopped while it wrote a batch of records (a full disk, a kill, a power loss)
// leaves a last record cut short, or zeros where the batch was to be: no site of that
// batch was patched. --undo passes over that end, says so, and puts back the rest.
TEST(RecordUndo, TakesAReportWhoseLastRecordIsCutShort) {
  TempDir dir;
  const int sites = 8;
  const std::string original = image(sites);
  const std::string report = patch_with_report(dir, original);
  const std::size_t fourth = report.find("\"offset\":13,");  // the record of the fourth site
  ASSERT_NE(fourth, std::string::npos) << report;
  for (const std::string& after : {std::string(), std::string(70000, '\0')}) {
    SCOPED_TRACE(after.size());
    write_file(dir / "f", image(3, 'B') + image(sites - 3));  // the first batch's three patched
    write_file(dir / "r", report.substr(0, fourth) + after);
    const ProcessResult result = run_rebyte({"--undo=" + (dir / "r"), "--overwrite", dir / "f"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "rebyte: " + (dir / "r") +
                              ":4: the last record is cut short, as an interrupted run leaves "
                              "it; passed over\nrebyte: " +
                              (dir / "r") + " has no summary of " + (dir / "f") +
                              ": the report of an interrupted run; its sites are put back\n");
    EXPECT_EQ(read_file(dir / "f"), original);
  }
  // A bad record anywhere else is no interrupted run's: nothing is undone.
  write_file(dir / "f", image(sites, 'B'));
  write_file(dir / "r", report.substr(0, fourth) + "\n" + report.substr(fourth));
  const ProcessResult result = run_rebyte({"--undo=" + (dir / "r"), "--overwrite", dir / "f"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(
      matches_pattern("rebyte: " + (dir / "r") + ":4: not a record of --report: <*>\n", result.err))
      << result.err;
  EXPECT_EQ(read_file(dir / "f"), image(sites, 'B'));
}

// For real: the report on a small file system fills it in the middle of the second
// batch of records, whose last is cut short. The sites of the first batch are patched,
// and --undo of that report gives back the original.
TEST(RecordOverwrite, AReportOnAFullDeviceCanBeUndone) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir dir;
  const std::string mount_point = dir / "small";
  mkdir(mount_point.c_str(), 0700);
  if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1536k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount_point};
  const int sites = 20000;  // about 2.5 MiB of records
  const std::string original = image(sites);
  write_file(dir / "f", original);
  const std::string report = mount_point + "/r";
  ProcessResult result =
      run_rebyte({"--overwrite", "--report=" + report, "--rule=41 => 42", dir / "f"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(matches_pattern("rebyte: " + (dir / "f") +
                                  ": the report cannot be written (No space left on device); "
                                  "stopped before the next patch; <*> sites were patched, "
                                  "offsets 1 to <*>, each recorded in " +
                                  report + "\n<**>",
                              result.err))
      << result.err;
  EXPECT_TRUE(read_file(dir / "f") != original);
  result = run_rebyte({"--undo=" + report, "--overwrite", dir / "f"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(read_file(dir / "f") == original) << "not given back";
}

// A close of the new content that fails once it is renamed over the file (counted in
// a traced run as strace counts the closes it injects into): the run fails saying the
// file was replaced, and the summary says changed.
TEST(RecordInPlace, ACloseThatFailsAfterTheRenameIsRecordedAsTheChangeItIs) {
  TempDir dir;
  const std::vector<std::string> run = {"--in-place", "--report=" + (dir / "r"), "--rule=41 => 42",
                                        dir / "f"};
  const ProcessOptions traced{.run_under = {"/usr/bin/strace", "-qq", "-o", dir / "trace", "-e",
                                            "trace=openat,close,rename"}};
  const std::string lack = what_options_lack(traced);
  if (!lack.empty()) GTEST_SKIP() << lack;
  write_file(dir / "f", "xAy");
  ASSERT_EQ(run_rebyte(run, traced).status, 0);
  // The new content's descriptor: the file made beside f, named or not.
  std::string new_content;
  int closes = 0;
  bool renamed = false;
  std::istringstream trace(read_file(dir / "trace"));
  for (std::string line; std::getline(trace, line);) {
    if (line.rfind("openat(", 0) == 0 && new_content.empty() &&
        (line.find("O_TMPFILE") != std::string::npos || line.find("/.f.") != std::string::npos)) {
      new_content = "close(" + line.substr(line.rfind("= ") + 2) + ")";
    }
    if (line.rfind("rename(", 0) == 0) renamed = true;
    if (line.rfind("close(", 0) != 0) continue;
    ++closes;
    if (renamed && line.rfind(new_content, 0) == 0) break;
  }
  ASSERT_TRUE(renamed && !new_content.empty()) << read_file(dir / "trace");
  write_file(dir / "f", "xAy");
  const ProcessResult result =
      run_rebyte(run, injecting("close:error=EIO:when=" + std::to_string(closes)));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "rebyte: " + (dir / "f") +
                            ": replaced, but closing the new content failed: Input/output "
                            "error\n");
  EXPECT_EQ(read_file(dir / "f"), "xBy");
  EXPECT_TRUE(
      matches_pattern("{\"type\":\"match\",<*>}\n{\"type\":\"summary\",<*>,\"changed\":true}\n",
                      read_file(dir / "r")))
      << read_file(dir / "r");
}

// Under an expectation the file is read twice, counting and then writing. Changed
// between the two (another process, at the first read of the writing read), the
// writing read patches nothing the count did not select, and says so.
TEST(RecordOverwrite, AFileChangedBetweenTheCountAndTheWritingIsNotPatched) {
  std::string original(8 << 20, 'x');
  for (std::size_t at = 0; at < original.size(); at += 1 << 16) original[at] = 'A';
  const std::size_t spare = (6 << 20) + 5;
  original[spare] = '@';  // becomes "A", one more match
  const auto changing = [](const std::string& change) {
    return ProcessOptions{.environment_additions = changing_file("f", change, "1@2")};
  };
  std::string grown = original;
  grown[spare] = 'A';
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"rewrite:" + std::to_string(spare), grown, "changed while being read"},
      {"truncate:" + std::to_string(7 << 20), original.substr(0, 7 << 20),
       "changed size while being read"}};
  for (const auto& [change, after, said] : cases) {
    SCOPED_TRACE(change);
    TempDir dir;
    write_file(dir / "f", original);
    ProcessOptions options = changing(change);
    options.working_directory = dir.path();
    const ProcessResult result =
        run_rebyte({"--overwrite", "--expect=128", "--report=r", "--rule=41 => 42", "f"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "rebyte: f: " + said + "; nothing was patched\n");
    EXPECT_EQ(read_file(dir / "f"), after);
    EXPECT_EQ(match_records(read_file(dir / "r")), 0);
  }
}

// Past 65536 selections the counting read's are kept in a scratch file in $TMPDIR,
// which the run leaves nothing of; a TMPDIR where none can be made stops it unpatched.
TEST(RecordOverwrite, ManySelectionsUnderAnExpectationAreComparedFromAScratchFile) {
  TempDir dir;
  const int sites = 70000;
  write_file(dir / "f", image(sites));
  mkdir((dir / "tmp").c_str(), 0700);
  const std::vector<std::string> run = {"--overwrite", "--expect=" + std::to_string(sites),
                                        "--rule=41 => 42", dir / "f"};
  ProcessResult result = run_rebyte(run, {.environment_additions = {"TMPDIR=" + (dir / "tmp")}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir / "f"), image(sites, 'B'));
  EXPECT_EQ(std::system(("rmdir " + (dir / "tmp")).c_str()), 0) << "something left in TMPDIR";

  write_file(dir / "f", image(sites));
  result = run_rebyte(run, {.environment_additions = {"TMPDIR=" + (dir / "none")}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "rebyte: " + (dir / "f") +
                            ": cannot keep the first read's matches: No such file or directory\n");
  EXPECT_EQ(read_file(dir / "f"), image(sites));
}

}  // namespace
