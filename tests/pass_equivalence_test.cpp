// The pass skips ahead and works on whole blocks; these tests hold it to the
// plain byte-at-a-time rule over many seeded random cases.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "reference_pass.h"
#include "run_state.h"
#include "search_pass.h"

namespace {

// An input stream that hands out its bytes in reads of varying size.
struct ChunkedSource {
  Bytes data;
  std::size_t position = 0;
  std::mt19937 chunk_sizes;
  std::size_t largest_read = 1024;
};

ssize_t read_chunk(void* cookie, char* into, size_t size) {
  auto& source = *static_cast<ChunkedSource*>(cookie);
  std::uniform_int_distribution<std::size_t> pick(1, source.largest_read);
  const std::size_t n =
      std::min({size, pick(source.chunk_sizes), source.data.size() - source.position});
  if (n > 0) std::memcpy(into, source.data.data() + source.position, n);
  source.position += n;
  return static_cast<ssize_t>(n);
}

struct Sink {
  Bytes data;
  std::vector<std::size_t> writes;
};

ssize_t write_chunk(void* cookie, const char* from, size_t size) {
  auto& sink = *static_cast<Sink*>(cookie);
  sink.data.insert(sink.data.end(), from, from + size);
  sink.writes.push_back(size);
  return static_cast<ssize_t>(size);
}

struct Case {
  Bytes input, search, mask;
  bool has_replacement = false;
  Bytes replacement, replace_mask;
  int verbosity = 0;
  std::size_t largest_read = 1024;
};

void set(ByteString& target, const Bytes& value) {
  std::copy(value.begin(), value.end(), target.bytes.begin());
  target.length = static_cast<int>(value.size());
}

// Blocks of exactly 1024 bytes while the pass runs, then one block of the rest.
std::vector<std::size_t> expected_writes(std::size_t total) {
  std::vector<std::size_t> writes;
  while (total > 2048) {
    writes.push_back(1024);
    total -= 1024;
  }
  if (total > 0) writes.push_back(total);
  return writes;
}

void expect_same_as_reference(const Case& c, std::uint32_t seed) {
  reset_run_state();
  set(search, c.search);
  set(search_mask, c.mask);
  if (c.has_replacement) set(replacement, c.replacement);
  set(replace_mask, c.replace_mask);
  settings.verbosity = c.verbosity;
  ChunkedSource source{c.input, 0, std::mt19937(seed), c.largest_read};
  Sink sink;
  input = fopencookie(&source, "rb", {read_chunk, nullptr, nullptr, nullptr});
  output = fopencookie(&sink, "wb", {nullptr, write_chunk, nullptr, nullptr});
  std::setvbuf(input, nullptr, _IONBF, 0);
  std::setvbuf(output, nullptr, _IONBF, 0);

  testing::internal::CaptureStderr();
  run_search();
  const std::string reports = testing::internal::GetCapturedStderr();

  const ReferenceResult want =
      reference_pass(c.input, c.search, c.mask, c.has_replacement ? &c.replacement : nullptr,
                     c.replace_mask, c.verbosity);
  ASSERT_EQ(sink.data, want.output) << "seed " << seed;
  ASSERT_EQ(match_count, want.matches) << "seed " << seed;
  ASSERT_EQ(reports, want.reports) << "seed " << seed;
  ASSERT_EQ(sink.writes, expected_writes(want.output.size())) << "seed " << seed;
}

Bytes random_bytes(std::mt19937& random, std::size_t n, const Bytes& alphabet) {
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  Bytes out(n);
  for (auto& b : out) b = alphabet[pick(random)];
  return out;
}

Bytes all_byte_values() {
  Bytes values(256);
  for (int b = 0; b < 256; ++b) values[b] = static_cast<unsigned char>(b);
  return values;
}

// A search string, mask and replacement drawn at random; the input is drawn
// from the search string's own bytes and a few others, so partial matches abound.
Case random_case(std::mt19937& random, std::size_t search_length) {
  const Bytes every = all_byte_values();
  const Bytes mask_bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0x0F, 0x00, 0x81, 0xFE};
  Case c;
  c.search = random_bytes(random, search_length, random() % 2 ? every : Bytes{0x41, 0x42, 0x00});
  c.mask =
      random() % 3 ? Bytes(search_length, 0xFF) : random_bytes(random, search_length, mask_bytes);
  c.has_replacement = random() % 4 != 0;
  if (c.has_replacement) {
    c.replacement = random_bytes(random, random() % 17, every);
    const std::size_t longest = std::min(c.replacement.size(), search_length);
    if (random() % 2) c.replace_mask = random_bytes(random, random() % (longest + 1), every);
  }
  Bytes alphabet = c.search;
  alphabet.insert(alphabet.end(), {0x00, 0x41, 0xFF});
  const std::size_t pieces = random() % 40;
  for (std::size_t k = 0; k < pieces; ++k) {
    Bytes piece = random() % 3 ? c.search : random_bytes(random, random() % 8, alphabet);
    if (random() % 4 == 0 && !piece.empty()) piece.resize(random() % piece.size());
    for (std::size_t j = 0; j < piece.size() && j < c.search.size(); ++j) {
      if (random() % 4 == 0) piece[j] ^= static_cast<unsigned char>(~c.mask[j]);  // still matches
    }
    c.input.insert(c.input.end(), piece.begin(), piece.end());
    const Bytes filler = random_bytes(random, random() % 300, alphabet);
    c.input.insert(c.input.end(), filler.begin(), filler.end());
  }
  const int levels[] = {0, 0, 1, 3, 4};
  c.verbosity = levels[random() % 5];
  c.largest_read = random() % 3 ? 1024 : 1 + random() % 16;
  return c;
}

