// Black-box cases as table rows: each row is one run of the built binary in a fresh
// directory of its own, with everything it must print, its status and the files around it.
#pragma once

#include <string>
#include <vector>

#include "process_runner.h"

enum class FileKind { regular, absent, hard_link, symbolic_link };

// A file in the row's directory, named relative to it. Before the run a regular file is
// written (parent directories made) and a link is made to the file named by content; after
// the run the file must hold exactly this content, or, when absent, must not exist.
struct File {
  std::string name;
  std::string content;
  FileKind kind = FileKind::regular;
};

File absent(std::string name);
File hard_link(std::string name, std::string target);
File symbolic_link(std::string name, std::string target);

// In arguments, expected texts and the file names of options, "{dir}" stands for the row's
// directory and "{program}" for the binary's path (as the option parser prints it).
// The expected texts are patterns: "<*>" matches any text within one line, "<**>" any text
// at all; everything else must be equal.
struct Row {
  const char* name;
  std::vector<std::string> arguments;
  std::string standard_input;
  std::string expected_out;
  std::string expected_err;
  int status;
  std::vector<File> files_before = {};
  // After the run the directory holds the files before, changed as listed here, and
  // nothing else: a run creates, changes or removes only the files its row names.
  std::vector<File> files_after = {};
  // How the process starts. The runner sets the standard input and the working
  // directory (the row's directory), and kills a run that has not ended after 60 s.
  ProcessOptions options = {};
};

void run_row(const Row& row);
void run_rows(const std::vector<Row>& rows);

bool matches_pattern(const std::string& pattern, const std::string& text);
