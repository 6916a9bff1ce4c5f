#include "modes/search_pass.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fail.h"
#include "cli/classic_rule.h"
#include "cli/run_options.h"
#include "engine/pass.h"
#include "engine/pattern.h"

bool report_stream_failures(const PassResult& result, void (*discard)()) {
  if (result.read_errno != 0) {
    std::fprintf(stderr, "Nuts, read error (%s)!\n", std::strerror(result.read_errno));
  }
  if (result.write_errno != 0 && !result.write_failed_at_end) {
    if (discard != nullptr) discard();
    fail("Nuts, write error (%s)!\n", std::strerror(result.write_errno));
  }
  if (result.write_errno != 0) {
    std::fprintf(stderr, "Nuts, write error (obused=%lld, result=0, err=%s)!\n",
                 static_cast<long long>(result.unwritten), std::strerror(result.write_errno));
  }
  return result.read_errno != 0 || result.write_errno != 0;
}

void fail_if_input_changed(const PassResult& result, void (*discard)()) {
  if (!result.input_changed) return;
  if (discard != nullptr) discard();
  fail("rebyte: %s: changed size while being read\n",
       ::settings.input_name != nullptr ? ::settings.input_name : "standard input");
}

void run_search() {
  compile_classic_rule(rule_table);
  PassSettings settings;
  settings.rules = &rule_table;
  settings.matching = Matching::NoRetry;
  settings.verbosity = ::settings.verbosity;
  settings.input_fd = fileno(input);
  settings.output_fd = fileno(output);
  PassResult result;
  run_pass(settings, result);
  match_count += result.total_selected;

  fail_if_input_changed(result, nullptr);
  const bool failed = report_stream_failures(result, nullptr);
  const int close_error = std::fclose(output) == 0 ? 0 : errno;
  std::fclose(input);
  if (failed) fail_reported();
  if (close_error != 0) {
    fail("Nuts, write error on closing the output (%s)!\n", std::strerror(close_error));
  }
}