TEST(PassEquivalence, ShortSearchStrings) {
  for (std::uint32_t seed = 1; seed <= 3000; ++seed) {
    std::mt19937 random(seed);
    expect_same_as_reference(random_case(random, 1 + seed % 8), seed);
    if (HasFatalFailure()) return;
  }
}

TEST(PassEquivalence, LongestSearchStrings) {
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 random(seed);
    expect_same_as_reference(random_case(random, 511 + seed % 2), seed);
    if (HasFatalFailure()) return;
  }
}

// A match at every offset across the first two blocks, and inputs that end
// inside the match or just after it.
TEST(PassEquivalence, MatchAtEveryOffset) {
  const Bytes search{0xDE, 0xAD, 0xBE};
  for (std::size_t offset = 0; offset <= 2100; ++offset) {
    Case c;
    c.search = search;
    c.mask = Bytes(3, 0xFF);
    c.has_replacement = true;
    c.replacement = {0x01, 0x02, 0x03, 0x04};
    c.input = Bytes(offset, 0x5A);
    c.input.insert(c.input.end(), search.begin(), search.end());
    c.input.resize(c.input.size() + offset % 5, 0x11);
    expect_same_as_reference(c, static_cast<std::uint32_t>(offset));
    for (std::size_t cut = 1; cut <= 2; ++cut) {
      Case ended = c;
      ended.input.resize(offset + 3 - cut);
      expect_same_as_reference(ended, static_cast<std::uint32_t>(offset));
    }
    if (HasFatalFailure()) return;
  }
}

// Attempts that fail at each of their bytes, wherever they fall against the
// block boundaries, followed by a real match.
TEST(PassEquivalence, NearMissAtEveryOffset) {
  const Bytes search{0xDE, 0xAD, 0xBE, 0xEF, 0x99};
  for (std::size_t offset = 1000; offset <= 2100; ++offset) {
    for (std::size_t wrong = 1; wrong < search.size(); ++wrong) {
      Case c;
      c.search = search;
      c.mask = Bytes(search.size(), 0xFF);
      c.has_replacement = true;
      c.replacement = {0x01};
      c.input = Bytes(offset, 0x5A);
      c.input.insert(c.input.end(), search.begin(), search.begin() + static_cast<long>(wrong));
      c.input.push_back(0x00);
      c.input.insert(c.input.end(), search.begin(), search.end());
      expect_same_as_reference(c, static_cast<std::uint32_t>(offset));
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
