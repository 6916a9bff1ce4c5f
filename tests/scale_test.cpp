// Inputs of several GiB: offsets past 4 GiB, match counts past 2^31, and memory that
// stays small whatever the input size. Inputs are sparse files; outputs are streamed
// into a checksum and never stored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "engine/pass.h"
#include "process_runner.h"
#include "test_support.h"

namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// Flat memory at 5 GiB, under the documented 16 MiB: a run measures 6 to 8.5 MiB, the
// mapped window's pages counted as they stay in the page cache, more when others read.
constexpr long kMemoryLimitKib = 12 * 1024;

// FNV-1a over a byte stream. A zero byte multiplies the state by the prime, so a run of
// n zeros multiplies it by prime^n: expected checksums of mostly-zero outputs are computed
// without producing the bytes, and runs of zeros in the actual output are hashed quickly.
class Checksum {
 public:
  static constexpr std::uint64_t kPrime = 0x100000001b3ULL;

  void add(const unsigned char* data, std::size_t n) {
    static const unsigned char zeros[65536] = {};
    while (n > 0) {
      const std::size_t chunk = n < sizeof zeros ? n : sizeof zeros;
      if (std::memcmp(data, zeros, chunk) == 0) {
        add_zeros(chunk);
      } else {
        for (std::size_t k = 0; k < chunk; ++k) state_ = (state_ ^ data[k]) * kPrime;
        size_ += chunk;
      }
      data += chunk;
      n -= chunk;
    }
  }
  void add(const std::string& bytes) {
    add(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  void add_zeros(std::uint64_t n) {
    std::uint64_t factor = 1, base = kPrime;
    for (std::uint64_t e = n; e > 0; e >>= 1, base *= base) {
      if (e & 1) factor *= base;
    }
    state_ *= factor;
    size_ += n;
  }
  std::uint64_t value() const { return state_; }
  std::uint64_t size() const { return size_; }

 private:
  std::uint64_t state_ = 0xcbf29ce484222325ULL;
  std::uint64_t size_ = 0;
};

class ScaleTest : public ::testing::Test {
 protected:
  // A sparse file of the given size, zero except for the pieces written at their offsets.
  std::string sparse_file(std::uint64_t size, const Pieces& pieces) {
    const std::string file = dir_ / "input";
    write_sparse_file(file, size, pieces);
    return file;
  }

  static ProcessOptions checksummed(Checksum& sum) {
    ProcessOptions options;
    options.on_standard_output = [&sum](const char* data, std::size_t n) {
      sum.add(reinterpret_cast<const unsigned char*>(data), n);
    };
    options.timeout_seconds = 900;
    return options;
  }

  TempDir dir_;
};

std::string hex_offset(std::uint64_t offset) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(offset));
  return text;
}

TEST_F(ScaleTest, MatchPastFourGiBIsReplacedAndReportedAtItsFullOffset) {
  const std::uint64_t size = 5 * kGiB + 12345;
  const std::uint64_t at = 4 * kGiB + 1000003;  // first byte of the match
  const std::string search_bytes = "\xde\xad\xbe\xef\x01";
  const std::string file = sparse_file(size, {{at, search_bytes}});

  Checksum actual;
  const ProcessResult result =
      run_rebyte({"-v", "-i", file, "-s", "DEADBEEF01", "-r", "CAFE"}, checksummed(actual));

  Checksum expected;
  expected.add_zeros(at);
  expected.add("\xca\xfe");
  expected.add_zeros(size - at - search_bytes.size());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "Reading from  " + file + "...\nmatch: " + hex_offset(at + 4) +
                            ": de ad be ef 01 \n Done: 1 matches.\n");
  EXPECT_EQ(hex_offset(at + 4), "0x1000f4247");
  EXPECT_EQ(actual.size(), expected.size());
  EXPECT_EQ(actual.value(), expected.value());
  EXPECT_LT(result.peak_rss_kib, kMemoryLimitKib);
  std::cout << "5 GiB run: " << size << " input bytes, peak RSS " << result.peak_rss_kib
            << " KiB\n";
}

