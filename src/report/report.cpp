#include "report/report.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fail.h"
#include "base/hex.h"
#include "base/utf8.h"

namespace {

// The longest record: a file name of PATH_MAX bytes, each written as a 6-byte
// \u escape, a name, and two patterns of MAX_PATTERN bytes in hex; the rest
// (keys and numbers) is under 256 bytes.
constexpr int FILE_JSON_LEN = 6 * PATH_MAX + 2;
constexpr int RECORD_MAX = 256 + FILE_JSON_LEN + RULE_LABEL_LEN + 2 + 4 * MAX_PATTERN;
// Records wait here and leave together: two of the longest, or hundreds of short ones.
constexpr int BUFFER_LEN = 2 * RECORD_MAX;
// --overwrite's records wait for the patches they go ahead of, and each time they
// leave the report is synced: a larger batch makes fewer syncs (about 7,000 short
// records), for 1 MiB more of memory while it runs.
constexpr int WRITE_AHEAD_LEN = 1024 * 1024 + RECORD_MAX;

struct Report {
  const char* path = nullptr;
  const RuleTable* rules = nullptr;
  bool sync = false;
  int fd = -1;
  int write_errno = 0;  // the first write that failed; later records are dropped
  int used = 0;
  int limit = BUFFER_LEN;  // records leave when more would not fit
  std::int64_t delta = 0;  // output length minus input length before the next match
};

Report report;
std::array<char, WRITE_AHEAD_LEN> buffer;
std::array<char, FILE_JSON_LEN + 1> file_json;  // the input's name as a JSON value
int file_json_length = 0;

void flush() {
  int done = 0;
  while (done < report.used && report.write_errno == 0) {
    const ssize_t wrote =
        write(report.fd, buffer.data() + done, static_cast<std::size_t>(report.used - done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      report.write_errno = errno;
    } else {
      done += static_cast<int>(wrote);
    }
  }
  report.used = 0;
}

// Room for n more bytes at buffer.data() + report.used.
char* room(int n) {
  if (report.used + n > report.limit) flush();
  return buffer.data() + report.used;
}

char* put_text(char* at, const char* text) {
  const std::size_t n = std::strlen(text);
  std::memcpy(at, text, n);
  return at + n;
}

char* put_number(char* at, std::int64_t value) {
  std::array<char, 24> digits;
  int n = 0;
  auto magnitude = static_cast<std::uint64_t>(value);
  do {
    digits[static_cast<std::size_t>(n++)] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (n > 0) *at++ = digits[static_cast<std::size_t>(--n)];
  return at;
}

char* put_hex(char* at, const unsigned char* bytes, int n) {
  *at++ = '"';
  at = hex::put_bytes(at, bytes, n);
  *at++ = '"';
  return at;
}

char* put_escape(char* at, unsigned char byte) {
  at = put_text(at, "\\u00");
  return hex::put_byte(at, byte);
}

bool valid_utf8(const unsigned char* text, const unsigned char* end) {
  while (text < end) {
    int length = 0;
    if (decode_utf8(text, length) < 0 || length > end - text) return false;
    text += length;
  }
  return true;
}

// A JSON string of the bytes of name: as they are when they are valid UTF-8,
// else each byte past ASCII as the \u escape of its Latin-1 reading. A name
// longer than PATH_MAX (which no file has) is cut there.
int json_string(char* to, const char* name) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(name);
  const unsigned char* end = bytes + strnlen(name, PATH_MAX);
  const bool utf8 = valid_utf8(bytes, end);
  char* at = to;
  *at++ = '"';
  for (const unsigned char* c = bytes; c < end; ++c) {
    if (*c == '"' || *c == '\\') {
      *at++ = '\\';
      *at++ = static_cast<char>(*c);
    } else if (*c < 0x20 || *c == 0x7F || (*c >= 0x80 && !utf8)) {
      at = put_escape(at, *c);
    } else {
      *at++ = static_cast<char>(*c);
    }
  }
  *at++ = '"';
  return static_cast<int>(at - to);
}

// A run that ends early (a failure, through exit) still leaves the records of
// what it did.
void flush_at_exit() {
  if (report.fd >= 0) flush();
}

}  // namespace

void report_open(const char* path, const RuleTable& rules, bool sync) {
  report = Report{};
  report.path = path;
  report.rules = &rules;
  report.sync = sync;
  static bool registered = false;
  if (!registered) registered = std::atexit(flush_at_exit) == 0;
  if (std::strcmp(path, "-") == 0) {
    report.fd = STDOUT_FILENO;
    return;
  }
  report.fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (report.fd < 0) fail("rebyte: --report: cannot create %s: %s\n", path, std::strerror(errno));
}

bool report_on() {
  return report.path != nullptr;
}

const char* report_name() {
  return report.path;
}

void report_input(const char* file) {
  report.delta = 0;
  if (file == nullptr) {
    file_json_length = 4;
    std::memcpy(file_json.data(), "null", 4);
  } else {
    file_json_length = json_string(file_json.data(), file);
  }
}

void report_match(int rule, std::int64_t offset, const unsigned char* matched, int matched_length,
                  const unsigned char* written, int written_length) {
  const Rule& named = report.rules->rules[static_cast<std::size_t>(rule)];
  char* const start = room(RECORD_MAX);
  char* at = put_text(start, "{\"type\":\"match\",\"file\":");
  std::memcpy(at, file_json.data(), static_cast<std::size_t>(file_json_length));
  at += file_json_length;
  at = put_number(put_text(at, ",\"offset\":"), offset);
  at = put_number(put_text(at, ",\"output_offset\":"), offset + report.delta);
  at = put_number(put_text(at, ",\"rule\":"), rule + 1);
  at = put_text(at, ",\"name\":");
  if (named.options.label[0] == '\0') {
    at = put_text(at, "null");
  } else {
    *at++ = '"';  // a name is letters, digits and _ . -: nothing to escape
    at = put_text(at, named.options.label.data());
    *at++ = '"';
  }
  at = put_hex(put_text(at, ",\"matched\":"), matched, matched_length);
  at = put_hex(put_text(at, ",\"written\":"), written, written_length);
  at = put_text(at, "}\n");
  report.used += static_cast<int>(at - start);
  report.delta += written_length - matched_length;
}

void report_summary(const PassResult& result, const RuleTable& rules, bool expectations_held,
                    bool changed) {
  char* start = room(64 + FILE_JSON_LEN);
  char* at = put_text(start, "{\"type\":\"summary\",\"file\":");
  std::memcpy(at, file_json.data(), static_cast<std::size_t>(file_json_length));
  at += file_json_length;
  at = put_number(put_text(at, ",\"bytes_read\":"), result.bytes_read);
  at = put_text(at, ",\"selected\":[");
  report.used += static_cast<int>(at - start);
  for (int k = 0; k < rules.count; ++k) {
    start = room(24);
    at = start;
    if (k > 0) *at++ = ',';
    at = put_number(at, result.selected[static_cast<std::size_t>(k)]);
    report.used += static_cast<int>(at - start);
  }
  start = room(64);
  at = put_text(start, "],\"expectations_held\":");
  at = put_text(at, expectations_held ? "true" : "false");
  at = put_text(at, ",\"changed\":");
  at = put_text(at, changed ? "true}\n" : "false}\n");
  report.used += static_cast<int>(at - start);
  flush();  // an input's records are out before its run goes on (and may close the stream)
}

int report_fd() {
  return report.fd;
}

void report_flush() {
  if (report.used > 0) flush();
}

void report_write_raw(const char* bytes, std::size_t length) {
  report_flush();
  while (length > 0 && report.write_errno == 0) {
    const ssize_t wrote = write(report.fd, bytes, length);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      report.write_errno = errno;
    } else {
      bytes += wrote;
      length -= static_cast<std::size_t>(wrote);
    }
  }
}

