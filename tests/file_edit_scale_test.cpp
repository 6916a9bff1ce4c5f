// --overwrite on a sparse file past 4 GiB: exactly the matched bytes change, at their
// full offsets, and the holes stay holes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "process_runner.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

using Pieces = std::vector<std::pair<std::int64_t, std::string>>;    // offset, bytes
using Extents = std::vector<std::pair<std::int64_t, std::int64_t>>;  // data from, to

// Where the file has data blocks, as the file system reports them.
Extents data_extents(int fd, std::int64_t size) {
  Extents extents;
  for (off_t at = 0; at < size;) {
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    const off_t hole = lseek(fd, data, SEEK_HOLE);
    extents.emplace_back(data, hole);
    at = hole;
  }
  return extents;
}

// The bytes [from, to) of a file that is zero except for the pieces.
std::string expected_bytes(const Pieces& pieces, std::int64_t from, std::int64_t to) {
  std::string bytes(static_cast<std::size_t>(to - from), '\0');
  for (const auto& [offset, piece] : pieces) {
    for (std::size_t k = 0; k < piece.size(); ++k) {
      const std::int64_t at = offset + static_cast<std::int64_t>(k);
      if (at >= from && at < to) bytes[static_cast<std::size_t>(at - from)] = piece[k];
    }
  }
  return bytes;
}

std::string read_range(int fd, std::int64_t from, std::int64_t to) {
  std::string bytes(static_cast<std::size_t>(to - from), '\0');
  EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), from), static_cast<ssize_t>(bytes.size()));
  return bytes;
}

TEST(FileEditScaleTest, OverwritePastFourGiBChangesOnlyTheMatchedBytesAndKeepsTheHoles) {
  char pattern[] = "/tmp/rebyte-edit-scale-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const std::string file = (dir / "disk.img").string();
  const std::int64_t size = 5 * kGiB + 4321;
  const std::string match = "\xde\xad\xbe\xef", patched = "\xde\xad\xf0\x0d";
  // clang-format off
  const Pieces before = {
    {0,                   match + "ab"},
    {4 * kGiB - 2,        match},                        // across 2^32
    {4 * kGiB + 1000007,  "\xde\xad\xbe\xee" + match},   // a near miss, then a match
    {size - 4,            match},                        // the last four bytes
  };
  const Pieces after = {
    {0,                   patched + "ab"},
    {4 * kGiB - 2,        patched},
    {4 * kGiB + 1000007,  "\xde\xad\xbe\xee" + patched},
    {size - 4,            patched},
  };
  // clang-format on
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  for (const auto& [offset, bytes] : before) {
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  }
  ASSERT_EQ(fsync(fd), 0);
  struct stat status_before {};
  fstat(fd, &status_before);
  const Extents extents_before = data_extents(fd, size);
  ASSERT_LT(status_before.st_blocks * 512, 64 << 20) << "the file system keeps no holes";

  ProcessOptions options;
  options.timeout_seconds = 900;
  const ProcessResult result = run_rebyte(
      {"-v", "--expect=4", "--overwrite", "-s", "deadbeef", "-r", "deadf00d", file}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("match: 0x100000001: "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("disk.img: 4 matches\n"), std::string::npos) << result.err;

  struct stat status_after {};
  fstat(fd, &status_after);
  EXPECT_EQ(status_after.st_ino, status_before.st_ino);
  EXPECT_EQ(status_after.st_size, size);
  EXPECT_EQ(status_after.st_blocks, status_before.st_blocks);
  EXPECT_EQ(data_extents(fd, size), extents_before);
  // Outside the data extents the file is holes, so these are all its bytes.
  for (const auto& [from, to] : extents_before) {
    EXPECT_EQ(read_range(fd, from, to), expected_bytes(after, from, to)) << "at " << from;
  }

  // Nothing left to patch: the modification time stays.
  const ProcessResult again =
      run_rebyte({"--overwrite", "-s", "deadbeef", "-r", "deadf00d", file}, options);
  EXPECT_EQ(again.status, 1) << again.err;
  EXPECT_EQ(again.err, "");
  struct stat status_again {};
  fstat(fd, &status_again);
  EXPECT_EQ(status_again.st_mtim.tv_sec, status_after.st_mtim.tv_sec);
  EXPECT_EQ(status_again.st_mtim.tv_nsec, status_after.st_mtim.tv_nsec);
  EXPECT_EQ(status_again.st_blocks, status_before.st_blocks);
  close(fd);
  fs::remove_all(dir);
}

}  // namespace

