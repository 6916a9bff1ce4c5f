// Runs the built rebyte binary as a child process with given arguments,
// standard input and environment, and captures what it prints and its status.
#pragma once

#include <string>
#include <vector>

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number when killed by a signal
};

struct ProcessOptions {
  std::string standard_input;
  bool close_standard_input = false;   // start with no standard input at all
  bool close_standard_output = false;  // start with standard output closed
  std::string standard_output_file;    // when set, standard output goes to this file (truncated)
  std::vector<std::string> environment_additions;  // "NAME=value", added to a minimal environment
  std::string working_directory;
};

ProcessResult run_rebyte(const std::vector<std::string>& arguments,
                         const ProcessOptions& options = {});

// Path of the rebyte binary under test.
const char* rebyte_path();
