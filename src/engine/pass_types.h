// The plain types the pass and its parts share: what a pass is asked to do and
// what it found. No behaviour here.
#pragma once

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "engine/pattern.h"

enum class Matching {
  NoRetry,        // the classic -s rule: a failed attempt resumes after the failed byte
  LeftmostFirst,  // rules: at each offset the first rule that matches wins, else the next byte
  // --overlapping (List and Count only): at each offset every rule that matches there,
  // each on its own, and then the next byte
  Overlapping,
};

enum class PassOutput {
  Copy,       // the transformed stream to output_fd
  Count,      // no data; only the counts
  List,       // no data; a line per selected match to listing
  Overwrite,  // input_fd is open for reading and writing; changed bytes are written back in place
};

enum class OutputHoles {
  AtEnd,  // where the output is a regular file whose end its offset stands at
  Fresh,  // also where it stands elsewhere: the file from there on is the pass's own
  Never,  // the zeros are written (what they fall on may hold other bytes)
};

struct PassSettings {
  const RuleTable* rules = nullptr;
  Matching matching = Matching::NoRetry;
  // The run's selection; a rule's own options (RuleOptions) take its place for that rule.
  Selection selection;
  int verbosity = 0;
  PassOutput output = PassOutput::Copy;
  int input_fd = 0;
  int output_fd = 1;  // Copy only
  // Copy: with a descriptor here, the output is compared with its bytes from offset 0
  // instead of being written (--diff's check); output_fd is then not used.
  int compare_fd = -1;
  // The offset of compare_fd that the output's first byte is compared with (a range's pass
  // of a split file: where its output begins).
  std::int64_t compare_offset = 0;
  std::FILE* listing = nullptr;  // List only: where the lines go
  const char* list_prefix = "";  // List only: written before each line ("a.bin:")
  std::FILE* reports = stderr;   // the -v lines
  void (*on_progress)(std::int64_t bytes_done) = nullptr;  // called once a block; null: off
  // Set (by a signal handler, or on_match) to end the pass after the window in hand.
  const volatile std::sig_atomic_t* stop = nullptr;
  // Called for each selected match with its bytes and the bytes written in its
  // place (the matched ones for a find-only rule); null: off.
  void (*on_match)(int rule, std::int64_t first_offset, const unsigned char* matched,
                   int matched_length, const unsigned char* written, int written_length) = nullptr;
  // Copy, file to file: unchanged spans are copied by the kernel (copy_file_range)
  // where the sink finds it worth it (0, see sink.cpp); tests force it on for whole
  // blocks of kernel_copy_block bytes (1: any span) of at least kernel_copy_from bytes.
  int kernel_copy_from = 0;
  int kernel_copy_block = 1;
  // Copy to a file that is synced when the pass is done (a replacement's new
  // content): its writing back to the disk is started as the pass goes (see sink.cpp).
  bool write_behind = false;
  // Copy to a regular file: where the zeros of a hole stepped over may be left a hole
  // in it (see sink.cpp).
  OutputHoles output_holes = OutputHoles::AtEnd;
  // Copy, a range's part of a split file's output (split_pass): output bytes from this
  // many on (counted from the pass's first) are not written; the first MAX_PATTERN of
  // them are kept (sink_overhang), for the caller to write once it knows how many of
  // them are the range's own (the tail of a match across the range's end).
  std::int64_t output_limit = NO_LIMIT;
  // One range of a file searched on its own (a large file split across workers), Count
  // and List only. The input's first byte is at offset `origin`: ranges, start_limit and
  // the offsets reported count from the file's start. Matches may start only before
  // start_limit (they may end past it); result.resume_offset then says where matching
  // would go on. rule_selections, when given, stands for each rule's selection (the
  // caller applies --skip and --max over the joined ranges). A compared Copy (compare_fd)
  // may have a start_limit too: its output then ends where its input reaches
  // resume_offset, and output_bytes and first_difference are of that part alone.
  std::int64_t origin = 0;
  std::int64_t start_limit = NO_LIMIT;
  const std::array<Selection, MAX_RULES>* rule_selections = nullptr;
  // Leftmost-first: the pass is cut where rules' own ranges begin and end into segments
  // no shorter than this (0: the pass's own choice, LEAST_SEGMENT in pass.cpp); tests
  // make them short.
  std::int64_t least_segment = 0;
  // input_fd's fstat, taken by whoever has just opened it (its offset is then 0), which
  // the pass then does not take again: a tree's files are many, and each call counts
  // (null: the pass looks for itself).
  const struct stat* input_status = nullptr;
  // `rules` holds the same rules in every pass of the run (a tree's files): what the pass
  // makes of the table alone (the scanner) is made once.
  bool rules_fixed = false;
};

struct PassResult {
  std::array<std::int64_t, MAX_RULES> selected{};  // per rule
  std::int64_t total_selected = 0;
  std::int64_t bytes_read = 0;
  int read_errno = 0;          // the input ended at a read error (bytes before it were handled)
  int write_errno = 0;         // a write failed; the pass stopped at once
  std::int64_t unwritten = 0;  // with write_errno: bytes that were waiting to be written
  bool write_failed_at_end = false;  // with write_errno: in the last write, after the input ended
  // The first error of a write to PassSettings::listing that the pass made itself, where
  // no later flush of the stream could name it (the lines of a split pass's workers).
  int listing_errno = 0;
  std::int64_t kernel_copied = 0;  // Copy: output bytes the kernel copied from the input file
  bool changed = false;            // Overwrite: at least one byte of the file was rewritten
  bool input_changed = false;      // the input changed size while it was read; the pass stopped
  bool stopped_early = false;      // no rule could select another match: the rest was not searched
  bool halted = false;             // *stop was set: the pass ended before its input did
  // Starts tried, steps of verifying candidates (past what one start's own credit pays
  // for, and at the pinned rules' starts) and of the linear automata: linear in the input
  // whatever the data, which the tests check by counting rather than timing.
  std::int64_t search_work = 0;
  // Bytes of a sparse file's holes the pass stepped over without reading them (see
  // pass.cpp): counted in bytes_read, decided as zeros.
  std::int64_t hole_bytes = 0;
  // With compare_fd: the output's bytes, and the offset (in compare_fd) of the first that
  // differs from compare_fd's or that it lacks (-1: none); a read error of it is in write_errno.
  std::int64_t output_bytes = 0;
  std::int64_t first_difference = -1;
  // With start_limit: the first offset at or past it where the matcher tries a match,
  // after every match and attempt that starts before it; a pass begun there goes on as
  // this one would have. Two passes that resume at one offset decide alike from there.
  std::int64_t resume_offset = -1;
};
