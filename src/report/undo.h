// --undo=REPORT with --overwrite FILE...: puts back the bytes an --overwrite run
// recorded with --report. Every site of every FILE is checked first: one that holds
// the bytes written there is put back, one that holds the bytes matched there is
// back already (a run interrupted, or undone before), and one that holds neither
// stops the run before anything is written. So an --undo may be run again, and
// finishes what one interrupted left.
#pragma once

// What a write into a file clears and the caller keeps (set-id bits, a file
// capability): before_writing is called for each file with a site to put back,
// with its place among the files, before anything is written (false: reported,
// and nothing is written); after_writing once its sites are written (false:
// reported, and the run fails). Either may be null.
// The files one undo edits, open from the first check to the last write.
constexpr int MAX_UNDO_FILES = 256;

struct UndoGuard {
  bool (*before_writing)(int index, const char* name, int fd) = nullptr;
  bool (*after_writing)(int index, const char* name, int fd) = nullptr;
};

// Returns the run's exit status; every failure is reported on standard error.
// Records of files not among `files` are passed over; a FILE with no record is
// an error. verbosity >= 1 reports how many sites each file got back.
int undo_overwrite(const char* report_path, char* const* files, int file_count, int verbosity,
                   const UndoGuard& guard);
