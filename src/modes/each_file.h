// The FILE operands of --count, --list, --in-place and --overwrite, walked under
// --recursive, each taken on its own: in this process, or by --jobs workers whose
// output is written in walk order, the same bytes as one process would write.
#pragma once

struct EachFile {
  // Takes one file (in this process or in a worker) and returns its outcome (0 to 255).
  int (*take)(const char* name);
  // In this process, in walk order, after the file's output is out.
  void (*done)(int outcome);
  // Whether the run has failed already because of an entry of the walk.
  bool* walk_failed;
};

#include <cstdio>

struct RunOptions;

// The workers the options ask for: --jobs, or one a CPU the process may use.
int jobs_wanted(const RunOptions& options);
// Walks the operands (with --recursive and its filter) and takes every file with `jobs`
// workers (1: in this process). output: the stream the files' lines go to.
void take_each_file(const EachFile& each, int jobs, const RunOptions& options, std::FILE* output);
