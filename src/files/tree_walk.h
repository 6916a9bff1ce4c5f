// --recursive: the walk over the FILE operands. Directory operands are walked in
// a fixed order (each directory's entries sorted by name, as bytes), taking regular
// files only; symbolic links inside a tree are not followed, a file reached twice
// (hard links, bind mounts) is taken once, the first name in walk order winning, and
// --include/--exclude choose by name. The walk allocates between files (a directory's
// sorted listing, the identities of files seen twice), never while a file is searched.
// A file's kind comes from the directory listing (d_type), so a walk whose files are
// identified when they are opened (--count, --list) makes no system call for a file;
// one that edits them looks at each (lstat) before it is taken.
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

// Where a file was reached, for the test of whether it was reached before: the device
// of the directory that lists it, or WALK_OPERAND for a file named as an operand.
using WalkPlace = std::uint64_t;
constexpr WalkPlace WALK_OPERAND = ~WalkPlace{0};  // no device number is all ones

struct WalkIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
};

struct WalkVisitor {
  // A file to take, by the path it was reached at; size -1 when unknown.
  void (*file)(const char* path, std::int64_t size, WalkPlace place);
  // A line for standard error, in walk order: an entry skipped (under -v) or one
  // that could not be read (failed: the run must end with status 1).
  void (*note)(const char* text, bool failed);
};

// Starts a walk over operands: recursive false passes every operand straight to
// visitor.file, as a run without --recursive always has. identify_when_opened: the
// taker calls walk_takes_identity for each file, in walk order, once it has it open;
// else the walk looks at every entry and passes on only files not reached before.
void walk_begin(char** operands, int operand_count, bool recursive, const WalkFilter& filter,
                int verbosity, bool identify_when_opened);
// A file the run writes (-o, --report, a temporary): never taken inside a tree.
void walk_avoid(int fd);
// Walks every operand, in the order given.
void walk_operands(const WalkVisitor& visitor);
// In walk order, under identify_when_opened: whether the file of this identity, reached
// at place, is taken, remembering it; false when it was taken before, or when it is a
// file the run writes found inside a tree (a named one is the taker's to refuse).
bool walk_takes_identity(const WalkIdentity& identity, WalkPlace place);
// Whether the file is one the run writes, found inside a tree: a worker need not read it.
bool walk_avoids(const WalkIdentity& identity, WalkPlace place);

// Whether the filter takes a file (directory false) or walks a directory, by its
// path below the operand: the last glob of its kind that matches decides; a file no
// glob matches is taken unless some --include names files, a directory is walked.
bool walk_filter_takes(const WalkFilter& filter, const char* below, bool directory);
