// rebyte: copies a byte stream, replacing every match of a byte string; with
// the long options also rules, selection, checks, listings and in-place edits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classic_rule.h"
#include "command_line.h"
#include "expectations.h"
#include "fail.h"
#include "file_edit.h"
#include "pass.h"
#include "pattern.h"
#include "progress.h"
#include "run_state.h"
#include "scan_variant.h"
#include "search_pass.h"

namespace {

constexpr const char* puke_and_search = "I don't know how to puke and search at the same time.";

// A closed descriptor 0, 1 or 2 would be the next one open() returns, and a
// file opened there would receive what was meant for that stream. Each closed
// one is taken by /dev/null, opened the other way round, so that reading or
// writing it still fails as it did while it was closed.
void occupy_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (opened == fd) continue;
    const int open_errno = errno;
    if (opened >= 0) close(opened);
    fail("rebyte: cannot open /dev/null on closed descriptor %d (%s)\n", fd,
         std::strerror(open_errno));
  }
}

void write_raw_output() {
  if (settings.verbosity >= 1) std::fputs("Puking binary to output\n", stderr);
  std::fflush(stderr);
  if (raw_output.length == 0) return;  // nothing to write is not a failure
  const bool written = std::fwrite(raw_output.bytes.data(),
                                   static_cast<std::size_t>(raw_output.length), 1, output) == 1;
  // A full disk often shows only when the stdio buffer is flushed.
  if (!written || std::fclose(output) != 0) fail("Write error: \"%s\" :(\n", std::strerror(errno));
}

void warn_of_raw_output_with_search() {
  if (raw_output.length == -1) return;
  errno = 0;  // so that the warning does not show an error left by some earlier check
  std::perror(puke_and_search);
}

int run_classic() {
  if (search.length != -1) {
    if (input == stdin && output == stdout) refuse_shared_standard_streams();
    warn_of_raw_output_with_search();
    run_search();
    if (settings.verbosity >= 1) {
      std::fprintf(stderr, " Done: %lld matches.\n", static_cast<long long>(match_count));
    }
  } else if (raw_output.length != -1) {
    write_raw_output();
  }
  return match_count > 0 ? 0 : 1;
}