namespace {

// --in-place of a 5 GiB file that is all holes but for four pieces: its holes are
// stepped over, not read (the run says so under REBYTE_TRACE), and the new file has
// them as holes, with exactly the matched bytes changed at their full offsets; --count
// and --list over it find what is there. Memory stays flat. Before the holes were
// stepped over each of these runs read 5 GiB of zeros, and --in-place wrote them.
TEST(FileEditScaleTest, InPlaceOfASparseFiveGiBFileStepsOverItsHolesAndKeepsThem) {
  char pattern[] = "/tmp/rebyte-holes-scale-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const std::string file = (dir / "disk.img").string();
  const std::int64_t size = 5 * kGiB + 4321;
  const std::string match = "\xde\xad\xbe\xef", patched = "\xca\xfe";
  // clang-format off
  const Pieces before = {
    {0,                   match + "ab"},
    {4 * kGiB - 2,        match},                        // across 2^32
    {4 * kGiB + 1000007,  "\xde\xad\xbe\xee" + match},   // a near miss, then a match
    {size - 4,            match},                        // the last four bytes
  };
  // clang-format on
  {
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    for (const auto& [offset, bytes] : before) {
      ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    }
    ASSERT_EQ(fsync(fd), 0);
    struct stat status {};
    fstat(fd, &status);
    close(fd);
    ASSERT_LT(status.st_blocks * 512, 64 << 20) << "the file system keeps no holes";
  }
  // Flat memory at 5 GiB, under the documented 16 MiB: a run measures 6 to 8.5 MiB, the
  // mapped window's pages counted as they stay in the page cache, more when others read.
  constexpr long kMemoryLimitKib = 12 * 1024;
  ProcessOptions options;
  options.timeout_seconds = 900;
  options.environment_additions = {"REBYTE_TRACE=1"};

  const ProcessResult listed = run_rebyte({"--list", "--rule=de ad be ef", "-i", file}, options);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "0x00000000: de ad be ef\n0xfffffffe: de ad be ef\n"
            "0x1000f424b: de ad be ef\n0x1400010dd: de ad be ef\n");
  EXPECT_NE(listed.err.find("holes stepped over"), std::string::npos) << listed.err;
  EXPECT_LT(listed.peak_rss_kib, kMemoryLimitKib);

  const ProcessResult edited =
      run_rebyte({"-v", "--in-place", "-s", "deadbeef", "-r", "cafe", file}, options);
  EXPECT_EQ(edited.status, 0) << edited.err;
  EXPECT_NE(edited.err.find("holes stepped over"), std::string::npos) << edited.err;
  EXPECT_NE(edited.err.find("disk.img: 4 matches\n"), std::string::npos) << edited.err;
  EXPECT_LT(edited.peak_rss_kib, kMemoryLimitKib);
  const std::int64_t new_size = size - 4 * 2;
  const Pieces after = {
      {0, patched + "ab"},
      {4 * kGiB - 4, patched},  // each match 2 bytes shorter
      {4 * kGiB + 1000007 - 4, "\xde\xad\xbe\xee" + patched},
      {new_size - 2, patched},
  };
  const ProcessResult counted = run_rebyte({"--count", "--rule=ca fe", "-i", file}, options);
  EXPECT_EQ(counted.out, "4\n") << counted.err;
  EXPECT_LT(counted.peak_rss_kib, kMemoryLimitKib);

  const int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat status {};
  fstat(fd, &status);
  EXPECT_EQ(status.st_size, new_size);
  EXPECT_LT(status.st_blocks * 512, 64 << 20) << "the holes were written as zeros";
  // Outside its data extents the new file is holes: these are all its bytes.
  const Extents extents = data_extents(fd, new_size);
  EXPECT_FALSE(extents.empty());
  for (const auto& [from, to] : extents) {
    EXPECT_EQ(read_range(fd, from, to), expected_bytes(after, from, to)) << "at " << from;
  }
  close(fd);
  std::cout << "5 GiB sparse file: peak RSS of --list " << listed.peak_rss_kib
            << " KiB, --in-place " << edited.peak_rss_kib << " KiB, --count "
            << counted.peak_rss_kib << " KiB\n";
  fs::remove_all(dir);
}

}  // namespace
