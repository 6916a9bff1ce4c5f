// The streaming pass over in-memory streams: what it writes, how many matches
// it counts, the blocks it reads and writes, and how it fails.
#include "search_pass.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reference_pass.h"
#include "run_state.h"

// The pass reads with fread; these wrappers see every call it makes on the
// stream under watch, and can cut a call short to deliver a genuine short read.
namespace read_watch {
std::FILE* stream = nullptr;
std::size_t most_per_call = 0;                           // 0: do not cut reads short
std::vector<std::pair<std::size_t, std::size_t>> calls;  // (item size, item count) asked for
}  // namespace read_watch

namespace {

std::size_t watch_read(std::size_t size, std::size_t count, std::FILE* stream) {
  if (stream == nullptr || stream != read_watch::stream) return count;
  read_watch::calls.emplace_back(size, count);
  if (read_watch::most_per_call != 0) count = std::min(count, read_watch::most_per_call);
  return count;
}

}  // namespace

extern "C" std::size_t fread(void* __restrict buffer, std::size_t size, std::size_t count,
                             std::FILE* __restrict stream) {
  using Real = std::size_t (*)(void*, std::size_t, std::size_t, std::FILE*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fread"));
  return real(buffer, size, watch_read(size, count, stream), stream);
}

// The checked variant a fortified build calls instead.
extern "C" std::size_t __fread_chk(void* __restrict buffer, std::size_t buffer_size,
                                   std::size_t size, std::size_t count,
                                   std::FILE* __restrict stream) {
  using Real = std::size_t (*)(void*, std::size_t, std::size_t, std::size_t, std::FILE*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__fread_chk"));
  return real(buffer, buffer_size, size, watch_read(size, count, stream), stream);
}

namespace {

Bytes hex(const std::string& text) {
  Bytes bytes;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  for (std::size_t k = 0; k + 1 < digits.size(); k += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(digits.substr(k, 2), nullptr, 16)));
  }
  return bytes;
}

Bytes filled(std::size_t n, unsigned char value) {
  return Bytes(n, value);
}

// The bytes 1, 2, ..., n.
Bytes counting(int n) {
  Bytes bytes;
  for (int k = 1; k <= n; ++k) bytes.push_back(static_cast<unsigned char>(k));
  return bytes;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes bytes;
  for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

// Input: delivers its bytes, at most `chunk` per call; can fail after `fail_after` bytes.
struct Source {
  explicit Source(Bytes bytes = {}, std::size_t chunk_size = 0,
                  std::optional<std::size_t> fail_after_bytes = std::nullopt)
      : data(std::move(bytes)), chunk(chunk_size), fail_after(fail_after_bytes) {}
  Bytes data;
  std::size_t chunk;  // 0: as much as asked
  std::optional<std::size_t> fail_after;
  std::size_t pos = 0;
  bool closed = false;
};

ssize_t source_read(void* cookie, char* buffer, std::size_t size) {
  auto& source = *static_cast<Source*>(cookie);
  if (source.fail_after && source.pos >= *source.fail_after) {
    errno = EIO;
    return -1;
  }
  std::size_t n = std::min(size, source.data.size() - source.pos);
  if (source.chunk != 0) n = std::min(n, source.chunk);
  if (source.fail_after) n = std::min(n, *source.fail_after - source.pos);
  if (n > 0) std::memcpy(buffer, source.data.data() + source.pos, n);
  source.pos += n;
  return static_cast<ssize_t>(n);
}

int source_close(void* cookie) {
  static_cast<Source*>(cookie)->closed = true;
  return 0;
}

// Output: keeps what is written and the size of every write reaching it.
struct Sink {
  explicit Sink(bool writes_fail = false, bool close_fails = false)
      : fail_writes(writes_fail), fail_close(close_fails) {}
  bool fail_writes;
  bool fail_close;
  Bytes data;
  std::vector<std::size_t> writes;
  bool closed = false;
};

ssize_t sink_write(void* cookie, const char* buffer, std::size_t size) {
  auto& sink = *static_cast<Sink*>(cookie);
  if (sink.fail_writes) {
    errno = ENOSPC;
    return 0;  // stdio reports an item written when a cookie returns -1 here
  }
  sink.writes.push_back(size);
  sink.data.insert(sink.data.end(), buffer, buffer + size);
  return static_cast<ssize_t>(size);
}

int sink_close(void* cookie) {
  auto& sink = *static_cast<Sink*>(cookie);
  sink.closed = true;
  if (sink.fail_close) {
    errno = ENOSPC;
    return -1;
  }
  return 0;
}

std::FILE* open_source(Source& source) {
  return fopencookie(&source, "rb", {source_read, nullptr, nullptr, source_close});
}

// Unbuffered, so that every fwrite of the pass reaches the sink as one write.
std::FILE* open_sink(Sink& sink) {
  std::FILE* stream = fopencookie(&sink, "wb", {nullptr, sink_write, nullptr, sink_close});
  if (stream != nullptr) std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

struct Pattern {
  Bytes search;
  Bytes mask;  // empty: all FF, as when no -S is given
  std::optional<Bytes> replacement;
  Bytes replace_mask;
};

void put(ByteString& target, const Bytes& bytes) {
  std::copy(bytes.begin(), bytes.end(), target.bytes.begin());
  target.length = static_cast<int>(bytes.size());
}

Bytes mask_of(const Pattern& pattern) {
  return pattern.mask.empty() ? Bytes(pattern.search.size(), 0xFF) : pattern.mask;
}

void set_pattern(const Pattern& pattern) {
  reset_run_state();
  put(search, pattern.search);
  put(search_mask, mask_of(pattern));
  if (pattern.replacement) put(replacement, *pattern.replacement);
  put(replace_mask, pattern.replace_mask);
}

ReferenceResult expected_by_reference(const Pattern& pattern, const Bytes& input) {
  return reference_pass(input, pattern.search, mask_of(pattern),
                        pattern.replacement ? &*pattern.replacement : nullptr,
                        pattern.replace_mask);
}

struct PassResult {
  Bytes output;
  std::vector<std::size_t> writes;
  std::int64_t matches = 0;
  bool input_closed = false;
  bool output_closed = false;
};

PassResult run_pass(const Pattern& pattern, const Bytes& input, std::size_t chunk = 0) {
  set_pattern(pattern);
  Source source(input, chunk);
  Sink sink;
  ::input = open_source(source);
  ::output = open_sink(sink);
  EXPECT_NE(::input, nullptr);
  EXPECT_NE(::output, nullptr);
  run_search();
  return {sink.data, sink.writes, match_count, source.closed, sink.closed};
}

class SearchPassTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_run_state(); }
  void TearDown() override {
    reset_run_state();
    read_watch::stream = nullptr;
    read_watch::most_per_call = 0;
    read_watch::calls.clear();
  }
};

struct MatchRow {
  const char* name;
  Pattern pattern;
  Bytes input;
  Bytes expected;
  std::int64_t matches;
};

TEST_F(SearchPassTest, ReplacesMatchesInOnePassThatNeverGoesBack) {
  const std::vector<MatchRow> rows = {
      {"empty input", {hex("41"), {}, hex("42"), {}}, {}, {}, 0},
      {"no match copies the input",
       {hex("41"), {}, hex("42"), {}},
       hex("00 61 ff"),
       hex("00 61 ff"),
       0},
      {"every match replaced",
       {hex("de ad"), {}, hex("be ef"), {}},
       hex("de ad 00 de ad de ad 01"),
       hex("be ef 00 be ef be ef 01"),
       3},
      {"the byte that fails an attempt is not retried",
       {hex("41 41 42"), {}, hex("58"), {}},
       hex("41 41 41 42"),
       hex("41 41 41 42"),
       0},
      {"no retry inside a longer attempt",
       {hex("41 42 41 43"), {}, hex("58"), {}},
       hex("41 42 41 42 41 43"),
       hex("41 42 41 42 41 43"),
       0},
      {"no retry of a failed byte that would start a match",
       {hex("41 42"), {}, hex("58"), {}},
       hex("41 41 42 41 42"),
       hex("41 41 42 58"),
       1},
      {"matching restarts after a match",
       {hex("41 41"), {}, hex("42"), {}},
       hex("41 41 41"),
       hex("42 41"),
       1},
      {"adjacent matches", {hex("41"), {}, hex("42"), {}}, hex("41 41 41"), hex("42 42 42"), 3},
      {"zero bytes are ordinary bytes",
       {hex("00 ff"), {}, hex("ff 00"), {}},
       hex("00 ff 00 00 ff"),
       hex("ff 00 00 00 ff"),
       1},
      {"search mask 00 matches any byte",
       {hex("41 00 43"), hex("ff 00 ff"), hex("58 59 5a"), {}},
       hex("41 7a 43 41 00 43 41 7a 44"),
       hex("58 59 5a 58 59 5a 41 7a 44"),
       2},
      {"search mask on some bits",
       {hex("40"), hex("f0"), hex("2a"), {}},
       hex("40 4f 50 3f"),
       hex("2a 2a 50 3f"),
       2},
      {"search string bits outside the mask do not count",
       {hex("ff"), hex("0f"), hex("00"), {}},
       hex("0f 1f f0"),
       hex("00 00 f0"),
       2},
      {"replace mask takes only its bits from the replacement",
       {hex("41"), {}, hex("20"), hex("20")},
       hex("41 42 41"),
       hex("61 42 61"),
       2},
      {"replace mask covers the first bytes, the rest is written as given",
       {hex("12 34"), {}, hex("ab cd ef"), hex("f0 0f")},
       hex("12 34 12 34"),
       hex("a2 3d ef a2 3d ef"),
       2},
      {"replace mask keeps the bits of the matched input",
       {hex("40 41"), hex("f0 ff"), hex("00 00"), hex("f0 00")},
       hex("4c 41"),
       hex("0c 41"),
       1},
      {"no replacement deletes the matches",
       {hex("41 42"), {}, std::nullopt, {}},
       hex("41 42 00 41 42 41"),
       hex("00 41"),
       2},
      {"no replacement ignores the replace mask",
       {hex("41"), {}, std::nullopt, hex("ff")},
       hex("41 00"),
       hex("00"),
       1},
      {"empty replacement deletes the matches",
       {hex("41"), {}, Bytes{}, {}},
       hex("41 00 41"),
       hex("00"),
       2},
      {"longer replacement grows the output",
       {hex("41"), {}, hex("01 02 03"), {}},
       hex("41 41"),
       hex("01 02 03 01 02 03"),
       2},
      {"search string longer than 16 bytes, near misses on its 17th and 20th bytes",
       {counting(20), {}, hex("2a"), {}},
       joined({counting(19), hex("00"), counting(16), hex("ff"), counting(20), counting(17)}),
       joined({counting(19), hex("00"), counting(16), hex("ff"), hex("2a"), counting(17)}),
       1},
      {"first search byte a wildcard",
       {hex("00 41"), hex("00 ff"), hex("2a"), {}},
       hex("41 41 42 41 00 00"),
       hex("2a 2a 00 00"),
       2},
      {"input ending inside an attempt is written unchanged",
       {hex("41 42 43"), {}, hex("58"), {}},
       hex("00 41 42"),
       hex("00 41 42"),
       0},
      {"one-byte input ending inside an attempt",
       {hex("41 42"), {}, std::nullopt, {}},
       hex("41"),
       hex("41"),
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const PassResult result = run_pass(row.pattern, row.input);
    EXPECT_EQ(result.output, row.expected);
    EXPECT_EQ(result.matches, row.matches);
  }
}

TEST_F(SearchPassTest, ClosesBothStreams) {
  const PassResult result = run_pass({hex("41"), {}, std::nullopt, {}}, hex("41 42"));
  EXPECT_TRUE(result.input_closed);
  EXPECT_TRUE(result.output_closed);
}

// Nothing of one pass (a pending attempt, queued output, unread input) leaks into the next.
TEST_F(SearchPassTest, ASecondPassStartsAfresh) {
  const PassResult first = run_pass({hex("41 42 43"), {}, hex("58"), {}}, hex("00 41 42"));
  EXPECT_EQ(first.output, hex("00 41 42"));
  const PassResult second = run_pass({hex("43"), {}, hex("58"), {}}, hex("43 44"));
  EXPECT_EQ(second.output, hex("58 44"));
  EXPECT_EQ(second.matches, 1);
}

// Attempts and matches that straddle the 1024-byte read blocks and the
// 2048-byte output buffer: the result is the same as for one byte at a time.
Bytes input_with_matches_at_block_edges() {
  Bytes input(4500);
  for (std::size_t k = 0; k < input.size(); ++k) input[k] = static_cast<unsigned char>(k % 7);
  auto place = [&input](std::size_t at, const Bytes& bytes) {
    std::copy(bytes.begin(), bytes.end(), input.begin() + static_cast<std::ptrdiff_t>(at));
  };
  const Bytes match = hex("de ad be ef");
  place(1021, match);               // across the first block edge
  place(1025, match);               // right after it
  place(1500, hex("de ad be 00"));  // fails on its last byte
  // Fails on the first byte of the third block, a byte that would start a
  // match if it were tried again.
  place(2046, hex("de ad de ad be ef"));
  place(3072, match);                             // the first bytes of the fourth block
  place(4092, match);                             // its last bytes
  input.insert(input.end(), {0xde, 0xad, 0xbe});  // ends inside an attempt
  return input;
}

TEST_F(SearchPassTest, MatchesAcrossBlockEdges) {
  const Bytes input = input_with_matches_at_block_edges();
  const std::vector<Pattern> patterns = {
      {hex("de ad be ef"), {}, hex("ca fe"), {}},
      {hex("de ad be ef"), {}, std::nullopt, {}},
      {hex("de 00 be"), hex("ff 00 ff"), hex("01 02 03 04 05 06 07"), hex("0f 0f")},
  };
  for (const auto& pattern : patterns) {
    const ReferenceResult expected = expected_by_reference(pattern, input);
    // Four whole matches; the masked search also takes the near miss at 1500 and the tail.
    ASSERT_EQ(expected.matches, pattern.mask.empty() ? 4 : 4 + 2);
    const PassResult result = run_pass(pattern, input);
    EXPECT_EQ(result.output, expected.output);
    EXPECT_EQ(result.matches, expected.matches);
  }
}

// Only a read that delivers nothing ends the input: short reads, down to one
// byte, are used and the pass reads again.
TEST_F(SearchPassTest, ShortReadsDoNotEndTheInput) {
  const Bytes input = input_with_matches_at_block_edges();
  const Pattern pattern{hex("de ad be ef"), {}, hex("ca fe"), {}};
  const ReferenceResult expected = expected_by_reference(pattern, input);
  struct Row {
    const char* name;
    std::size_t fread_limit;   // items one fread call delivers at most
    std::size_t cookie_chunk;  // bytes the stream below delivers per call
  };
  const std::vector<Row> rows = {
      {"every fread delivers one byte", 1, 0},
      {"every fread delivers seven bytes", 7, 0},
      {"every fread delivers 1000 bytes", 1000, 0},
      {"the stream below delivers one byte a call", 0, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    set_pattern(pattern);
    Source source(input, row.cookie_chunk);
    Sink sink;
    ::input = open_source(source);
    ::output = open_sink(sink);
    read_watch::stream = ::input;
    read_watch::most_per_call = row.fread_limit;
    read_watch::calls.clear();
    run_search();
    read_watch::stream = nullptr;
    EXPECT_EQ(sink.data, expected.output);
    EXPECT_EQ(match_count, expected.matches);
    if (row.fread_limit != 0) {
      EXPECT_GT(read_watch::calls.size(), input.size() / row.fread_limit);
    }
  }
}

// The input is read with fread calls of 1024 items of one byte, until a call delivers nothing.
TEST_F(SearchPassTest, ReadsBlocksOf1024Bytes) {
  struct Row {
    std::size_t input_size;
    std::size_t expected_calls;  // blocks with data, and the one that finds the end
  };
  const std::vector<Row> rows = {{0, 1}, {1, 2}, {1023, 2}, {1024, 2}, {1025, 3}, {2500, 4}};
  for (const auto& row : rows) {
    SCOPED_TRACE("input of " + std::to_string(row.input_size) + " bytes");
    set_pattern({hex("41"), {}, std::nullopt, {}});
    Source source(filled(row.input_size, 0x30));
    Sink sink;
    ::input = open_source(source);
    ::output = open_sink(sink);
    read_watch::stream = ::input;
    read_watch::calls.clear();
    run_search();
    read_watch::stream = nullptr;
    const std::vector<std::pair<std::size_t, std::size_t>> expected(
        row.expected_calls, std::pair<std::size_t, std::size_t>{1, 1024});
    EXPECT_EQ(read_watch::calls, expected);
    EXPECT_EQ(sink.data.size(), row.input_size);
  }
}

// Output leaves in writes of exactly 1024 bytes whenever the 2048-byte buffer
// would overflow, and in one last write of the rest; an empty output writes nothing.
TEST_F(SearchPassTest, WritesBlocksOf1024AndTheRestAtTheEnd) {
  struct Row {
    const char* name;
    Pattern pattern;
    Bytes input;
    std::vector<std::size_t> expected_writes;
  };
  const Pattern copy_all{hex("41"), {}, hex("42"), {}};
  const Bytes long_replacement = filled(512, 0x42);
  const std::vector<Row> rows = {
      {"empty input writes nothing", copy_all, {}, {}},
      {"all input deleted writes nothing",
       {hex("30"), {}, std::nullopt, {}},
       filled(4096, 0x30),
       {}},
      {"one byte", copy_all, filled(1, 0x30), {1}},
      {"1024 bytes in one write", copy_all, filled(1024, 0x30), {1024}},
      {"2048 bytes in one write", copy_all, filled(2048, 0x30), {2048}},
      {"2049 bytes", copy_all, filled(2049, 0x30), {1024, 1025}},
      {"3072 bytes", copy_all, filled(3072, 0x30), {1024, 2048}},
      {"3073 bytes", copy_all, filled(3073, 0x30), {1024, 1024, 1025}},
      {"1000 matches growing to 3000 bytes",
       {hex("41"), {}, hex("01 02 03"), {}},
       filled(1000, 0x41),
       {1024, 1976}},
      {"five 512-byte replacements",
       {hex("41"), {}, long_replacement, {}},
       filled(5, 0x41),
       {1024, 1536}},
      {"deletions shrink the output below one block",
       {hex("41"), {}, std::nullopt, {}},
       [] {
         Bytes input;
         for (int k = 0; k < 2000; ++k) input.insert(input.end(), {0x30, 0x41});
         return input;
       }(),
       {2000}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const PassResult result = run_pass(row.pattern, row.input);
    EXPECT_EQ(result.writes, row.expected_writes);
    EXPECT_EQ(result.output, expected_by_reference(row.pattern, row.input).output);
  }
}

// Failures of the streams end the run with status 1 and a message.
TEST_F(SearchPassTest, StreamFailuresEndTheRunWithStatusOne) {
  struct Row {
    const char* name;
    Bytes input;
    std::optional<std::size_t> read_fails_after;
    bool writes_fail;
    bool close_fails;
    std::string message;
  };
  const std::string no_space = std::strerror(ENOSPC);
  const std::vector<Row> rows = {
      {"read error after some input", filled(1500, 0x41), 1200, false, false,
       std::string("Nuts, read error (") + std::strerror(EIO) + ")!\n"},
      {"a block write fails", filled(3000, 0x30), std::nullopt, true, false,
       "Nuts, write error (" + no_space + ")!\n"},
      {"the final write fails, even after a match", hex("30 41 30"), std::nullopt, true, false,
       "Nuts, write error (obused=3, result=0, err=" + no_space + ")!\n"},
      {"closing the output fails", hex("30 41"), std::nullopt, false, true,
       "Nuts, write error on closing the output (" + no_space + ")!\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto run = [&row] {
      set_pattern({hex("41"), {}, hex("42"), {}});
      static Source source;
      static Sink sink;
      source = Source(row.input, 0, row.read_fails_after);
      sink = Sink(row.writes_fail, row.close_fails);
      ::input = open_source(source);
      ::output = open_sink(sink);
      run_search();
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
                ::testing::Matcher<const std::string&>(row.message));
  }
}

}  // namespace
