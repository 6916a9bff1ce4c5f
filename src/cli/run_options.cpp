/*
 * Keeps one run's option strings, settings, streams and match count as globals, and sets them back
 * to their starting values between runs.
 */
#include "cli/run_options.h"

ByteString search;
ByteString search_mask;
ByteString replacement;
ByteString replace_mask{.bytes = {}, .length = 0};
ByteString raw_output;

RunSettings settings;
ExtendedSettings extended;
std::FILE* input = stdin;
std::FILE* output = stdout;
std::int64_t match_count = 0;

void reset_run_state() {
  search = ByteString{};
  search_mask = ByteString{};
  replacement = ByteString{};
  replace_mask = ByteString{.bytes = {}, .length = 0};
  raw_output = ByteString{};
  settings = RunSettings{};
  extended = ExtendedSettings{};
  // Only the pointer changes; a file still open is not closed.
  input = stdin;
  output = stdout;
  match_count = 0;
}