void report_batch_ahead() {
  report.limit = WRITE_AHEAD_LEN;
}

bool report_room_for_record() {
  return report.used + RECORD_MAX <= report.limit;
}

bool report_write_ahead() {
  if (report.used > 0) flush();
  // A pipe or a terminal cannot be synced: what reached it is all there is.
  if (report.write_errno == 0 && fdatasync(report.fd) != 0 && errno != EINVAL && errno != EROFS) {
    report.write_errno = errno;
  }
  errno = report.write_errno;
  return report.write_errno == 0;
}

void report_drop_waiting() {
  report.used = 0;
}

int report_error() {
  return report.write_errno;
}

void report_range_begins(std::int64_t delta) {
  report.delta = delta;
}

bool report_range_ends() {
  report_flush();
  errno = report.write_errno;
  return report.write_errno == 0;
}

bool report_close() {
  if (report.used > 0) flush();
  // A pipe or a terminal cannot be synced, and need not. Syncing costs more than
  // the file: on ext4 it commits the journal, and with it the output just written
  // (a 256 MiB copy took 1.1 s in place of 0.3 s), so only edits ask for it.
  const bool to_file = report.fd != STDOUT_FILENO;  // standard output is closed by the run
  if (to_file && report.sync && report.write_errno == 0 && fsync(report.fd) != 0 &&
      errno != EINVAL && errno != EROFS) {
    report.write_errno = errno;
  }
  if (to_file && close(report.fd) != 0 && report.write_errno == 0) report.write_errno = errno;
  report.fd = -1;
  errno = report.write_errno;
  return report.write_errno == 0;
}
