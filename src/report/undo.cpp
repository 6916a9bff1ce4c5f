#include "report/undo.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/number_text.h"
#include "base/scratch_file.h"
#include "engine/pattern.h"

namespace {

// The report is read twice, a line at a time: first to check every site, then
// to write back. Nothing of it is kept but the line being read; one that cannot
// be read twice (a pipe) is first copied to an unnamed temporary file.
// The longest line rebyte writes: a file name of PATH_MAX bytes as \u escapes,
// two patterns of MAX_PATTERN bytes in hex, a name and the keys.
constexpr int LINE_MAX_LEN = 6 * PATH_MAX + 4 * MAX_PATTERN + RULE_LABEL_LEN + 512;

std::array<char, LINE_MAX_LEN + 2> line;  // the line, its newline and a NUL
// read_string keeps room for the 3 bytes of one escape and the NUL.
std::array<char, PATH_MAX + 4> record_file;
std::array<unsigned char, MAX_PATTERN> matched;
std::array<unsigned char, MAX_PATTERN> written;
std::array<unsigned char, MAX_PATTERN> on_disk;
std::array<char, 2 * MAX_PATTERN + 4> hex_text;

struct UndoFile {
  const char* name = nullptr;
  int fd = -1;
  std::int64_t sites = 0;         // match records of this file
  std::int64_t to_put_back = 0;   // of those, sites that hold their written bytes
  std::int64_t already_back = 0;  // sites that hold their matched bytes (an interrupted run's)
  bool summarised = false;        // its summary record was seen: the run that wrote it ended
};
std::array<UndoFile, MAX_UNDO_FILES> targets;

// A match record: the bytes of one site.
struct Site {
  bool is_match = false;
  bool is_summary = false;
  bool has_file = false;  // false: standard input (null), or no "file" key
  std::int64_t offset = -1;
  int matched_length = -1;
  int written_length = -1;
};

struct Reader {
  const char* at;
  const char* why = nullptr;  // what was wrong with the line
};

void skip_spaces(Reader& r) {
  while (*r.at == ' ' || *r.at == '\t' || *r.at == '\r') ++r.at;
}

bool wrong(Reader& r, const char* why) {
  r.why = why;
  return false;
}

// A JSON string into to (at most capacity bytes, NUL added). \u00XX is the byte
// XX, as the report writes the bytes of a file name that is not UTF-8; a higher
// code point becomes its UTF-8 bytes.
bool read_string(Reader& r, char* to, int capacity, int& length) {
  if (*r.at != '"') return wrong(r, "a string was expected");
  ++r.at;
  length = 0;
  while (*r.at != '"') {
    if (*r.at == '\0' || *r.at == '\n') return wrong(r, "a string does not end");
    if (length + 4 > capacity) return wrong(r, "a string is longer than any rebyte writes");
    char c = *r.at++;
    if (c != '\\') {
      to[length++] = c;
      continue;
    }
    c = *r.at++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        to[length++] = c;
        break;
      case 'b':
        to[length++] = '\b';
        break;
      case 'f':
        to[length++] = '\f';
        break;
      case 'n':
        to[length++] = '\n';
        break;
      case 'r':
        to[length++] = '\r';
        break;
      case 't':
        to[length++] = '\t';
        break;
      case 'u': {
        std::uint32_t code = 0;
        for (int k = 0; k < 4; ++k) {
          const int digit = hex_digit_value(r.at[k]);
          if (digit < 0) return wrong(r, "a \\u escape takes four hex digits");
          code = code << 4 | static_cast<std::uint32_t>(digit);
        }
        r.at += 4;
        if (code <= 0xFF) {
          to[length++] = static_cast<char>(code);
        } else if (code < 0x800) {
          to[length++] = static_cast<char>(0xC0 | code >> 6);
          to[length++] = static_cast<char>(0x80 | (code & 0x3F));
        } else {
          to[length++] = static_cast<char>(0xE0 | code >> 12);
          to[length++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          to[length++] = static_cast<char>(0x80 | (code & 0x3F));
        }
        break;
      }
      default:
        return wrong(r, "an unknown escape in a string");
    }
  }
  ++r.at;
  to[length] = '\0';
  return true;
}

bool read_number(Reader& r, std::int64_t& value) {
  if (*r.at < '0' || *r.at > '9') return wrong(r, "a number was expected");
  value = 0;
  while (*r.at >= '0' && *r.at <= '9') {
    const int digit = *r.at++ - '0';
    if (value > (INT64_MAX - digit) / 10) return wrong(r, "a number is too large");
    value = value * 10 + digit;
  }
  return true;
}

bool read_literal(Reader& r, const char* word) {
  const std::size_t n = std::strlen(word);
  if (std::strncmp(r.at, word, n) != 0) return false;
  r.at += n;
  return true;
}

// A value this reader does not use: a string, a number, a literal or an array of them.
bool skip_value(Reader& r) {
  if (*r.at == '"') {
    // Long strings are skipped without being kept.
    for (++r.at; *r.at != '"'; ++r.at) {
      if (*r.at == '\0' || *r.at == '\n') return wrong(r, "a string does not end");
      if (*r.at == '\\' && r.at[1] != '\0') ++r.at;
    }
    ++r.at;
    return true;
  }
  if (*r.at == '[') {
    ++r.at;
    skip_spaces(r);
    if (*r.at == ']') {
      ++r.at;
      return true;
    }
    for (;;) {
      skip_spaces(r);
      if (*r.at == '[') return wrong(r, "arrays inside arrays are not rebyte's");
      if (!skip_value(r)) return false;
      skip_spaces(r);
      if (*r.at == ']') break;
      if (*r.at++ != ',') return wrong(r, "',' or ']' was expected");
    }
    ++r.at;
    return true;
  }
  std::int64_t number = 0;
  if (*r.at >= '0' && *r.at <= '9') return read_number(r, number);
  if (read_literal(r, "true") || read_literal(r, "false") || read_literal(r, "null")) return true;
  return wrong(r, "a value was expected");
}

bool read_hex(Reader& r, unsigned char* to, int& length) {
  int text_length = 0;
  if (!read_string(r, hex_text.data(), static_cast<int>(hex_text.size()), text_length)) {
    return false;
  }
  if (text_length % 2 != 0) return wrong(r, "bytes in hex take two digits each");
  for (int k = 0; k < text_length; k += 2) {
    const int high = hex_digit_value(hex_text[k]);
    const int low = hex_digit_value(hex_text[k + 1]);
    if (high < 0 || low < 0) return wrong(r, "bytes were expected in hex");
    to[k / 2] = static_cast<unsigned char>(high << 4 | low);
  }
  length = text_length / 2;
  return true;
}

// One line of the report: a match record fills site; other records are passed over.
bool read_record(Reader& r, Site& site) {
  site = Site{};
  skip_spaces(r);
  if (*r.at++ != '{') return wrong(r, "a record is a JSON object, one a line");
  bool type_seen = false;
  for (bool first = true;; first = false) {
    skip_spaces(r);
    if (*r.at == '}' && first) break;
    std::array<char, 32> key;
    int key_length = 0;
    if (!read_string(r, key.data(), static_cast<int>(key.size()), key_length)) return false;
    skip_spaces(r);
    if (*r.at++ != ':') return wrong(r, "':' was expected after a key");
    skip_spaces(r);
    const std::string_view name(key.data(), static_cast<std::size_t>(key_length));
    bool ok = true;
    if (name == "type") {
      std::array<char, 32> type;
      int type_length = 0;
      ok = read_string(r, type.data(), static_cast<int>(type.size()), type_length);
      site.is_match = ok && std::strcmp(type.data(), "match") == 0;
      site.is_summary = ok && std::strcmp(type.data(), "summary") == 0;
      type_seen = true;
    } else if (name == "file" && *r.at == '"') {
      int length = 0;
      ok = read_string(r, record_file.data(), static_cast<int>(record_file.size()), length);
      ok = ok && (static_cast<int>(std::strlen(record_file.data())) == length ||
                  wrong(r, "a file name holds a NUL byte"));
      site.has_file = ok;
    } else if (name == "offset") {
      ok = read_number(r, site.offset);
    } else if (name == "matched") {
      ok = read_hex(r, matched.data(), site.matched_length);
    } else if (name == "written") {
      ok = read_hex(r, written.data(), site.written_length);
    } else {
      ok = skip_value(r);
    }
    if (!ok) return false;
    skip_spaces(r);
    if (*r.at == '}') break;
    if (*r.at++ != ',') return wrong(r, "',' or '}' was expected");
  }
  ++r.at;
  skip_spaces(r);
  if (*r.at != '\n' && *r.at != '\0') return wrong(r, "text follows the record");
  if (!type_seen) return wrong(r, "the record has no \"type\"");
  if (site.is_match && (site.offset < 0 || site.matched_length < 0 || site.written_length < 0)) {
    return wrong(r, "a match record needs \"offset\", \"matched\" and \"written\"");
  }
  return true;
}

// The next line of report into line; its length, -1 at the end, -2 when too long.
int next_line(std::FILE* report) {
  if (std::fgets(line.data(), static_cast<int>(line.size()), report) == nullptr) return -1;
  const std::size_t length = std::strlen(line.data());
  if (length == line.size() - 1 && line[length - 1] != '\n') return -2;
  return static_cast<int>(length);
}

// Whether the line that failed to read as a record is the report's unfinished end:
// no newline ends it or follows it. A run stopped by a full disk, a kill or a power
// loss while it wrote its records leaves one; those records go ahead of their
// patches, so that no site was patched by the one this cuts short.
bool unfinished_end(std::FILE* report, int length) {
  if (length > 0 && line[static_cast<std::size_t>(length - 1)] == '\n') return false;
  for (int c = std::fgetc(report); c != EOF; c = std::fgetc(report)) {
    if (c == '\n') return false;
  }
  return !std::ferror(report);
}

UndoFile* target_named(int count, const char* name) {
  for (int k = 0; k < count; ++k) {
    if (std::strcmp(targets[static_cast<std::size_t>(k)].name, name) == 0) {
      return &targets[static_cast<std::size_t>(k)];
    }
  }
  return nullptr;
}

enum class Step { Check, Write };

// What a site holds now: the bytes written there, the bytes matched there (put
// back already, or never patched), or neither. -1 after reporting a read error.
enum class SiteHolds { Written, Matched, Neither, Unreadable };

SiteHolds site_holds(const UndoFile& target, const Site& site) {
  const auto n = static_cast<std::size_t>(site.written_length);
  ssize_t got = 0;
  do {
    got = pread(target.fd, on_disk.data(), n, site.offset);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    std::fprintf(stderr, "rebyte: %s: cannot read offset %lld: %s\n", target.name,
                 static_cast<long long>(site.offset), std::strerror(errno));
    return SiteHolds::Unreadable;
  }
  if (static_cast<std::size_t>(got) != n) return SiteHolds::Neither;
  if (std::memcmp(on_disk.data(), written.data(), n) == 0) return SiteHolds::Written;
  if (std::memcmp(on_disk.data(), matched.data(), n) == 0) return SiteHolds::Matched;
  return SiteHolds::Neither;
}

bool put_back(const UndoFile& target, const Site& site) {
  const int n = site.written_length;
  for (int done = 0; done < n;) {
    const ssize_t wrote = pwrite(target.fd, matched.data() + done,
                                 static_cast<std::size_t>(n - done), site.offset + done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      std::fprintf(stderr,
                   "rebyte: %s: write error at offset %lld (%s); the file may be partly "
                   "restored: --undo again puts back the rest\n",
                   target.name, static_cast<long long>(site.offset + done),
                   std::strerror(wrote < 0 ? errno : EIO));
      return false;
    }
    done += static_cast<int>(wrote);
  }
  return true;
}

// Goes through every match record of report for the files given. At Check, counts
// what each site holds and fails at the first that holds neither its written nor
// its matched bytes; at Write, puts back each site that holds its written bytes,
// so that a run stopped midway is finished by the next.
bool each_site(std::FILE* report, const char* report_path, int count, Step step) {
  if (std::fseek(report, 0, SEEK_SET) != 0) {
    std::fprintf(stderr, "rebyte: --undo: cannot read %s again: %s\n", report_path,
                 std::strerror(errno));
    return false;
  }
  for (int number = 1;; ++number) {
    const int length = next_line(report);
    if (length == -1) break;
    if (length == -2) {
      std::fprintf(stderr, "rebyte: %s:%d: line longer than %d bytes: not a record of --report\n",
                   report_path, number, LINE_MAX_LEN);
      return false;
    }
    if (line[0] == '\n') continue;
    Reader r{line.data()};
    Site site;
    if (!read_record(r, site)) {
      if (unfinished_end(report, length)) {
        if (step == Step::Check) {
          std::fprintf(stderr,
                       "rebyte: %s:%d: the last record is cut short, as an interrupted run "
                       "leaves it; passed over\n",
                       report_path, number);
        }
        break;
      }
      std::fprintf(stderr, "rebyte: %s:%d: not a record of --report: %s\n", report_path, number,
                   r.why);
      return false;
    }
    if (!site.has_file || !(site.is_match || site.is_summary)) continue;
    UndoFile* target = target_named(count, record_file.data());
    if (target == nullptr) continue;
    if (site.is_summary) {
      target->summarised = true;
      continue;
    }
    const int n = site.written_length;
    if (step == Step::Check) {
      ++target->sites;
      if (site.matched_length != n) {
        std::fprintf(stderr,
                     "rebyte: %s:%d: the match at offset %lld of %s changed its length; only "
                     "what --overwrite wrote can be undone\n",
                     report_path, number, static_cast<long long>(site.offset), target->name);
        return false;
      }
    }
    if (std::memcmp(matched.data(), written.data(), static_cast<std::size_t>(n)) == 0) continue;
    const SiteHolds holds = site_holds(*target, site);
    if (holds == SiteHolds::Unreadable) return false;
    if (step == Step::Write) {
      if (holds == SiteHolds::Written && !put_back(*target, site)) return false;
      continue;
    }
    if (holds == SiteHolds::Neither) {
      std::fprintf(stderr,
                   "rebyte: %s: offset %lld (%s:%d) holds neither the bytes written there nor "
                   "the bytes matched there; nothing was undone\n",
                   target->name, static_cast<long long>(site.offset), report_path, number);
      return false;
    }
    ++(holds == SiteHolds::Written ? target->to_put_back : target->already_back);
  }
  if (std::ferror(report)) {
    std::fprintf(stderr, "rebyte: --undo: cannot read %s: %s\n", report_path, std::strerror(errno));
    return false;
  }
  return true;
}

bool open_targets(char* const* files, int count) {
  for (int k = 0; k < count; ++k) {
    UndoFile& target = targets[static_cast<std::size_t>(k)];
    target = UndoFile{.name = files[k]};
    target.fd = open(files[k], O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (target.fd < 0) {
      std::fprintf(stderr, "rebyte: %s: cannot open for reading and writing: %s\n", files[k],
                   std::strerror(errno));
      return false;
    }
    struct stat status {};
    if (fstat(target.fd, &status) != 0 || !(S_ISREG(status.st_mode) || S_ISBLK(status.st_mode))) {
      std::fprintf(stderr, "rebyte: %s: --undo writes back into a file or a block device only\n",
                   files[k]);
      return false;
    }
  }
  return true;
}

// Copies all that fd reads into an unnamed temporary file, read from its start.
std::FILE* copy_of(int fd, const char* report_path) {
  const int copy = scratch_file();
  if (copy < 0) {
    std::fprintf(stderr,
                 "rebyte: --undo: %s cannot be read twice, and no temporary copy of it "
                 "can be made: %s\n",
                 report_path, std::strerror(errno));
    return nullptr;
  }
  for (;;) {
    const ssize_t got = read(fd, line.data(), line.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      std::fprintf(stderr, "rebyte: --undo: cannot read %s: %s\n", report_path,
                   std::strerror(errno));
      close(copy);
      return nullptr;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t wrote = write(copy, line.data() + done, static_cast<std::size_t>(got - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) {
        std::fprintf(stderr, "rebyte: --undo: cannot copy %s to a temporary file: %s\n",
                     report_path, std::strerror(errno));
        close(copy);
        return nullptr;
      }
      done += wrote;
    }
  }
  std::FILE* file = lseek(copy, 0, SEEK_SET) == 0 ? fdopen(copy, "r") : nullptr;
  if (file == nullptr) {
    std::fprintf(stderr, "rebyte: --undo: cannot read the copy of %s: %s\n", report_path,
                 std::strerror(errno));
    close(copy);
  }
  return file;
}

// The report, to be read twice: as it is when it is a regular file, else a copy.
std::FILE* open_report(const char* report_path) {
  const int fd = open(report_path, O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) {
    std::fprintf(stderr, "rebyte: --undo: cannot read %s: %s\n", report_path, std::strerror(errno));
    if (fd >= 0) close(fd);
    return nullptr;
  }
  if (!S_ISREG(status.st_mode)) {
    std::FILE* copy = copy_of(fd, report_path);
    close(fd);
    return copy;
  }
  std::FILE* file = fdopen(fd, "r");
  if (file == nullptr) {
    std::fprintf(stderr, "rebyte: --undo: cannot read %s: %s\n", report_path, std::strerror(errno));
    close(fd);
  }
  return file;
}

void close_targets(int count) {
  for (int k = 0; k < count; ++k) {
    UndoFile& target = targets[static_cast<std::size_t>(k)];
    if (target.fd >= 0) close(target.fd);
    target.fd = -1;
  }
}

}  // namespace

int undo_overwrite(const char* report_path, char* const* files, int file_count, int verbosity,
                   const UndoGuard& guard) {
  if (file_count > MAX_UNDO_FILES) {
    std::fprintf(stderr, "rebyte: --undo edits at most %d files at once\n", MAX_UNDO_FILES);
    return 1;
  }
  std::FILE* report = open_report(report_path);
  if (report == nullptr) return 1;
  bool ok =
      open_targets(files, file_count) && each_site(report, report_path, file_count, Step::Check);
  for (int k = 0; ok && k < file_count; ++k) {
    if (targets[static_cast<std::size_t>(k)].sites > 0) continue;
    std::fprintf(stderr, "rebyte: %s holds no match of %s; nothing was undone\n", report_path,
                 files[k]);
    ok = false;
  }
  for (int k = 0; ok && k < file_count; ++k) {
    const UndoFile& target = targets[static_cast<std::size_t>(k)];
    if (target.to_put_back > 0 && guard.before_writing != nullptr) {
      ok = guard.before_writing(k, target.name, target.fd);
    }
  }
  for (int k = 0; ok && k < file_count; ++k) {
    const UndoFile& target = targets[static_cast<std::size_t>(k)];
    if (target.summarised) continue;
    std::fprintf(stderr,
                 "rebyte: %s has no summary of %s: the report of an interrupted run; its sites "
                 "are put back\n",
                 report_path, target.name);
  }
  if (ok) {
    // An interruption must not leave a file half put back: the signals that end
    // a run wait until every site is written and synced. A kill that cannot wait
    // leaves sites of both kinds, which the next --undo sorts out.
    sigset_t blocked;
    sigset_t old_mask;
    sigemptyset(&blocked);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
      sigaddset(&blocked, signal_number);
    sigprocmask(SIG_BLOCK, &blocked, &old_mask);
    ok = each_site(report, report_path, file_count, Step::Write);
    for (int k = 0; k < file_count; ++k) {
      const UndoFile& target = targets[static_cast<std::size_t>(k)];
      if (target.to_put_back > 0 && guard.after_writing != nullptr &&
          !guard.after_writing(k, target.name, target.fd)) {
        ok = false;
      }
      if (fsync(target.fd) != 0 && ok) {
        std::fprintf(stderr, "rebyte: %s: cannot sync the restored bytes: %s\n", target.name,
                     std::strerror(errno));
        ok = false;
      }
      if (!ok || verbosity < 1) continue;
      std::fprintf(stderr, "rebyte: %s: %lld %s put back", target.name,
                   static_cast<long long>(target.to_put_back),
                   target.to_put_back == 1 ? "site" : "sites");
      if (target.already_back > 0) {
        std::fprintf(stderr, ", %lld already back", static_cast<long long>(target.already_back));
      }
      std::fputc('\n', stderr);
    }
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  }
  close_targets(file_count);
  std::fclose(report);
  return ok ? 0 : 1;
}