bool same_regular_file(const struct stat& a, const struct stat& b) {
  return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The size of what fd reads, for the progress line; -1 when unknown.
std::int64_t input_size(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return status.st_size;
}

void report_done(const PassResult& result) {
  if (settings.verbosity < 1) return;
  std::fprintf(stderr, " Done: %lld matches.\n", static_cast<long long>(result.total_selected));
  if (rule_table.count < 2) return;
  for (int k = 0; k < rule_table.count; ++k) {
    std::fprintf(stderr, "  rule %d: %lld matches\n", k + 1,
                 static_cast<long long>(result.selected[static_cast<std::size_t>(k)]));
  }
}

// --overwrite writes the new bytes over the old ones, so nothing may change length.
void refuse_length_changes() {
  for (int k = 0; k < rule_table.count; ++k) {
    const Rule& rule = rule_table.rules[static_cast<std::size_t>(k)];
    const int written = rule.has_replacement ? rule.replacement_length : 0;
    if (rule.find_only || written == rule.length) continue;
    if (!extended.rules_given && !rule.has_replacement) {
      fail("rebyte: --overwrite keeps the file's length, but -s without -r deletes its matches\n");
    }
    if (!extended.rules_given) {
      fail(
          "rebyte: --overwrite keeps the file's length, but the replacement (%d bytes) is not as "
          "long as the search string (%d bytes)\n",
          written, rule.length);
    }
    fail(
        "rebyte: --overwrite keeps the file's length, but rule %d (%s) replaces %d bytes with %d\n",
        k + 1, rule.name.data(), rule.length, written);
  }
}

// --- Stream output under --expect: a temporary file beside -o FILE, renamed over it
// only when every expectation holds.

struct TemporaryOutput {
  std::array<char, PATH_MAX> target{};  // the file it replaces (a symbolic link's target)
  int fd = -1;                          // -1 while there is none
};

TemporaryOutput temporary;

void discard_temporary_output() {
  if (temporary.fd >= 0) close(temporary.fd);
  temporary.fd = -1;
  remove_temporary();
}

void create_temporary_output(const char* name) {
  check_output_name(name);
  struct stat link {};
  if (lstat(name, &link) != 0 || !S_ISLNK(link.st_mode) ||
      realpath(name, temporary.target.data()) == nullptr) {
    if (std::strlen(name) >= PATH_MAX) fail("rebyte: %s: the name is too long\n", name);
    std::strcpy(temporary.target.data(), name);
  }
  temporary.fd = create_temporary_beside(temporary.target.data());
  if (temporary.fd < 0) {
    fail("rebyte: cannot create a temporary file beside %s (%s)\n", name, std::strerror(errno));
  }
}

// Gives the temporary file the mode a plain -o would leave (the old file's, or
// 0666 less the umask) and puts it in place of the target.
void commit_temporary_output(const char* name) {
  struct stat old {};
  mode_t mode = 0;
  if (stat(temporary.target.data(), &old) == 0) {
    // Only root may give the file away; anyone else keeps it as their own.
    if (fchown(temporary.fd, old.st_uid, old.st_gid) != 0) errno = 0;
    mode = old.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(temporary.fd, mode) != 0 || fsync(temporary.fd) != 0) {
    const int write_errno = errno;
    discard_temporary_output();
    fail("Nuts, write error (%s)!\n", std::strerror(write_errno));
  }
  const int fd = temporary.fd;
  temporary.fd = -1;
  if (close(fd) != 0) {
    const int close_errno = errno;
    discard_temporary_output();
    fail("Nuts, write error on closing the output (%s)!\n", std::strerror(close_errno));
  }
  if (!rename_temporary_over(temporary.target.data())) {
    const int rename_errno = errno;
    discard_temporary_output();
    fail("rebyte: cannot put the output in place of %s (%s)\n", name, std::strerror(rename_errno));
  }
}

// With --expect the output may only replace -o FILE when it turns out right;
// a FILE that is not a regular file (a device, a FIFO) is written as it goes.
bool wants_temporary_output() {
  struct stat status {};
  return extended.expect >= 0 && extended.output_name != nullptr &&
         (stat(extended.output_name, &status) != 0 || S_ISREG(status.st_mode));
}

int run_stream(PassSettings pass) {
  open_named_input();
  const bool to_temporary = wants_temporary_output();
  if (to_temporary) {
    create_temporary_output(extended.output_name);
  } else {
    open_named_output();
  }
  if (extended.input_name == nullptr && extended.output_name == nullptr) {
    refuse_shared_standard_streams();
  }
  warn_of_raw_output_with_search();
  pass.output = PassOutput::Copy;
  pass.input_fd = fileno(input);
  pass.output_fd = to_temporary ? temporary.fd : fileno(output);
  progress_start(extended.input_name, input_size(pass.input_fd));
  PassResult result;
  run_pass(pass, result);
  progress_finish();

  const bool failed = report_stream_failures(result, discard_temporary_output);
  const int close_error = to_temporary || std::fclose(output) == 0 ? 0 : errno;
  std::fclose(input);
  if (failed) {
    discard_temporary_output();
    std::exit(1);  // already reported
  }
  if (close_error != 0) {
    fail("Nuts, write error on closing the output (%s)!\n", std::strerror(close_error));
  }
  report_done(result);
  if (extended.expect < 0) return result.total_selected > 0 ? 0 : 1;

  const bool held = expectations_hold(result, rule_table, extended.expect, "rebyte: ", stderr);
  if (to_temporary && held) commit_temporary_output(extended.output_name);
  if (to_temporary && !held) {
    discard_temporary_output();
    std::fprintf(stderr, "rebyte: %s left as it was\n", extended.output_name);
  }
  if (!to_temporary && !held) {
    std::fputs("rebyte: the output written does not meet --expect and must not be used\n", stderr);
  }
  return held ? 0 : 1;
}

// --- --count and --list: no data, a line per input or per selected match.

struct InspectionTotals {
  bool failed = false;
  bool expectations_held = true;
  std::int64_t selected = 0;
};

// One input of --count/--list. name: the operand, or null for -i/standard input.
void inspect(PassSettings pass, int fd, const char* name, InspectionTotals& totals) {
  std::array<char, PATH_MAX + 2> prefix{};  // "NAME:"
  std::array<char, PATH_MAX + 11> where{};  // "rebyte: NAME: " before the expectation lines
  std::strcpy(where.data(), "rebyte: ");
  if (name != nullptr) {
    std::snprintf(prefix.data(), prefix.size(), "%s:", name);
    std::snprintf(where.data(), where.size(), "rebyte: %s: ", name);
  }
  pass.input_fd = fd;
  pass.list_prefix = prefix.data();
  progress_start(name != nullptr ? name : extended.input_name, input_size(fd));
  PassResult result;
  run_pass(pass, result);
  progress_finish();
  if (result.read_errno != 0) {
    if (name != nullptr) {
      std::fprintf(stderr, "rebyte: %s: %s\n", name, std::strerror(result.read_errno));
    } else {
      std::fprintf(stderr, "Nuts, read error (%s)!\n", std::strerror(result.read_errno));
    }
    totals.failed = true;
    return;
  }
  if (pass.output == PassOutput::Count) {
    std::fputs(prefix.data(), pass.listing);
    for (int k = 0; k < rule_table.count; ++k) {
      std::fprintf(pass.listing, k == 0 ? "%lld" : " %lld",
                   static_cast<long long>(result.selected[static_cast<std::size_t>(k)]));
    }
    std::fputc('\n', pass.listing);
  }
  report_done(result);
  totals.selected += result.total_selected;
  if (extended.expect >= 0 &&
      !expectations_hold(result, rule_table, extended.expect, where.data(), stderr)) {
    totals.expectations_held = false;
  }
}

// Opening -o empties it, so an operand that is the same file is refused first.
void refuse_operand_as_output() {
  struct stat out {};
  if (extended.output_name == nullptr || stat(extended.output_name, &out) != 0) return;
  for (int k = 0; k < extended.operand_count; ++k) {
    struct stat in {};
    if (stat(extended.operands[k], &in) == 0 && same_regular_file(in, out)) {
      fail("Error: output file %s is also the input file %s\n", extended.output_name,
           extended.operands[k]);
    }
  }
}

int run_inspection(PassSettings pass) {
  pass.output = extended.action == RunAction::Count ? PassOutput::Count : PassOutput::List;
  const int operand_count = extended.operand_count;
  if (operand_count == 0) open_named_input();
  refuse_operand_as_output();
  open_named_output();
  if (operand_count == 0 && extended.input_name == nullptr && extended.output_name == nullptr) {
    refuse_shared_standard_streams();
  }
  warn_of_raw_output_with_search();
  pass.listing = output;

  InspectionTotals totals;
  if (operand_count == 0) inspect(pass, fileno(input), nullptr, totals);
  struct stat out {};
  const bool out_known = fstat(fileno(output), &out) == 0;
  for (int k = 0; k < operand_count; ++k) {
    const char* name = extended.operands[k];
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "rebyte: %s: %s\n", name, std::strerror(errno));
      totals.failed = true;
      continue;
    }
    struct stat in {};
    if (out_known && fstat(fd, &in) == 0 && same_regular_file(in, out)) {
      std::fprintf(stderr, "rebyte: %s: it is also the output file\n", name);
      totals.failed = true;
    } else {
      inspect(pass, fd, name, totals);
    }
    close(fd);
  }

  errno = 0;
  if (std::fflush(output) != 0 || std::ferror(output) != 0) {
    fail("Nuts, write error (%s)!\n", std::strerror(errno != 0 ? errno : EIO));
  }
  if (std::fclose(output) != 0) {
    fail("Nuts, write error on closing the output (%s)!\n", std::strerror(errno));
  }
  if (totals.failed) return 1;
  if (extended.expect >= 0) return totals.expectations_held ? 0 : 1;
  return totals.selected > 0 ? 0 : 1;
}

