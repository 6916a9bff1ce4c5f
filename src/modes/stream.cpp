/*
 * Copies one input to one output through the pass, then decides whether the output stands. The
 * streams are opened and checked first, the pass writes to the output stream or to a temporary
 * file, and failures are dealt with before expectations are judged. A temporary file is committed
 * last, once reading, writing and expectations have all turned out well. The status is 0 or 1: by
 * the expectations if there are some, otherwise by whether anything was selected.
 */
#include "modes/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fail.h"
#include "base/progress.h"
#include "cli/run_options.h"
#include "engine/expectations.h"
#include "engine/pass.h"
#include "engine/pattern.h"
#include "engine/split_pass.h"
#include "files/file_edit.h"
#include "modes/each_file.h"
#include "modes/mode_support.h"
#include "modes/search_pass.h"
#include "modes/streams.h"
#include "report/report.h"

int run_stream(const RunOptions& options, Streams& streams, PassSettings pass) {
  const ExtendedSettings& extended = options.extended;
  const RuleTable& rule_table = options.rules;
  // The input is opened before the output because the output's name is checked against
  // streams.input; in the other order -o could empty the file that -i names.
  if (extended.input_name != nullptr) open_input(streams, extended.input_name);
  Replacement temporary;
  const bool to_temporary = wants_temporary_output(options);
  if (to_temporary) {
    begin_temporary_output(temporary, streams, extended.output_name,
                           extended.verbose_before_output);
  } else if (extended.output_name != nullptr) {
    open_output(streams, extended.output_name, extended.verbose_before_output);
  }
  // When either stream was named, opening it already compared it with the other one.
  if (extended.input_name == nullptr && extended.output_name == nullptr) {
    refuse_shared_standard_streams();
  }
  warn_of_raw_output_with_search(options);
  pass.output = PassOutput::Copy;
  pass.input_fd = fileno(streams.input);
  pass.output_fd = to_temporary ? temporary.fd() : fileno(streams.output);
  pass.write_behind = to_temporary;  // synced before it is renamed into place
  progress_start(extended.input_name, input_size(pass.input_fd));
  if (report_on()) report_input(extended.input_name);
  PassResult result;
  // A large file copied into a regular file: each worker writes its range of the output
  // (engine/split_pass.h), where the rules keep their length.
  if (!run_split_pass(pass, jobs_wanted(options), result)) run_pass(pass, result);
  progress_finish();

  fail_if_input_changed(result, streams.input_name);
  const bool failed = report_stream_failures(result);
  // With a temporary file, streams.output was never replaced or written by the pass, so it is not
  // closed here. The error is taken before the input is closed, which may overwrite errno.
  const int close_error = to_temporary || std::fclose(streams.output) == 0 ? 0 : errno;
  std::fclose(streams.input);
  if (failed) {
    temporary.abandon();
    fail_reported();
  }
  if (close_error != 0) {
    fail("Nuts, write error on closing the output (%s)!\n", std::strerror(close_error));
  }
  report_done(result, options);
  const bool expecting = has_expectations(rule_table, extended.expect);
  const bool held =
      !expecting || expectations_hold(result, rule_table, extended.expect, "rebyte: ", stderr);
  if (report_on()) report_summary(result, rule_table, held, false);
  // No temporary file is left pending by this return: wants_temporary_output requires the same
  // expectations that `expecting` tests.
  if (!expecting) return result.total_selected > 0 ? 0 : 1;

  if (to_temporary && held && !temporary.commit()) fail_reported();  // the file as it was
  if (to_temporary && !held) {
    temporary.abandon();
    std::fprintf(stderr, "rebyte: %s left as it was\n", extended.output_name);
  }
  // This output was written directly, so it cannot be taken back and the user is told instead. A
  // negative expect means the expectations came from the rules.
  if (!to_temporary && !held) {
    std::fprintf(stderr, "rebyte: the output written does not meet %s and must not be used\n",
                 extended.expect >= 0 ? "--expect" : "the rules' expectations");
  }
  return held ? 0 : 1;
}
