// --diff of a sparse 5 GiB pair with changes around 2^32: offsets in full, a
// region straddling 2^32, memory that stays small, and rules that --overwrite
// applies to a copy of OLD to give NEW.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "process_runner.h"
#include "test_support.h"

namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// Flat memory at 5 GiB, under the documented 16 MiB: a run measures 6 to 8.5 MiB, the
// mapped window's pages counted as they stay in the page cache, more when others read.
constexpr long kMemoryLimitKib = 12 * 1024;

// Whether the two files hold the same bytes, read a MiB at a time.
bool same_bytes(const std::string& a, const std::string& b) {
  const int fd_a = open(a.c_str(), O_RDONLY);
  const int fd_b = open(b.c_str(), O_RDONLY);
  std::vector<char> block_a(1 << 20), block_b(1 << 20);
  bool same = fd_a >= 0 && fd_b >= 0;
  while (same) {
    const ssize_t n = read(fd_a, block_a.data(), block_a.size());
    const ssize_t m = n > 0 ? read(fd_b, block_b.data(), static_cast<std::size_t>(n))
                            : read(fd_b, block_b.data(), 1);
    same = n == m && n >= 0 &&
           std::equal(block_a.begin(), block_a.begin() + (n > 0 ? n : 0), block_b.begin());
    if (n <= 0) break;
  }
  if (fd_a >= 0) close(fd_a);
  if (fd_b >= 0) close(fd_b);
  return same;
}

TEST(DiffScale, FiveGiBPairWithChangesAroundTwoToThe32) {
  TempDir dir;
  const std::uint64_t size = 5 * kGiB;
  const std::uint64_t two_32 = std::uint64_t{1} << 32;
  // Islands of random bytes in the zeros, so that the changes have context to be found by.
  std::mt19937 random(32);
  const auto island = [&random] {
    std::string bytes(4096, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
  };
  const Pieces old_pieces = {
      {two_32 - 2048, island()}, {two_32 + 100000, island()}, {size - 4096, island()}};
  Pieces new_pieces = old_pieces;
  new_pieces[0].second[2047] ^= 1;  // at 2^32 - 1
  new_pieces[0].second[2048] ^= 1;  // at 2^32: one region with the byte before
  new_pieces[1].second[10] ^= 0x80;
  new_pieces[2].second[4095] ^= 0xFF;  // the last byte
  write_sparse_file(dir / "old", size, old_pieces);
  write_sparse_file(dir / "new", size, new_pieces);
  write_sparse_file(dir / "copy", size, old_pieces);

  ProcessOptions options;
  options.timeout_seconds = 900;
  const ProcessResult diff =
      run_rebyte({"--diff", dir / "old", dir / "new", "-o", dir / "rules"}, options);
  ASSERT_EQ(diff.status, 0) << diff.err;
  EXPECT_EQ(diff.err, "");
  const std::string rules = read_file(dir / "rules");
  for (const char* comment :
       {"\n# 0xffffffff: 2 bytes changed\n", "\n# 0x1000186aa: 1 byte changed\n",
        "\n# 0x13fffffff: 1 byte changed\n"}) {
    EXPECT_NE(rules.find(comment), std::string::npos) << comment << " in\n" << rules;
  }
  EXPECT_NE(rules.find(", 5368709120 bytes, sha256 "), std::string::npos);
  EXPECT_NE(rules.find(" name=site-3\n"), std::string::npos);
  EXPECT_EQ(rules.find("site-4"), std::string::npos);
  EXPECT_LT(diff.peak_rss_kib, kMemoryLimitKib);
  std::cout << "5 GiB --diff: peak RSS " << diff.peak_rss_kib << " KiB\n";

  const ProcessResult applied =
      run_rebyte({"--rules=" + dir / "rules", "--overwrite", dir / "copy"}, options);
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_TRUE(same_bytes(dir / "copy", dir / "new"));
}

}  // namespace
