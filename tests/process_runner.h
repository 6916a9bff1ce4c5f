// Runs the built rebyte binary as a child process with given arguments,
// standard input and environment, and captures what it prints and its status.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number when killed by a signal
  // Peak resident set of the child in KiB (wait4). Since fork copies the runner's
  // high-water mark into the child, this is an upper bound of rebyte's own peak.
  long peak_rss_kib = 0;
  bool timed_out = false;  // the safety timeout ran out and the child was killed
};

// Every field has a default, so that a designated initializer names only what it changes.
struct ProcessOptions {
  std::string standard_input = {};
  bool close_standard_input = false;      // start with no standard input at all
  bool close_standard_output = false;     // start with standard output closed
  std::string standard_output_file = {};  // when set, standard output goes to this file (truncated)
  // "NAME=value", added to a minimal environment.
  std::vector<std::string> environment_additions = {};
  std::string working_directory = {};

  // When set, standard input is this file, opened for reading (instead of standard_input).
  std::string standard_input_file = {};
  // With standard_output_file: open it for writing without truncating it.
  bool keep_standard_output_file = false;
  // When set, standard output is streamed into this callback instead of ProcessResult::out.
  std::function<void(const char* data, std::size_t size)> on_standard_output = {};
  // Standard output is a pipe whose reading end the runner closes after this many
  // bytes have arrived (0: before the child writes anything).
  std::size_t close_standard_output_after = static_cast<std::size_t>(-1);
  // Start the child with SIGPIPE ignored (default: the default action, as from a shell).
  bool ignore_sigpipe = false;
  // When >= 0, the child's file-size limit in bytes (RLIMIT_FSIZE, as `ulimit -f` sets it).
  long long file_size_limit = -1;
  // When 1 or 2, that stream's pipe is cut to its smallest size and left unread until
  // the child has filled half of it: a child that writes much more than that is then
  // held in a write at a point the test knows. when_held runs then (given the working
  // directory), and the stream is read on. Not run if the child closes the stream first.
  int held_stream = 0;
  std::function<void(const std::string& working_directory)> when_held = {};
  // Kill the child if it has not ended after this many seconds (0: wait forever).
  // A safety net against hangs, not a speed check.
  int timeout_seconds = 600;

  // When >= 0, the child runs as this user id and, with no supplementary groups, as
  // the group of the same number (nobody is 65534 for both). It runs a copy of the
  // binary in a fresh directory anyone may enter, so that where the clone lies does
  // not matter. Needs root: run_row skips a row that asks for it otherwise.
  int user = -1;
  // A command the binary runs under, its path and arguments before the binary's path
  // (see injecting()). run_row skips a row whose command is missing or cannot run here.
  std::vector<std::string> run_under = {};
  // A detached start: called with the child's pid as soon as it has started, before
  // its output is read, so that a test can stop or kill it at a chosen moment, or
  // wait for it to get somewhere. The child's output should fit its pipes meanwhile.
  std::function<void(int pid)> on_start = {};
  // When >= 0, the child's standard error (a terminal, say); ProcessResult::err stays empty.
  int standard_error_fd = -1;
};

// Options whose run makes a system call fail, or get a signal, under strace:
// fault is what follows "inject=", such as "fchown:error=EIO" or
// "rename:signal=SIGKILL:when=2" (the second rename).
ProcessOptions injecting(const std::string& fault);

#ifdef REBYTE_CHANGE_FILE_PRELOAD
// The environment of a run in which the change-file preload alters file (change:
// "truncate:N" or "rewrite:N") at the time a process reads or maps it that `at` names:
// "N", the Nth time, or "N@P", the Nth time in its Pth reading from the start.
inline std::vector<std::string> changing_file(const std::string& file, const std::string& change,
                                              const std::string& at) {
  return {"LD_PRELOAD=" REBYTE_CHANGE_FILE_PRELOAD, "ASAN_OPTIONS=verify_asan_link_order=0",
          "REBYTE_TEST_CHANGE_FILE=" + file, "REBYTE_TEST_CHANGE=" + change,
          "REBYTE_TEST_CHANGE_AT=" + at};
}
#endif

// Why a run with these options cannot be made here ("" when it can): a user
// switch without root, a run_under command that is missing or does not work.
std::string what_options_lack(const ProcessOptions& options);

ProcessResult run_rebyte(const std::vector<std::string>& arguments,
                         const ProcessOptions& options = {});

// Path of the rebyte binary under test: the build's, or REBYTE_TEST_BINARY when set
// (to see which rows an older build fails).
const char* rebyte_path();
