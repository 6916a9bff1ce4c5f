// The pass, in three parts that meet in run_pass:
//   scanner: where in a stretch of bytes a match can start (stateless);
//   matcher: decides matches from those starts, by the run's matching rule;
//   sink:    where decided bytes go: the output descriptor, nowhere, or back into the file.
#include "pass.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// ---------------------------------------------------------------- input ----
// Bytes are read straight from the descriptor into ibuf, after a head room of
// MAX_PATTERN bytes. What a block leaves undecided (an attempt that runs past
// its end, shorter than the longest pattern) is moved into the head room before
// the next read, so the matcher always sees it joined to the bytes that follow.
constexpr int READ_LEN =
    128 * 1024;  // as cat reads; measured: 64 KiB was 8% slower, 256 KiB no faster
constexpr int HEAD_ROOM = MAX_PATTERN;
constexpr int READ_SLACK = 128;  // the scanner may look up to 80 bytes past the data
alignas(64) std::array<unsigned char, HEAD_ROOM + READ_LEN + READ_SLACK> ibuf;

// ----------------------------------------------------------------- sink ----
// Copy: unchanged spans of at least DIRECT_SPAN bytes are written straight from
// ibuf; shorter ones and replacements are gathered in obuf. Everything waiting
// goes out in one writev before ibuf is refilled.
constexpr int DIRECT_SPAN = 512;     // below this a copy is cheaper than an iovec
constexpr int OBUF_LEN = 64 * 1024;  // gathered bytes; a full obuf is written at once
constexpr int IOV_LEN = 1024;        // IOV_MAX on Linux
std::array<unsigned char, OBUF_LEN + MAX_PATTERN> obuf;
std::array<iovec, IOV_LEN> iov;

struct SinkState {
  const PassSettings* settings = nullptr;
  PassResult* result = nullptr;
  int obused = 0;  // bytes gathered in obuf
  int iov_used = 0;
  std::int64_t waiting = 0;  // bytes in iov
  bool gathering = false;    // the last iovec is the open end of obuf
  bool direct = false;       // some iovec points into ibuf, so it must go out before a refill
};
SinkState sink;