// Listing and ranges past 4 GiB: offsets of first bytes in full, a range that
// begins past 2^32, and a match straddling 2^32 found by a rule.
TEST_F(ScaleTest, ListingAndRangesPastFourGiBUseFullOffsets) {
  const std::uint64_t size = 4 * kGiB + 3 * 1024 * 1024;
  const std::string file = sparse_file(size, {{4 * kGiB - 2, "\xde\xad\xbe\xef"},
                                              {4 * kGiB + 65537, "\xde\xad\xbe\xef"},
                                              {4 * kGiB + 2 * 1024 * 1024, "\xde\xad\xbe\xef"}});
  // clang-format off
  const struct { std::vector<std::string> arguments; std::string out; } cases[] = {
    {{"--list", "--rule=de ad be ef"},
     "0xfffffffe: de ad be ef\n0x100010001: de ad be ef\n0x100200000: de ad be ef\n"},
    {{"--list", "-s", "deadbeef", "--range=0x100000000:", "--skip=1"}, "0x100200000: de ad be ef\n"},
    {{"--count", "--rule=de ad be ef", "--range=:0x100010005"}, "2\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("-i");
    arguments.push_back(file);
    ProcessOptions options;
    options.timeout_seconds = 900;
    const ProcessResult result = run_rebyte(arguments, options);
    EXPECT_EQ(result.status, 0) << arguments[0];
    EXPECT_EQ(result.out, c.out) << arguments[0];
  }
}

TEST_F(ScaleTest, MoreThanTwoToThe31MatchesStillEndWithStatusZero) {
  const std::uint64_t size = 2 * kGiB + 200 * (1 << 20);  // about 2.2 GiB, all zero
  const std::string file = sparse_file(size, {});
  Checksum actual;
  const ProcessResult result = run_rebyte({"-i", file, "-s", "00"}, checksummed(actual));
  EXPECT_EQ(result.status, 0) << "a 32-bit match count would have wrapped negative";
  EXPECT_EQ(result.err, "Reading from  " + file + "...\n");
  EXPECT_EQ(actual.size(), 0u) << "every byte matched and was deleted";
}

TEST_F(ScaleTest, MemoryStaysSmallOverOneGiB) {
  const std::uint64_t size = kGiB;
  std::vector<std::pair<std::uint64_t, std::string>> pieces;
  for (std::uint64_t k = 1; k <= 16; ++k) pieces.push_back({k * (size / 17), "\x12\x34"});
  const std::string file = sparse_file(size, pieces);
  Checksum actual;
  const ProcessResult result =
      run_rebyte({"-i", file, "-s", "1234", "-r", "ABCDEF", "-R", "F00F"}, checksummed(actual));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(actual.size(), size + 16);
  EXPECT_GT(result.peak_rss_kib, 0);
  EXPECT_LT(result.peak_rss_kib, kMemoryLimitKib);
  std::cout << "1 GiB run: peak RSS " << result.peak_rss_kib << " KiB\n";
}

// The exact count past 2^31, read from the pass itself over a sparse file of zeros.
TEST(ScalePass, CountsEveryMatchPastTwoToThe31) {
  const std::uint64_t n = (std::uint64_t{1} << 31) + 7;
  const int zeros = memfd_create("zeros", 0);
  ASSERT_GE(zeros, 0);
  ASSERT_EQ(ftruncate(zeros, static_cast<off_t>(n)), 0);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::uint64_t bytes = 0;
  std::uint64_t wrong = 0;  // bytes other than the replacement byte
  std::thread reader([&] {
    static char chunk[1 << 16];
    for (ssize_t got; (got = read(ends[0], chunk, sizeof chunk)) > 0;) {
      for (ssize_t k = 0; k < got; ++k) wrong += chunk[k] != '\x07';
      bytes += static_cast<std::uint64_t>(got);
    }
  });
  static RuleTable table;
  static Pattern rule;
  rule.length = 1;
  rule.value[0] = 0x00;
  rule.mask[0] = 0xFF;
  rule.has_replacement = true;
  rule.replacement_length = 1;
  rule.replacement[0] = 0x07;
  add_pattern(table, rule);
  PassSettings settings;
  settings.rules = &table;
  settings.input_fd = zeros;
  settings.output_fd = ends[1];
  PassResult result;
  run_pass(settings, result);
  close(ends[1]);
  reader.join();
  close(ends[0]);
  close(zeros);
  EXPECT_EQ(result.total_selected, static_cast<std::int64_t>(n));
  EXPECT_EQ(result.bytes_read, static_cast<std::int64_t>(n));
  EXPECT_EQ(bytes, n);
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
