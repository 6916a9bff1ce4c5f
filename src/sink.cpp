#include "sink.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

SinkState sink;
std::array<unsigned char, OBUF_LEN + MAX_PATTERN + COPY_SLACK> obuf;
std::array<iovec, IOV_LEN> iov;

namespace {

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

}  // namespace

void sink_begin(const PassSettings& settings, PassResult& result) {
  sink = SinkState{};
  sink.settings = &settings;
  sink.result = &result;
  sink.copying = settings.output == PassOutput::Copy;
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
