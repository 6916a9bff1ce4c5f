// The pass's sink: where decided bytes go. Copy: unchanged spans of at least
// DIRECT_SPAN bytes are written straight from the window; shorter ones and
// replacements are gathered in obuf. Everything waiting goes out in one writev
// before the window moves on, or when obuf or the iovec table is full. Count and
// List write no data; Overwrite writes the changed bytes back into the input.
// The hot functions are inline here; the sink's state belongs to this module.
#pragma once

#include <sys/uio.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

#include "engine/pass_types.h"

constexpr int DIRECT_SPAN = 512;  // shorter spans are copied: an iovec each would cost more
// Gathered bytes written at once. To a regular file, OBUF_LEN: the file system's
// cost goes by writes and by the page-cache folios a write allocates, which are as
// large as the write allows (ext4, 96 MiB, dense -s DEADBEEF -r BEEF, kernel cycles
// of the run, 10 runs: 290M at 64 KiB, 195M at 256 KiB, 155M at 1 MiB, 185M at 2 MiB,
// which no longer stays in the cache; hyphens deleted 226M at 64 KiB, 158M at 1 MiB).
// To anything else, OBUF_STREAM_LEN (half of a read), so that a pipe or a terminal
// is not kept waiting for more.
constexpr int OBUF_LEN = 1024 * 1024;
constexpr int OBUF_STREAM_LEN = 64 * 1024;
constexpr int COPY_SLACK = 16;  // short copies move a whole 16 bytes
constexpr int IOV_LEN = 1024;   // IOV_MAX on Linux
// Direct spans waiting past this go out at once. With 4 MiB windows, one writev of a
// whole window of rare matches was slower than eight of 512 KiB (64 rules on 96 MiB of
// random bytes, ext4: 247 against 138 ms); flushing at 256 KiB, 512 KiB or 1 MiB all
// took 158-167 ms, as the 512 KiB windows did, and 1 MiB makes the fewest calls.
constexpr int DIRECT_FLUSH = 1024 * 1024;

struct SinkState {
  const PassSettings* settings = nullptr;
  PassResult* result = nullptr;
  bool copying = false;              // output is PassOutput::Copy
  int obuf_limit = OBUF_STREAM_LEN;  // gathered bytes that go out together (see OBUF_LEN)
  int obused = 0;                    // bytes gathered in obuf
  int gathered = 0;                  // of those, the ones already in an iovec
  int iov_used = 0;
  bool direct = false;   // some iovec points into the window, so it must go out before the next
  int direct_bytes = 0;  // bytes of those iovecs
  // The kernel's copy (sink_kernel_copy): spans from kernel_copy_from bytes on are
  // offered to it (INT_MAX: never, as when the input or the output is no regular
  // file, or the output appends, or the kernel refused once), and it copies their
  // whole blocks of kernel_copy_block bytes where input and output offsets agree on
  // where blocks begin. The window's first byte is at file offset window_file_offset.
  int kernel_copy_from = INT_MAX;
  int kernel_copy_block = 1;
  std::int64_t input_start = 0;     // the input's file offset when the pass began
  std::int64_t output_written = 0;  // the output's file offset after the bytes written so far
  std::int64_t written_behind = 0;  // with write_behind: the offset its writing back is started to
  const unsigned char* window_bytes = nullptr;
  std::int64_t window_file_offset = 0;
  // The output is a regular file this pass has to itself from its offset on (at its
  // end when the pass began): skipped zeros become a hole by moving the offset on.
  bool holes = false;
  // With PassSettings::output_limit: the output offset (from the pass's first byte out)
  // of the next byte written, and of the bytes kept past the limit, how many.
  std::int64_t output_at = 0;
  int overhang_length = 0;
};

// The sink's own state, here only so that the inline functions below can reach it.
extern SinkState sink;
// Past OBUF_LEN: room for one more replacement and the slack of a fixed-size copy.
extern std::array<unsigned char, OBUF_LEN + MAX_PATTERN + COPY_SLACK> obuf;
extern std::array<iovec, IOV_LEN> iov;

