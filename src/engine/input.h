// The pass's input: windows of bytes from the input descriptor, each with the
// undecided end of the one before (an attempt that runs past it, shorter than
// the longest pattern) at its front.
#pragma once

#include <cstdint>

#include "engine/pass_types.h"

struct Window {
  unsigned char* bytes = nullptr;
  int end = 0;
  bool final = false;  // no byte follows: the input has ended
  int carried = 0;     // undecided bytes at the end of the window, set by the caller
  // The end of what the scanner may read while deciding this window: past `end`
  // by at least SCAN_OVERREAD bytes.
  const unsigned char* readable_end = nullptr;
};

struct MappedInput {
  bool active = false;
  std::int64_t start = 0;  // file offset of the first byte of the input
  std::int64_t size = 0;   // file size when the pass began
  std::int64_t next = 0;   // file offset of the first byte not yet decided
  std::int64_t end = 0;    // file offset after the last byte mapped so far
};

// A regular file's holes as far as they are known (file offsets): its first hole at or
// after `from` is [start, end) (start == end: none before its first size), so the bytes
// from `from` to `start` are data. Known for offsets from `from` to `end`.
struct Holes {
  bool wanted = false;
  std::int64_t from = -1;
  std::int64_t start = 0;
  std::int64_t end = 0;
};

struct Input {
  int fd = -1;
  MappedInput mapped;
  Window window;
  // A regular file's size at the start (-1: not a regular file), to tell at its end
  // whether it shrank while being read.
  std::int64_t first_size = -1;
  bool was_mapped = false;       // some window came from the mapping
  std::int64_t file_start = -1;  // a regular file's offset when the pass began
  // Fewer blocks are allocated to the file than its size needs (or none are known):
  // it may have holes.
  bool may_have_holes = true;
  Holes holes;
};

// Starts reading fd where its offset stands: mapped when it is a large regular file,
// unless map is false. opened: fd's fstat, taken just after it was opened (offset 0),
// or null to take it here.
void input_begin(Input& input, int fd, bool map, const struct stat* opened = nullptr);
// Moves the window on: its undecided end (window.carried bytes) comes first in the
// next one, then new bytes, mapped or read. Counts them into result.bytes_read; a
// read error ends the input. Sets result.input_changed once the input is seen to
// have shrunk; the pass then stops without deciding the window.
void next_window(Input& input, PassResult& result);
// A hole of at least this many bytes is worth going past without reading it: the
// mapped window is cut just past its start, and the pass may go on near its end.
constexpr std::int64_t HOLE_SKIP_MIN = 1024 * 1024;
// Asks an input that is a regular file to look for its holes (SEEK_HOLE, SEEK_DATA)
// and to end each window a little past the start of one of at least HOLE_SKIP_MIN
// bytes, so that the pass can step over it (input_skip) rather than read its zeros.
void input_find_holes(Input& input);
// Where the hole that holds the input's byte at stream_offset (counted from where the
// pass began) ends, in the same count; -1 when that byte is data, or in a hole shorter
// than HOLE_SKIP_MIN, or the input is not a file looking for holes.
std::int64_t input_hole_end(Input& input, std::int64_t stream_offset);
// The next window begins at stream_offset (past the window in hand, before the end of
// a hole input_hole_end gave), nothing carried: the bytes between are taken as zeros,
// not read. False, with nothing changed, where the read offset cannot be moved there.
bool input_skip(Input& input, std::int64_t stream_offset, PassResult& result);
// Leaves no file mapped; sets result.input_changed when the mapped file lost pages
// while the pass read them (and then clears the write error that caused).
void input_end(Input& input, PassResult& result);
// True once a page of the mapped input vanished under the pass (the file shrank) and
// zero bytes took its place: nothing decided since may be written or reported.
// Cheap: a load of a flag the fault handler sets.
bool input_vanished();

// Windows of regular files mapped outside a pass, read straight from the page cache
// (--diff reads OLD and NEW side by side through two). Each is guarded as the pass's
// window is: a SIGBUS inside it (its file shrank, or a page could not be read) maps
// zeros over it, so the read goes on, and marks it lost.
constexpr int SIDE_WINDOWS = 2;
// 2 MiB, as the page cache's large folios, which a window then maps whole: --diff of
// a 1 GiB pair took 1.42 s with 1 MiB windows, 1.29-1.33 s with 2 MiB and with 4 MiB.
// The two hold no more pages than the pass's window, so a run's peak RSS stays the pass's.
constexpr std::int64_t SIDE_WINDOW_LEN = 2 * 1024 * 1024;
// Maps [offset, offset + length) of fd (length at most SIDE_WINDOW_LEN) as side window
// `slot`, in place of what it held; null when that fails (the caller reads instead).
const unsigned char* map_side_window(int slot, int fd, std::int64_t offset, std::int64_t length);
// Whether side window `slot` lost its pages since it was mapped.
bool side_window_lost(int slot);
// Unmaps the side windows and takes the guard away.
void unmap_side_windows();
