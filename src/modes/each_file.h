// The FILE operands of --count, --list, --in-place and --overwrite, walked under
// --recursive, each taken on its own: in this process, or by --jobs workers whose
// output is written in walk order, the same bytes as one process would write.
#pragma once

#include <sys/stat.h>

struct EachFile {
  // Takes one file (in this process or in a worker) and returns its outcome (0 to 255).
  int (*take)(const char* name);
  // In this process, in walk order, after the file's output is out.
  void (*done)(int outcome);
  // Whether the run has failed already because of an entry of the walk.
  bool* walk_failed;
  // take calls each_file_opened for every file it opens, before it reads it: the walk
  // then looks at no file itself, and a worker's output is dropped in the parent when
  // the file turns out to have been taken before. Else each file is looked at as it is
  // reached, which an edit needs (it must not edit a file twice).
  bool identifies_when_opened = false;
  // With workers: take may leave the end of a file to be done together with the other
  // files a worker was given at once. settle then does it, and finish gives each
  // file's outcome in turn (from take's), what it writes coming after what take wrote
  // for that file. Null: take ends every file itself.
  void (*settle)() = nullptr;
  int (*finish)(int outcome) = nullptr;
};

#include <cstdio>

struct RunOptions;

// In take, once the file is open: whether to go on with it; false for a file taken
// before under another name, or one the run writes found inside a tree, which take
// then leaves alone without a word (its outcome is not counted).
bool each_file_opened(const struct stat& status);

// Whether the file being taken is taken by a worker (one of several files it was given).
bool each_file_in_worker();

// The workers the options ask for: --jobs, or one a CPU the process may use.
int jobs_wanted(const RunOptions& options);
// Walks the operands (with --recursive and its filter) and takes every file with `jobs`
// workers (1: in this process). output: the stream the files' lines go to.
void take_each_file(const EachFile& each, int jobs, const RunOptions& options, std::FILE* output);