// Starts a pass: nothing waiting.
void sink_begin(const PassSettings& settings, PassResult& result);
// Why copy_file_range may fail where writing the bytes would not: no such call,
// descriptors or file systems it cannot join (EXDEV, EINVAL, EOPNOTSUPP), or an
// output the kernel will not copy into (EBADF: opened to append, checked first too).
bool kernel_refuses_copy(int error);
// Writes everything waiting. Returns false, with the error noted, when a write fails.
bool sink_flush();
// The window the next spans come from, whose first byte is at stream_offset in the input.
void sink_window(const unsigned char* bytes, std::int64_t stream_offset);
// Input bytes that go through unchanged, their whole blocks copied by the kernel
// from the input file after everything waiting is written, the rest written as
// any span is. Where the kernel will not copy, this span and all later ones go the
// ordinary way.
bool sink_kernel_copy(const unsigned char* bytes, int n);
// n unchanged zero bytes of the input that were not read (a hole): a hole in the
// output where it may have one (SinkState::holes), else written as zeros. Count,
// List and Overwrite have nothing to do. False when a write failed.
bool sink_zeros(std::int64_t n);
// With PassSettings::output_limit: the bytes kept past it (n of them, at most MAX_PATTERN).
const unsigned char* sink_overhang(int& n);
// A selected match: its reports, its listing line, and its replacement (or, for
// Overwrite, the changed bytes written back). False when a write failed.
bool sink_match(int rule_index, const unsigned char* matched, std::int64_t first_offset);

// The hot functions, a copy of its own in each file that uses them (an unnamed
// namespace): the matcher is compiled once per instruction set (scan_variant.h),
// and one shared inline copy could carry instructions another variant's processor lacks.
namespace {

// Puts the gathered bytes not yet in an iovec into one.
inline void close_gathering() {
  if (sink.obused == sink.gathered) return;
  iov[static_cast<std::size_t>(sink.iov_used++)] = {
      obuf.data() + sink.gathered, static_cast<std::size_t>(sink.obused - sink.gathered)};
  sink.gathered = sink.obused;
}

// Gathers n bytes (at most MAX_PATTERN) into obuf. Sources have COPY_SLACK
// readable bytes past their end, so up to 16 bytes move in one fixed copy.
inline bool sink_gather(const unsigned char* bytes, int n) {
  if (sink.obused + n > sink.obuf_limit && !sink_flush()) return false;
  unsigned char* to = obuf.data() + sink.obused;
  if (n <= COPY_SLACK) {
    std::memcpy(to, bytes, COPY_SLACK);
  } else {
    std::memcpy(to, bytes, static_cast<std::size_t>(n));
  }
  sink.obused += n;
  return true;
}

// Unchanged input bytes through the writev: gathered, or an iovec of their own.
inline bool sink_write_span(const unsigned char* bytes, int n) {
  if (n < DIRECT_SPAN) return sink_gather(bytes, n);
  // Room for the gathered bytes before it, this span, and the gathered bytes that
  // may follow: close_gathering always finds a free iovec.
  if (sink.iov_used + 3 > IOV_LEN && !sink_flush()) return false;
  close_gathering();
  iov[static_cast<std::size_t>(sink.iov_used++)] = {const_cast<unsigned char*>(bytes),
                                                    static_cast<std::size_t>(n)};
  sink.direct = true;
  sink.direct_bytes += n;
  return sink.direct_bytes < DIRECT_FLUSH || sink_flush();
}

// Input bytes that go through unchanged.
inline bool sink_copy(const unsigned char* bytes, int n) {
  if (n <= 0 || !sink.copying) return true;
  if (n >= sink.kernel_copy_from) return sink_kernel_copy(bytes, n);
  return sink_write_span(bytes, n);
}

// Bytes written in place of a match.
inline bool sink_put(const unsigned char* bytes, int n) {
  if (n <= 0 || !sink.copying) return true;
  return sink_gather(bytes, n);
}

// For writers that fill obuf themselves (a batch of matches): at least n bytes of
// room (n at most OBUF_STREAM_LEN), flushing first when there is less. Returns false when
// that flush failed. Bytes are then written at sink_cursor() and kept by sink_commit;
// up to MAX_PATTERN + COPY_SLACK bytes past the room may be written as scratch.
inline bool sink_reserve(int n) {
  return sink.obused + n <= sink.obuf_limit || sink_flush();
}
inline int sink_room() {
  return sink.obuf_limit - sink.obused;
}
inline unsigned char* sink_cursor() {
  return obuf.data() + sink.obused;
}
inline void sink_commit(int n) {
  sink.obused += n;
}

}  // namespace