// --- --in-place and --overwrite: each operand edited on its own.

int run_edits(const PassSettings& pass) {
  bool failed = false;
  bool changed = false;
  for (int k = 0; k < extended.operand_count; ++k) {
    const char* path = extended.operands[k];
    const EditOutcome outcome =
        extended.action == RunAction::InPlace
            ? edit_in_place(path, extended.backup_suffix, pass, extended.expect)
            : overwrite_file(path, pass, extended.expect);
    failed = failed || outcome == EditOutcome::Failed;
    changed = changed || outcome == EditOutcome::Changed;
  }
  return !failed && changed ? 0 : 1;
}

// REBYTE_SCAN forces a scanner (for tests and benchmarks); a name that cannot be
// honoured ends the run before anything is opened, rather than measuring another.
void choose_scanner() {
  const char* requested = std::getenv("REBYTE_SCAN");
  switch (choose_scan_variant(requested)) {
    case ScanChoice::Chosen:
      return;
    case ScanChoice::Unknown:
      fail("rebyte: REBYTE_SCAN=%s: no such scanner (portable, sse2, avx2 or avx512)\n", requested);
    case ScanChoice::Unsupported:
      fail("rebyte: REBYTE_SCAN=%s: this processor or this build cannot run that scanner\n",
           requested);
  }
}

int run_extended() {
  check_extended_settings();
  if (settings.verbosity >= 4) {
    std::fprintf(stderr, "scanner: %s\n", scan_variant_name(scan_variant_in_use()));
  }
  if (!extended.rules_given) compile_classic_rule(rule_table);
  if (extended.action == RunAction::Overwrite) refuse_length_changes();
  progress_enabled = extended.progress;
  PassSettings pass;
  pass.rules = &rule_table;
  pass.matching = extended.rules_given ? Matching::LeftmostFirst : Matching::NoRetry;
  pass.selection = extended.selection;
  pass.verbosity = settings.verbosity;
  pass.reports = stderr;
  pass.on_progress = extended.progress ? progress_update : nullptr;
  switch (extended.action) {
    case RunAction::Stream:
      return run_stream(pass);
    case RunAction::Count:
    case RunAction::List:
      return run_inspection(pass);
    case RunAction::InPlace:
    case RunAction::Overwrite:
      break;
  }
  return run_edits(pass);
}

}  // namespace

int main(int argc, char** argv) {
  occupy_closed_standard_descriptors();
  choose_scanner();
  if (argc == 1) {
    std::fputs(usage_text, stderr);
    return 0;
  }
  read_options(argc, argv);
  complete_settings();
  return extended.new_mode ? run_extended() : run_classic();
}
