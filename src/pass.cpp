// The pass, in three parts that meet in run_pass:
//   scanner (scanner.h): where in a stretch of bytes a match can start;
//   matcher: decides matches from those starts, by the run's matching rule;
//   sink:    where decided bytes go: the output descriptor, nowhere, or back into the file.
// The way through them is chosen once per pass, in make_plan.
#include "pass.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "scanner.h"

namespace REBYTE_SCAN_NS {
namespace {

// ---------------------------------------------------------------- input ----
// Two ways in, both handing the matcher a window of bytes whose undecided end
// (an attempt that runs past it, shorter than the longest pattern) comes back
// at the front of the next window:
//
// Read: bytes are read straight from the descriptor into ibuf, after a head
// room of MAX_PATTERN bytes into which the undecided end is moved before the
// next read. Pipes, terminals, devices, and whatever a file has grown by.
//
// Mapped: a regular file is mapped MAP_LEN bytes at a time, each window
// starting at the page that holds the first undecided byte, and unchanged spans
// are written straight from the mapping, so each byte is copied once, as cat's
// in-kernel copy does. Measured on 96 MiB of random data, output to a new file:
// read and writev took about 2 times as long as cat, the mapping about 1.3 times.
// The region is reserved two pages longer than a window, so the scanner's
// reads past the end of a window land in readable memory.
// A plain read/write copy of 96 MiB here: 64 KiB and 1 MiB were slower, 256 KiB no faster.
constexpr int READ_LEN = 128 * 1024;
constexpr int HEAD_ROOM = MAX_PATTERN;
alignas(64) std::array<unsigned char, HEAD_ROOM + READ_LEN + SCAN_OVERREAD> ibuf;

constexpr std::int64_t PAGE = 4096;
constexpr std::int64_t MAP_LEN = 512 * 1024;    // resident while mapped; keeps RSS under 3 MiB
constexpr std::int64_t MAP_FROM = 4 * MAP_LEN;  // smaller files are read, as pipes are
unsigned char* map_region = nullptr;            // MAP_LEN + 2 pages, reserved at first use
const unsigned char* readable_end = nullptr;    // the end of what the current window may read

struct MappedInput {
  bool active = false;
  std::int64_t start = 0;  // file offset of the first byte of the input
  std::int64_t size = 0;   // file size when the pass began
  std::int64_t next = 0;   // file offset of the first byte not yet decided
  std::int64_t end = 0;    // file offset after the last byte mapped so far
};

MappedInput open_mapped(int fd) {
  MappedInput mapped;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return mapped;
  const off_t start = lseek(fd, 0, SEEK_CUR);
  if (start < 0 || status.st_size - start < MAP_FROM) return mapped;
  if (map_region == nullptr) {
    void* reserved = mmap(nullptr, static_cast<std::size_t>(MAP_LEN + 2 * PAGE), PROT_READ,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) return mapped;
    map_region = static_cast<unsigned char*>(reserved);
  }
  mapped = {true, start, status.st_size, start, start};
  return mapped;
}

// Maps the next window; false (the rest then goes through read) past the
// file's first size or when the mapping fails.
bool map_window(MappedInput& mapped, int fd, unsigned char*& window, int& end) {
  const std::int64_t from = mapped.next / PAGE * PAGE;
  const std::int64_t length = std::min(MAP_LEN, mapped.size - from);
  if (from + length <= mapped.end) return false;  // nothing new: only undecided bytes are left
  void* at = mmap(map_region, static_cast<std::size_t>(length), PROT_READ,
                  MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd, from);
  if (at == MAP_FAILED) return false;
  window = map_region + (mapped.next - from);
  end = static_cast<int>(from + length - mapped.next);
  mapped.end = from + length;
  readable_end = map_region + MAP_LEN + 2 * PAGE;
  return true;
}

// Gives the region back its anonymous pages, so no file stays mapped after the pass.
void unmap_windows() {
  if (map_region == nullptr) return;
  mmap(map_region, static_cast<std::size_t>(MAP_LEN + 2 * PAGE), PROT_READ,
       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
}

struct Window {
  unsigned char* bytes = nullptr;
  int end = 0;
  bool final = false;  // no byte follows: the input has ended
  int carried = 0;     // undecided bytes at the end of the window, set by the caller
};

// Moves the window on: its undecided end comes first in the next one, then new
// bytes, mapped or read. Counts them into result.bytes_read; a read error ends the input.
void next_window(int fd, MappedInput& mapped, Window& window, PassResult& result) {
  const int carried = window.carried;
  if (mapped.active) {
    mapped.next += window.end - carried;
    if (map_window(mapped, fd, window.bytes, window.end)) {
      result.bytes_read = mapped.next - mapped.start + window.end;  // the window begins at next
      return;
    }
    // Past the mapped part the file is read on, from where the mapping ended.
    mapped.active = false;
    if (window.bytes != nullptr) {
      std::memmove(ibuf.data() + HEAD_ROOM - carried, window.bytes + window.end - carried,
                   static_cast<std::size_t>(carried));
    }
    unmap_windows();
    if (lseek(fd, mapped.start + result.bytes_read, SEEK_SET) < 0) result.read_errno = errno;
  } else if (window.bytes != nullptr) {
    std::memmove(ibuf.data() + HEAD_ROOM - carried, window.bytes + window.end - carried,
                 static_cast<std::size_t>(carried));
  }
  ssize_t n = 0;
  do {
    n = result.read_errno == 0 ? read(fd, ibuf.data() + HEAD_ROOM, READ_LEN) : 0;
  } while (n < 0 && errno == EINTR);
  if (n < 0) result.read_errno = errno;
  const int got = n > 0 ? static_cast<int>(n) : 0;
  result.bytes_read += got;
  window = {ibuf.data() + HEAD_ROOM - carried, carried + got, got == 0, carried};
  readable_end = ibuf.data() + ibuf.size();
}

// ----------------------------------------------------------------- plan ----
// Chosen once per pass from the settings:
//
//   plain          no reports, no listing, every match selected, output copied,
//                  no find-only rule and no replace mask: a match only queues its
//                  replacement (every benchmark data set of the README).
//   wide           one rule: positions are decided 64 at a time by the first/last
//                  byte prefilter (random, dense, text, the two length-changing sets).
//   pairs          several rules: the two-byte table finds the starts (the 16-rule
//                  and 64-rule sets).
//   batched        one rule, plain, with a search string and a replacement of at most
//                  16 bytes: when no start (classic) or match (rules) lies inside another, all
//                  matches of 64 positions are queued together with fixed-size copies
//                  (dense and text; in one run dense went from 4.6 to 2.5 times cat's time).
struct Plan {
  bool plain = false;
  bool wide = false;
  bool pairs = false;
  bool batched = false;
};

// ----------------------------------------------------------------- sink ----
// Copy: unchanged spans of at least DIRECT_SPAN bytes are written straight from
// ibuf; shorter ones and replacements are gathered in obuf. Everything waiting
// goes out in one writev before ibuf is refilled, or when obuf or the iovec
// table is full.
constexpr int DIRECT_SPAN = 512;     // shorter spans are copied: an iovec each would cost more
constexpr int OBUF_LEN = 64 * 1024;  // gathered bytes written at once; half of a read
constexpr int COPY_SLACK = 16;       // short copies move a whole 16 bytes
constexpr int IOV_LEN = 1024;        // IOV_MAX on Linux
std::array<unsigned char, OBUF_LEN + MAX_PATTERN + COPY_SLACK> obuf;
std::array<iovec, IOV_LEN> iov;

struct SinkState {
  const PassSettings* settings = nullptr;
  PassResult* result = nullptr;
  bool copying = false;  // output is PassOutput::Copy
  int obused = 0;        // bytes gathered in obuf
  int gathered = 0;      // of those, the ones already in an iovec
  int iov_used = 0;
  bool direct = false;  // some iovec points into the window, so it must go out before the next
};
SinkState sink;

// Puts the gathered bytes not yet in an iovec into one.
inline void close_gathering() {
  if (sink.obused == sink.gathered) return;
  iov[sink.iov_used++] = {obuf.data() + sink.gathered,
                          static_cast<std::size_t>(sink.obused - sink.gathered)};
  sink.gathered = sink.obused;
}

// Writes everything waiting. Returns false, with the error noted, when a write fails.
bool sink_flush() {
  close_gathering();
  int first = 0;
  while (first < sink.iov_used) {
    const ssize_t done =
        writev(sink.settings->output_fd, iov.data() + first, sink.iov_used - first);
    if (done < 0) {
      if (errno == EINTR) continue;
      sink.result->write_errno = errno;
      for (int k = first; k < sink.iov_used; ++k) {
        sink.result->unwritten += static_cast<std::int64_t>(iov[k].iov_len);
      }
      return false;
    }
    auto left = static_cast<std::size_t>(done);
    while (first < sink.iov_used && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  sink.iov_used = 0;
  sink.obused = 0;
  sink.gathered = 0;
  sink.direct = false;
  return true;
}

// Gathers n bytes (at most MAX_PATTERN) into obuf. Sources have COPY_SLACK
// readable bytes past their end, so up to 16 bytes move in one fixed copy.
inline bool sink_gather(const unsigned char* bytes, int n) {
  if (sink.obused + n > OBUF_LEN && !sink_flush()) return false;
  unsigned char* to = obuf.data() + sink.obused;
  if (n <= COPY_SLACK) {
    std::memcpy(to, bytes, COPY_SLACK);
  } else {
    std::memcpy(to, bytes, static_cast<std::size_t>(n));
  }
  sink.obused += n;
  return true;
}

// Input bytes that go through unchanged.
inline bool sink_copy(const unsigned char* bytes, int n) {
  if (n <= 0 || !sink.copying) return true;
  if (n < DIRECT_SPAN) return sink_gather(bytes, n);
  // Room for the gathered bytes before it, this span, and the gathered bytes that
  // may follow: close_gathering always finds a free iovec.
  if (sink.iov_used + 3 > IOV_LEN && !sink_flush()) return false;
  close_gathering();
  iov[sink.iov_used++] = {const_cast<unsigned char*>(bytes), static_cast<std::size_t>(n)};
  sink.direct = true;
  return true;
}

// Bytes written in place of a match.
inline bool sink_put(const unsigned char* bytes, int n) {
  if (n <= 0 || !sink.copying) return true;
  return sink_gather(bytes, n);
}

void list_line(int rule, std::int64_t first_offset, const unsigned char* matched, int n) {
  const PassSettings& settings = *sink.settings;
  std::FILE* out = settings.listing;
  std::fprintf(out, "%s0x%08llx: ", settings.list_prefix,
               static_cast<unsigned long long>(first_offset));
  if (settings.rules->count > 1) std::fprintf(out, "rule %d: ", rule + 1);
  static constexpr char digits[] = "0123456789abcdef";
  for (int k = 0; k < n; ++k) {
    if (k > 0) std::fputc(' ', out);
    std::fputc(digits[matched[k] >> 4], out);
    std::fputc(digits[matched[k] & 15], out);
  }
  std::fputc('\n', out);
}

// Writes "%02x " for each byte, then a newline.
void hex_dump_line(std::FILE* stream, const unsigned char* bytes, int n) {
  constexpr int CHUNK = 256;  // bytes formatted per fputs
  char line[CHUNK * 3 + 2];
  for (int start = 0; start < n || start == 0; start += CHUNK) {
    int used = 0;
    for (int k = start; k < n && k < start + CHUNK; ++k) {
      static constexpr char digits[] = "0123456789abcdef";
      line[used++] = digits[bytes[k] >> 4];
      line[used++] = digits[bytes[k] & 15];
      line[used++] = ' ';
    }
    if (start + CHUNK >= n) line[used++] = '\n';
    line[used] = '\0';
    std::fputs(line, stream);
  }
}

std::array<unsigned char, MAX_PATTERN + COPY_SLACK> masked_result;  // a replacement with its match

// Writes back the bytes of a same-length replacement that differ from the file.
bool overwrite_match(const unsigned char* matched, const unsigned char* written, int n,
                     std::int64_t first_offset) {
  int first = 0;
  while (first < n && matched[first] == written[first]) ++first;
  if (first == n) return true;
  int last = n - 1;
  while (matched[last] == written[last]) --last;
  const int fd = sink.settings->input_fd;
  for (int done = first; done <= last;) {
    const ssize_t wrote =
        pwrite(fd, written + done, static_cast<std::size_t>(last + 1 - done), first_offset + done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      sink.result->write_errno = errno;
      sink.result->unwritten = last + 1 - done;
      return false;
    }
    done += static_cast<int>(wrote);
  }
  sink.result->changed = true;
  return true;
}

// A selected match: its reports, its listing line, and its replacement.
bool sink_match(int rule_index, const unsigned char* matched, std::int64_t first_offset) {
  const PassSettings& settings = *sink.settings;
  const Rule& rule = settings.rules->rules[static_cast<std::size_t>(rule_index)];
  const int s = rule.length;
  const auto last = static_cast<unsigned long long>(first_offset + s - 1);
  std::FILE* reports = settings.reports;
  if (settings.verbosity >= 1) {
    if (settings.rules->count > 1) {
      std::fprintf(reports, "match: 0x%08llx: rule %d: ", last, rule_index + 1);
    } else {
      std::fprintf(reports, "match: 0x%08llx: ", last);
    }
    hex_dump_line(reports, matched, s);
  }
  if (settings.output == PassOutput::List) list_line(rule_index, first_offset, matched, s);
  if (rule.find_only) return sink_copy(matched, s);
  if (!rule.has_replacement) return true;  // the match is left out
  const unsigned char* R = rule.replacement;
  const int r = rule.replacement_length;
  const int q = rule.replace_mask_length;
  if (q > 0) {
    const unsigned char* Q = rule.replace_mask;
    for (int j = 0; j < q; ++j) {
      masked_result[j] = static_cast<unsigned char>((Q[j] & R[j]) | (~Q[j] & matched[j]));
    }
    if (settings.verbosity >= 4) {
      std::fputs("source string:  ", reports);
      hex_dump_line(reports, matched, s);
      std::fputs("replace string: ", reports);
      hex_dump_line(reports, R, r);
      std::fputs("replace mask:   ", reports);
      hex_dump_line(reports, rule.replace_mask, q);
      std::fputs("result:         ", reports);
      hex_dump_line(reports, masked_result.data(), q);
    }
  }
  bool ok = true;
  if (settings.output == PassOutput::Overwrite) {
    std::copy(R + q, R + r, masked_result.begin() + q);
    ok = overwrite_match(matched, masked_result.data(), r, first_offset);
  } else {
    ok = sink_put(masked_result.data(), q) && sink_put(R + q, r - q);
  }
  if (settings.verbosity >= 3) {
    std::fprintf(reports, "replacement (mask): 0x%08llx: ", last);
    hex_dump_line(reports, masked_result.data(), q);
    std::fprintf(reports, "replacement (nonmask): 0x%08llx: ", last);
    hex_dump_line(reports, R + q, r - q);
  }
  return ok;
}

// -------------------------------------------------------------- matcher ----
Scanner scanner;
Plan plan;
std::array<std::int64_t, MAX_RULES> found;  // matches found per rule, selected or not

// How many bytes from at, at most min(rule length, available), agree with the rule.
inline int agreeing_prefix(const Rule& rule, const unsigned char* at, int available) {
  const int limit = std::min(rule.length, available);
  int j = 0;
  while (j < limit && (at[j] & rule.mask[j]) == rule.value[j]) ++j;
  return j;
}

// A match of rule k at `at`: selected ones go to the sink, the others through unchanged.
inline bool take(int k, const unsigned char* at, std::int64_t first_offset) {
  const auto index = static_cast<std::size_t>(k);
  const Rule& rule = sink.settings->rules->rules[index];
  if (plan.plain) {
    ++sink.result->selected[index];
    return sink_put(rule.replacement, rule.replacement_length);
  }
  const Selection& selection = sink.settings->selection;
  const std::int64_t nth = ++found[index];
  if (nth <= selection.skip || nth - selection.skip > selection.max) {
    return sink_copy(at, rule.length);
  }
  ++sink.result->selected[index];
  return sink_match(k, at, first_offset);
}

// What a stretch of the window leaves to the next block: the bytes before
// `undecided` have gone to the sink.
struct Decided {
  int undecided;  // first position not decided (limit when all were)
  bool ok;        // false: a write failed
};

// Room in obuf that one batch may fill after the run before its first match: 64
// input bytes, a replacement for each position, and the scratch of the last copies.
constexpr int BATCH_ROOM = SCAN_WIDTH + SCAN_WIDTH * COPY_SLACK + SCAN_WIDTH + COPY_SLACK;

// Writes a run of up to 64 bytes and then up to 16 bytes of next right after
// it, in fixed-size moves; what they write past those bytes is scratch.
inline void copy_run_then(unsigned char* to, const unsigned char* run, int run_length,
                          const unsigned char* next) {
  std::memcpy(to, run, SCAN_WIDTH);
  std::memcpy(to + run_length, next, COPY_SLACK);
}

enum class Batch { NotIndependent, Queued, WriteFailed };

// Queues, for the 64 positions from base, the bytes before each match and the
// replacement in its place, when no attempt starting in the first 65 - s
// positions contains another start: those attempts are then independent, and
// the ones that fail leave their bytes to pass through. The caller goes on
// from base + 65 - s.
// Bit k: some bit of bits lies 1 to s - 1 positions after position k.
inline std::uint64_t bits_within(std::uint64_t bits, int s) {
  if (s <= 1) return 0;
  std::uint64_t within = bits >> 1;
  int reach = 1;
  for (; reach * 2 <= s - 1; reach *= 2) within |= within >> reach;
  if (reach < s - 1) within |= within >> (s - 1 - reach);
  return within;
}

// The matches of a batch among the candidates `whole` (positions whose first byte
// agrees, at least), or NOT_INDEPENDENT (which
// 64 matches of a one-byte rule also read as: they then go the ordinary way).
constexpr std::uint64_t NOT_INDEPENDENT = ~std::uint64_t{0};
inline std::uint64_t batch_matches(const unsigned char* window, int base, std::uint64_t starts,
                                   std::uint64_t whole) {
  const Rule& rule = sink.settings->rules->rules[0];
  const int s = rule.length;
  const std::uint64_t early = low_bits(SCAN_WIDTH + 1 - s);
  const bool no_retry = sink.settings->matching == Matching::NoRetry;
  // The classic rule: no start inside an attempt, which would end it early.
  if (no_retry && (starts & early & bits_within(starts, s)) != 0) return NOT_INDEPENDENT;
  std::uint64_t matched = 0;
  if (scanner.tested_bytes > 0) {
    matched = match_bits_past_first(scanner, window + base) & whole;
  } else {
    for (std::uint64_t rest = whole & early; rest != 0; rest &= rest - 1) {
      const int bit = __builtin_ctzll(rest);
      matched |= std::uint64_t{rule_agrees(scanner, rule, 0, window + base + bit)} << bit;
    }
  }
  // Leftmost-first: no match inside another, which the first would take.
  if (!no_retry && (matched & early & bits_within(matched, s)) != 0) return NOT_INDEPENDENT;
  return matched & early;
}

// Queues the bytes before each match of the batch and the replacement in its place.
// Short runs are copied in fixed-size moves; the first few matches without a
// branch on how many there are: a step without a match copies into scratch and
// keeps nothing (dense input has 2 to 4 a batch).
inline bool queue_batch(const unsigned char* window, int base, std::uint64_t matched, int& copied) {
  const Rule& rule = sink.settings->rules->rules[0];
  const int s = rule.length;
  const unsigned char* const R = rule.replacement;
  const int r = rule.replacement_length;
  std::int64_t& selected = sink.result->selected[0];
  if (sink.obused + BATCH_ROOM + DIRECT_SPAN > OBUF_LEN && !sink_flush()) return false;
  // A long run before the first match: written straight from the window when it is
  // long enough, otherwise moved 64 bytes at a time until what is left is short.
  const int first_start = base + __builtin_ctzll(matched);
  if (first_start - copied >= DIRECT_SPAN) {
    if (!sink_copy(window + copied, first_start - copied)) return false;
    copied = first_start;
  }
  for (; first_start - copied > SCAN_WIDTH; copied += SCAN_WIDTH) {
    std::memcpy(obuf.data() + sink.obused, window + copied, SCAN_WIDTH);
    sink.obused += SCAN_WIDTH;
  }
  constexpr int UNROLLED = 4;
  if (sink.obused + BATCH_ROOM + UNROLLED * (SCAN_WIDTH + COPY_SLACK) <= OBUF_LEN) {
    for (int step = 0; step < UNROLLED; ++step) {
      const int keep = matched != 0 ? -1 : 0;  // all bits, or none: masks, not multiplies
      const int start = base + __builtin_ctzll(matched | (std::uint64_t{1} << 63));
      const int pending = (start - copied) & keep;
      copy_run_then(obuf.data() + sink.obused, window + copied, pending, R);
      sink.obused += (pending + r) & keep;
      copied += (start + s - copied) & keep;
      selected -= keep;
      matched &= matched - 1;
    }
  }
  for (; matched != 0; matched &= matched - 1) {
    ++selected;
    const int start = base + __builtin_ctzll(matched);
    const int pending = start - copied;
    if (pending <= SCAN_WIDTH && sink.obused + BATCH_ROOM <= OBUF_LEN) {
      copy_run_then(obuf.data() + sink.obused, window + copied, pending, R);
      sink.obused += pending + r;
    } else if (!sink_copy(window + copied, pending) || !sink_put(R, r)) {
      return false;
    }
    copied = start + s;
  }
  return true;
}

inline Batch queue_independent_matches(const unsigned char* window, int base, std::uint64_t starts,
                                       std::uint64_t whole, int& copied) {
  const std::uint64_t matched = batch_matches(window, base, starts, whole);
  if (matched == NOT_INDEPENDENT) return Batch::NotIndependent;
  if (matched == 0) return Batch::Queued;
  return queue_batch(window, base, matched, copied) ? Batch::Queued : Batch::WriteFailed;
}

// Past 64 positions without a start (or, for rules, a candidate): when the first
// byte is exact, the C library's memchr reaches the next one sooner than 64-byte steps.
inline int skip_past_no_starts(const unsigned char* window, int pos, int limit) {
  if (!scanner.exact_first || pos >= limit) return pos;
  const void* next =
      std::memchr(window + pos, scanner.first.value, static_cast<std::size_t>(limit - pos));
  return next == nullptr ? limit
                         : static_cast<int>(static_cast<const unsigned char*>(next) - window);
}

// The classic rule: an attempt that fails copies its bytes and the failed byte
// through, and the next attempt starts after the failed byte. 64 positions
// are looked at together; a start whose last byte disagrees fails
// somewhere before its end, and when no other start lies inside it, where it
// fails makes no difference: its bytes all go through.
Decided decide_no_retry(const unsigned char* window, int pos, int limit, bool final,
                        std::int64_t window_offset) {
  const Rule& rule = sink.settings->rules->rules[0];
  const int s = rule.length;
  // Whether the 64-byte test of the last byte at base stays inside what may be read.
  const unsigned char* const last_test_end = readable_end - SCAN_WIDTH - s + 1;
  // Blocks are tested whole while they lie before limit and what they read is readable.
  const int quiet_end =
      static_cast<int>(std::min<std::ptrdiff_t>(limit, last_test_end - window + SCAN_WIDTH));
  int copied = pos;
  while (pos < limit) {
    pos = skip_quiet_blocks(scanner, window, pos, quiet_end, scanner.tail);
    if (pos >= limit) break;
    const int base = pos;
    const std::uint64_t starts = start_bits(scanner, window + base) & low_bits(limit - base);
    if (starts == 0) {
      pos = skip_past_no_starts(window, base + SCAN_WIDTH, limit);
      continue;
    }
    // Starts whose whole pattern fits before limit and whose last byte agrees.
    std::uint64_t whole = starts & low_bits(limit - s + 1 - base);
    const bool tested = window + base <= last_test_end;
    // A batch of a short pattern tests its every byte, the last one included.
    const bool batch = plan.batched && tested && base + SCAN_WIDTH <= limit;
    if (tested && s > 1 && !(batch && scanner.tested_bytes > 0)) {
      whole &= end_bits(scanner, window + base);
    }
    if (batch) {
      const Batch queued = queue_independent_matches(window, base, starts, whole, copied);
      if (queued == Batch::WriteFailed) return {base, false};
      if (queued == Batch::Queued) {
        pos = std::max(copied, base + SCAN_WIDTH + 1 - s);
        continue;
      }
      if (s > 1 && scanner.tested_bytes > 0) whole &= end_bits(scanner, window + base);
    }
    for (std::uint64_t rest = starts; rest != 0; rest &= rest - 1) {
      const int bit = __builtin_ctzll(rest);
      const int start = base + bit;
      if (start < pos) continue;  // inside an earlier attempt or match
      const bool candidate = ((whole >> bit) & 1) != 0;
      const bool fits = start + s <= limit;
      // No other start within the attempt: known only when it ends in these 64 bytes.
      const bool alone = bit + s <= SCAN_WIDTH && ((starts >> bit >> 1) & low_bits(s - 1)) == 0;
      if (tested && fits && !candidate && alone) continue;
      const int j = candidate && rule_agrees(scanner, rule, 0, window + start)
                        ? s
                        : agreeing_prefix(rule, window + start, limit - start);
      if (j == s) {
        if (!sink_copy(window + copied, start - copied) ||
            !take(0, window + start, window_offset + start)) {
          return {start, false};
        }
        pos = copied = start + s;
      } else if (start + j == limit) {
        if (!final) return {start, sink_copy(window + copied, start - copied)};
        pos = limit;  // the attempt ends with the data: its bytes go through
        break;
      } else {
        pos = start + j + 1;  // the failed byte goes through and is not tried again
      }
    }
    pos = std::max(pos, base + SCAN_WIDTH);
  }
  return {limit, sink_copy(window + copied, limit - copied)};
}

// Tries the rules in order at start; returns the winner, -1 for none, or -2
// when an earlier rule may still match once more bytes arrive.
inline int first_rule_at(const RuleTable& rules, const unsigned char* at, int available,
                         bool final) {
  if (available >= scanner.longest && rules.count > 1) {
    // All of every rule is there: only the rules that accept the first byte are tried.
    const auto& candidates = scanner.rules_by_first[at[0]];
    for (int word = 0; word * 64 < rules.count; ++word) {
      for (std::uint64_t rest = candidates[static_cast<std::size_t>(word)]; rest != 0;
           rest &= rest - 1) {
        const int k = word * 64 + __builtin_ctzll(rest);
        if (rule_agrees(scanner, rules.rules[static_cast<std::size_t>(k)], k, at)) return k;
      }
    }
    return -1;
  }
  for (int k = 0; k < rules.count; ++k) {
    const Rule& rule = rules.rules[static_cast<std::size_t>(k)];
    const int j = agreeing_prefix(rule, at, available);
    if (j == rule.length) return k;
    if (j == available && !final) return -2;
  }
  return -1;
}

// Rules: at each position the first rule that matches there wins; where none
// does, the byte goes through and matching goes on at the next byte. With one
// rule only positions where its first and last bytes agree are tried; with
// several, positions whose first two bytes can begin one.
Decided decide_leftmost_first(const unsigned char* window, int pos, int limit, bool final,
                              std::int64_t window_offset) {
  const RuleTable& rules = *sink.settings->rules;
  const int s = rules.rules[0].length;
  const unsigned char* const last_test_end = readable_end - SCAN_WIDTH - s + 1;
  // Blocks of positions at which the whole pattern fits before limit, and readable.
  const int quiet_end = static_cast<int>(
      std::min<std::ptrdiff_t>(limit - s + 1, last_test_end - window + SCAN_WIDTH));
  int copied = pos;
  while (pos < limit) {
    if (plan.wide) pos = skip_quiet_blocks(scanner, window, pos, quiet_end, 0);
    int start = pos;
    if (plan.wide && pos + s <= limit && window + pos <= last_test_end) {
      // Whole 64-position steps while the pattern fits before limit.
      const std::uint64_t fit = low_bits(limit - s + 1 - pos);
      const std::uint64_t candidates = candidate_bits(scanner, window + pos) & fit;
      if (candidates == 0) {
        pos += std::min(SCAN_WIDTH, limit - s + 1 - pos);
        pos = skip_past_no_starts(window, pos, limit - s + 1);
        continue;
      }
      if (plan.batched && pos + SCAN_WIDTH <= limit) {
        const int base = pos;
        const Batch batch = queue_independent_matches(window, base, 0, candidates, copied);
        if (batch == Batch::WriteFailed) return {base, false};
        if (batch == Batch::Queued) {
          pos = std::max(copied, base + SCAN_WIDTH + 1 - s);
          continue;
        }
      }
      start = pos + __builtin_ctzll(candidates);
    } else if (plan.pairs) {
      start = next_pair_start(scanner, window, pos, limit);
      if (start >= limit) break;
    }
    const int winner = first_rule_at(rules, window + start, limit - start, final);
    if (winner == -2) return {start, sink_copy(window + copied, start - copied)};
    if (winner == -1) {
      pos = start + 1;
      continue;
    }
    if (!sink_copy(window + copied, start - copied) ||
        !take(winner, window + start, window_offset + start)) {
      return {start, false};
    }
    pos = copied = start + rules.rules[static_cast<std::size_t>(winner)].length;
  }
  return {limit, sink_copy(window + copied, limit - copied)};
}

// How many bytes at the end of a window are left undecided for the next one.
struct WindowOutcome {
  int carried;
  bool ok;
};

// Decides the window [0, end) whose first byte is at window_offset; final when
// no byte follows it. Bytes outside the searched range go through unchanged.
WindowOutcome decide_window(const unsigned char* window, int end, bool final,
                            std::int64_t window_offset) {
  const Selection& selection = sink.settings->selection;
  const auto from =
      static_cast<int>(std::clamp<std::int64_t>(selection.range_start - window_offset, 0, end));
  const bool range_ends_here = selection.range_end - window_offset <= end;
  const auto limit =
      static_cast<int>(std::clamp<std::int64_t>(selection.range_end - window_offset, from, end));
  if (!sink_copy(window, from)) return {0, false};
  const auto decide =
      sink.settings->matching == Matching::NoRetry ? decide_no_retry : decide_leftmost_first;
  const Decided decided = decide(window, from, limit, final || range_ends_here, window_offset);
  if (!decided.ok) return {0, false};
  if (decided.undecided < limit) return {end - decided.undecided, true};
  return {0, sink_copy(window + limit, end - limit)};
}

Plan make_plan(const PassSettings& settings) {
  const Rule& first = settings.rules->rules[0];
  const RuleTable& rules = *settings.rules;
  Plan chosen;
  chosen.plain = settings.verbosity == 0 && settings.output == PassOutput::Copy &&
                 settings.selection.skip == 0 && settings.selection.max == NO_LIMIT;
  for (int k = 0; k < rules.count; ++k) {
    const Rule& rule = rules.rules[static_cast<std::size_t>(k)];
    if (rule.find_only || rule.replace_mask_length > 0) chosen.plain = false;
  }
  chosen.wide = rules.count == 1;
  chosen.pairs = rules.count > 1;
  chosen.batched = chosen.plain && rules.count == 1 && first.length <= WIDE_SEARCH &&
                   first.replacement_length <= COPY_SLACK;
  return chosen;
}

}  // namespace

// The variant this file was compiled as, from the compiler's target options.
const char* compiled_scan_variant() {
  return REBYTE_SCAN_NAME;
}

void run_pass(const PassSettings& settings, PassResult& result) {
  result = PassResult{};
  sink = SinkState{};
  sink.settings = &settings;
  sink.result = &result;
  sink.copying = settings.output == PassOutput::Copy;
  found.fill(0);
  plan = make_plan(settings);
  make_scanner(*settings.rules, scanner);

  MappedInput mapped = open_mapped(settings.input_fd);
  Window window;
  for (;;) {
    next_window(settings.input_fd, mapped, window, result);
    if (settings.on_progress != nullptr) settings.on_progress(result.bytes_read);
    const WindowOutcome outcome =
        decide_window(window.bytes, window.end, window.final, result.bytes_read - window.end);
    if (!outcome.ok) break;
    // Gathered bytes can wait for more; an output that fits obuf leaves in one write at the end.
    if ((window.final || sink.direct) && !sink_flush()) {
      result.write_failed_at_end = window.final;
      break;
    }
    window.carried = outcome.carried;
    if (window.final) break;
  }
  if (mapped.active) unmap_windows();
  for (int k = 0; k < settings.rules->count; ++k) {
    result.total_selected += result.selected[static_cast<std::size_t>(k)];
  }
}

}  // namespace REBYTE_SCAN_NS
