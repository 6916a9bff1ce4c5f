// The state shared by the whole run: the five byte strings, the settings,
// the two streams and the match count. Everything lives for the whole run.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

constexpr int BUF_LEN = 1024;

// A decoded byte-string argument. The storage first holds the option text
// (up to BUF_LEN characters and its terminator), then the decoded bytes.
// length -1: option not given; 0: given without any digit.
struct ByteString {
  std::array<unsigned char, BUF_LEN + 1> bytes{};
  int length = -1;
};

struct RunSettings {
  int verbosity = 0;
  bool binary = false;
};

extern ByteString search;        // -s
extern ByteString search_mask;   // -S
extern ByteString replacement;   // -r
extern ByteString replace_mask;  // -R, starts at length 0
extern ByteString raw_output;    // -p

extern RunSettings settings;
extern std::FILE* input;
extern std::FILE* output;
extern std::int64_t match_count;

// Puts every value above back to its state at program start (streams to
// standard input and output).
void reset_run_state();
