// The record of an --overwrite run and --undo under faults: a run killed or
// interrupted at any point leaves a report naming every site it patched, and
// --undo, itself killed at any point and run again, gives back the original bytes.
#include <gtest/gtest.h>

#include <string>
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

}  // namespace
