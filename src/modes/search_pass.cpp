/*
 * Runs the classic search as one pass between the descriptors of the two streams, then turns the
 * PassResult into messages, an exit or a match count. The result is examined in a fixed order: a
 * changed input first, then read and write errors, then the error of closing the output.
 */
#include "modes/search_pass.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fail.h"
#include "cli/run_options.h"
#include "engine/pass.h"
#include "engine/pattern.h"
#include "modes/streams.h"

// A read error is printed first because the write failure after it may end the run. A write that
// failed at the end is just printed, leaving the caller to clean up.
bool report_stream_failures(const PassResult& result) {
  if (result.read_errno != 0) {
    std::fprintf(stderr, "Nuts, read error (%s)!\n", std::strerror(result.read_errno));
  }
  if (result.write_errno != 0 && !result.write_failed_at_end) {
    fail("Nuts, write error (%s)!\n", std::strerror(result.write_errno));
  }
  if (result.write_errno != 0) {
    std::fprintf(stderr, "Nuts, write error (obused=%lld, result=0, err=%s)!\n",
                 static_cast<long long>(result.unwritten), std::strerror(result.write_errno));
  }
  return result.read_errno != 0 || result.write_errno != 0;
}

void fail_if_input_changed(const PassResult& result, const char* input_name) {
  if (!result.input_changed) return;
  fail("rebyte: %s: changed size while being read\n",
       input_name != nullptr ? input_name : "standard input");
}

std::int64_t run_search(const RunOptions& options, Streams& streams) {
  PassSettings settings;
  settings.rules = &options.rules;
  // A failed attempt is not retried from inside itself: searching aab in aaab, the attempt at 0
  // fails on the third a, the next begins at b, and nothing is found.
  settings.matching = Matching::NoRetry;
  settings.verbosity = options.settings.verbosity;
  settings.input_fd = fileno(streams.input);
  settings.output_fd = fileno(streams.output);
  PassResult result;
  run_pass(settings, result);

  fail_if_input_changed(result, streams.input_name);
  const bool failed = report_stream_failures(result);
  // errno is saved at once, since closing the input may change it.
  const int close_error = std::fclose(streams.output) == 0 ? 0 : errno;
  std::fclose(streams.input);
  if (failed) fail_reported();
  if (close_error != 0) {
    fail("Nuts, write error on closing the output (%s)!\n", std::strerror(close_error));
  }
  return result.total_selected;
}