// Writes everything waiting. Returns false, with the error noted, when a write fails.
bool sink_flush() {
  int first = 0;
  while (first < sink.iov_used) {
    const ssize_t done = writev(sink.settings->output_fd, iov.data() + first,
                                std::min(sink.iov_used - first, IOV_LEN));
    if (done < 0) {
      if (errno == EINTR) continue;
      sink.result->write_errno = errno;
      sink.result->unwritten = sink.waiting;
      return false;
    }
    sink.waiting -= done;
    auto left = static_cast<std::size_t>(done);
    while (first < sink.iov_used && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  sink.iov_used = 0;
  sink.obused = 0;
  sink.waiting = 0;
  sink.gathering = false;
  sink.direct = false;
  return true;
}

bool sink_add(const unsigned char* bytes, int n) {
  if (sink.iov_used == IOV_LEN && !sink_flush()) return false;
  iov[sink.iov_used++] = {const_cast<unsigned char*>(bytes), static_cast<std::size_t>(n)};
  sink.waiting += n;
  return true;
}

// Gathers n bytes into obuf (n at most MAX_PATTERN, or any n split up).
bool sink_gather(const unsigned char* bytes, int n) {
  while (n > 0) {
    if (sink.obused >= OBUF_LEN && !sink_flush()) return false;
    const int take = std::min(n, OBUF_LEN + MAX_PATTERN - sink.obused);
    unsigned char* to = obuf.data() + sink.obused;
    std::memcpy(to, bytes, static_cast<std::size_t>(take));
    sink.obused += take;
    if (sink.gathering) {
      iov[sink.iov_used - 1].iov_len += static_cast<std::size_t>(take);
      sink.waiting += take;
    } else {
      if (!sink_add(to, take)) return false;
      sink.gathering = true;
    }
    bytes += take;
    n -= take;
  }
  return true;
}

// Input bytes that go through unchanged.
bool sink_copy(const unsigned char* bytes, int n) {
  if (n <= 0 || sink.settings->output != PassOutput::Copy) return true;
  if (n < DIRECT_SPAN) return sink_gather(bytes, n);
  sink.gathering = false;
  sink.direct = true;
  return sink_add(bytes, n);
}

// Bytes written in place of a match.
bool sink_put(const unsigned char* bytes, int n) {
  if (n <= 0 || sink.settings->output != PassOutput::Copy) return true;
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

std::array<unsigned char, MAX_PATTERN> masked_result;  // a replacement combined with its match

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

void hex_dump_line(std::FILE* stream, const unsigned char* bytes, int n);

// A selected match: its reports, its listing line, and its replacement.
bool sink_match(int rule_index, const unsigned char* matched, std::int64_t first_offset) {
  const PassSettings& settings = *sink.settings;
  const Pattern& rule = settings.rules->rules[static_cast<std::size_t>(rule_index)];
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
  const unsigned char* R = rule.replacement.data();
  const int r = rule.replacement_length;
  const int q = rule.replace_mask_length;
  if (q > 0) {
    const unsigned char* Q = rule.replace_mask.data();
    for (int j = 0; j < q; ++j) {
      masked_result[j] = static_cast<unsigned char>((Q[j] & R[j]) | (~Q[j] & matched[j]));
    }
    if (settings.verbosity >= 4) {
      std::fputs("source string:  ", reports);
      hex_dump_line(reports, matched, s);
      std::fputs("replace string: ", reports);
      hex_dump_line(reports, R, r);
      std::fputs("replace mask:   ", reports);
      hex_dump_line(reports, rule.replace_mask.data(), q);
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

// -------------------------------------------------------------- scanner ----
// Where an attempt can start: a byte that agrees with the first byte of some rule.
std::array<bool, 256> can_start;

void make_scanner(const RuleTable& rules) {
  can_start.fill(false);
  for (int k = 0; k < rules.count; ++k) {
    const Pattern& rule = rules.rules[static_cast<std::size_t>(k)];
    for (int b = 0; b < 256; ++b) {
      if ((b & rule.mask[0]) == rule.value[0]) can_start[static_cast<std::size_t>(b)] = true;
    }
  }
}

// The first position from pos, before limit, where an attempt can start; limit if none.
int next_start(const unsigned char* window, int pos, int limit) {
  while (pos < limit && !can_start[window[pos]]) ++pos;
  return pos;
}

// -------------------------------------------------------------- matcher ----
// How many bytes from at, at most min(rule length, available), agree with the rule.
int agreeing_prefix(const Pattern& rule, const unsigned char* at, int available) {
  const int limit = std::min(rule.length, available);
  int j = 0;
  while (j < limit && (at[j] & rule.mask[j]) == rule.value[j]) ++j;
  return j;
}

struct MatchState {
  std::array<std::int64_t, MAX_RULES> found{};  // matches found per rule, selected or not
  bool failed = false;                          // a write failed; stop
};
MatchState matching;

// A match of rule k at window[at]: selected ones go to the sink, the others through unchanged.
bool take(int k, const unsigned char* at, std::int64_t first_offset) {
  const auto index = static_cast<std::size_t>(k);
  const Selection& selection = sink.settings->selection;
  const std::int64_t nth = ++matching.found[index];
  const bool selected = nth > selection.skip && nth - selection.skip <= selection.max;
  if (!selected) return sink_copy(at, sink.settings->rules->rules[index].length);
  ++sink.result->selected[index];
  ++sink.result->total_selected;
  return sink_match(k, at, first_offset);
}

// What a stretch of the window leaves to the next block: decided bytes before
// `undecided` have gone to the sink.
struct Decided {
  int undecided;  // first position not decided (limit when all were)
  bool ok;        // false: a write failed
};

// The classic rule: an attempt that fails copies its bytes and the failed byte
// through, and the next attempt starts after the failed byte.
Decided decide_no_retry(const unsigned char* window, int pos, int limit, bool final,
                        std::int64_t window_offset) {
  const Pattern& rule = sink.settings->rules->rules[0];
  const int s = rule.length;
  int copied = pos;
  while (pos < limit) {
    const int start = next_start(window, pos, limit);
    if (start >= limit) break;
    const int j = agreeing_prefix(rule, window + start, limit - start);
    if (j == s) {
      if (!sink_copy(window + copied, start - copied) ||
          !take(0, window + start, window_offset + start)) {
        return {start, false};
      }
      pos = copied = start + s;
    } else if (start + j == limit) {
      if (!final) return {start, sink_copy(window + copied, start - copied)};
      pos = limit;  // the attempt ends with the data: its bytes go through
    } else {
      pos = start + j + 1;  // the failed byte goes through and is not tried again
    }
  }
  return {limit, sink_copy(window + copied, limit - copied)};
}

// Rules: at each position the first rule that matches there wins; where none
// does, the byte goes through and matching goes on at the next byte.
Decided decide_leftmost_first(const unsigned char* window, int pos, int limit, bool final,
                              std::int64_t window_offset) {
  const RuleTable& rules = *sink.settings->rules;
  int copied = pos;
  while (pos < limit) {
    const int start = next_start(window, pos, limit);
    if (start >= limit) break;
    const int available = limit - start;
    int winner = -1;
    for (int k = 0; k < rules.count; ++k) {
      const Pattern& rule = rules.rules[static_cast<std::size_t>(k)];
      const int j = agreeing_prefix(rule, window + start, available);
      if (j == rule.length) {
        winner = k;
        break;
      }
      // An earlier rule that may still match with more bytes decides first.
      if (j == available && !final) return {start, sink_copy(window + copied, start - copied)};
    }
    if (winner < 0) {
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

// Decides the window [0, end) whose first byte is at window_offset; final when
// no byte follows it. Returns how many bytes at its end are left undecided.
struct WindowOutcome {
  int carried;
  bool ok;
};

WindowOutcome decide_window(const unsigned char* window, int end, bool final,
                            std::int64_t window_offset) {
  const Selection& selection = sink.settings->selection;
  // The searched range, as positions in this window.
  const std::int64_t range_start =
      std::clamp<std::int64_t>(selection.range_start - window_offset, 0, end);
  const bool range_ends_here = selection.range_end - window_offset <= end;
  const std::int64_t range_end =
      std::clamp<std::int64_t>(selection.range_end - window_offset, range_start, end);
  const int from = static_cast<int>(range_start);
  const int limit = static_cast<int>(range_end);
  if (!sink_copy(window, from)) return {0, false};
  const auto decide =
      sink.settings->matching == Matching::NoRetry ? decide_no_retry : decide_leftmost_first;
  const Decided decided = decide(window, from, limit, final || range_ends_here, window_offset);
  if (!decided.ok) return {0, false};
  if (decided.undecided < limit) return {end - decided.undecided, true};
  return {0, sink_copy(window + limit, end - limit)};
}

// Writes "%02x " for each byte, then a newline.
void hex_dump_line(std::FILE* stream, const unsigned char* bytes, int n) {
  constexpr int CHUNK = 256;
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

}  // namespace

void run_pass(const PassSettings& settings, PassResult& result) {
  result = PassResult{};
  sink = SinkState{&settings, &result};
  matching = MatchState{};
  make_scanner(*settings.rules);

  int carried = 0;  // undecided bytes moved into the head room
  for (;;) {
    ssize_t n = 0;
    do {
      n = read(settings.input_fd, ibuf.data() + HEAD_ROOM, READ_LEN);
    } while (n < 0 && errno == EINTR);
    if (n < 0) result.read_errno = errno;
    const int got = n > 0 ? static_cast<int>(n) : 0;
    const bool final = got == 0;
    result.bytes_read += got;
    if (settings.on_progress != nullptr) settings.on_progress(result.bytes_read);

    unsigned char* window = ibuf.data() + HEAD_ROOM - carried;
    const int end = carried + got;
    const WindowOutcome outcome = decide_window(window, end, final, result.bytes_read - end);
    if (!outcome.ok) return;
    // Gathered bytes can wait for more; an output that fits obuf leaves in one write at the end.
    if ((final || sink.direct) && !sink_flush()) {
      result.write_failed_at_end = final;
      return;
    }
    carried = outcome.carried;
    if (final) break;
    std::memmove(ibuf.data() + HEAD_ROOM - carried, window + end - carried,
                 static_cast<std::size_t>(carried));
  }
}
