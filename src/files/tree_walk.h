// --recursive: the walk over the FILE operands. Directory operands are walked in
// a fixed order (each directory's entries sorted by name, as bytes), taking regular
// files only; symbolic links inside a tree are not followed, a file reached twice
// (hard links, bind mounts) is taken once, and --include/--exclude choose by name.
// The walk allocates between files (a directory's sorted listing, the identities
// of files seen twice), never while a file is searched.
#pragma once

#include <array>
#include <cstdint>

// --include and --exclude given on one command line: more is a script gone wrong.
constexpr int MAX_GLOBS = 256;

struct WalkGlob {
  const char* text = nullptr;  // a trailing '/' makes it a directory glob
  bool include = false;
};

struct WalkFilter {
  std::array<WalkGlob, MAX_GLOBS> globs{};
  int count = 0;
};

struct WalkVisitor {
  // A file to take, by the path it was reached at; size -1 when unknown.
  void (*file)(const char* path, std::int64_t size);
  // A line for standard error, in walk order: an entry skipped (under -v) or one
  // that could not be read (failed: the run must end with status 1).
  void (*note)(const char* text, bool failed);
};

// Starts a walk over operands: recursive false passes every operand straight to
// visitor.file, as a run without --recursive always has.
void walk_begin(char** operands, int operand_count, bool recursive, const WalkFilter& filter,
                int verbosity);
// A file the run writes (-o, --report, a temporary): never taken inside a tree.
void walk_avoid(int fd);
// Walks every operand, in the order given.
void walk_operands(const WalkVisitor& visitor);

// Whether the filter takes a file (directory false) or walks a directory, by its
// path below the operand: the last glob of its kind that matches decides; a file no
// glob matches is taken unless some --include names files, a directory is walked.
bool walk_filter_takes(const WalkFilter& filter, const char* below, bool directory);
