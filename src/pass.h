// The pass: one left-to-right read of an input descriptor that decides every
// match of the rules and sends each decided byte to one place: the output
// descriptor (copy), nowhere (count, list), or back into the file (overwrite).
#pragma once

#include <cstdint>
#include <cstdio>

#include "pattern.h"

constexpr std::int64_t NO_LIMIT = INT64_MAX;

enum class Matching {
  NoRetry,        // the classic -s rule: a failed attempt resumes after the failed byte
  LeftmostFirst,  // rules: at each offset the first rule that matches wins, else the next byte
};

enum class PassOutput {
  Copy,       // the transformed stream to output_fd
  Count,      // no data; only the counts
  List,       // no data; a line per selected match to listing
  Overwrite,  // input_fd is open for reading and writing; changed bytes are written back in place
};

// Which matches are acted on. A match that is found but not selected goes
// through unchanged, and matching resumes after it as after a replacement.
struct Selection {
  std::int64_t skip = 0;         // per rule: the first `skip` matches are not selected
  std::int64_t max = NO_LIMIT;   // per rule: at most `max` matches after those are selected
  std::int64_t range_start = 0;  // only bytes at offsets [range_start, range_end) are searched
  std::int64_t range_end = NO_LIMIT;
};

struct PassSettings {
  const RuleTable* rules = nullptr;
  Matching matching = Matching::NoRetry;
  Selection selection;
  int verbosity = 0;
  PassOutput output = PassOutput::Copy;
  int input_fd = 0;
  int output_fd = 1;             // Copy only
  std::FILE* listing = nullptr;  // List only: where the lines go
  const char* list_prefix = "";  // List only: written before each line ("a.bin:")
  std::FILE* reports = stderr;   // the -v lines
  void (*on_progress)(std::int64_t bytes_done) = nullptr;  // called once a block; null: off
};

struct PassResult {
  std::array<std::int64_t, MAX_RULES> selected{};  // per rule
  std::int64_t total_selected = 0;
  std::int64_t bytes_read = 0;
  int read_errno = 0;          // the input ended at a read error (bytes before it were handled)
  int write_errno = 0;         // a write failed; the pass stopped at once
  std::int64_t unwritten = 0;  // with write_errno: bytes that were waiting to be written
  bool write_failed_at_end = false;  // with write_errno: in the last write, after the input ended
  bool changed = false;              // Overwrite: at least one byte of the file was rewritten
};

// Runs the pass to the end of the input (or the first write failure). Prints
// nothing but the -v reports and the listing; the caller words every failure.
// Closes no descriptor.
void run_pass(const PassSettings& settings, PassResult& result);
