// rebyte: copies a byte stream, replacing every match of a byte string; with
// the long options also rules, selection, checks, listings and in-place edits.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fail.h"
#include "base/progress.h"
#include "cli/classic_rule.h"
#include "cli/command_line.h"
#include "cli/run_state.h"
#include "diff/diff.h"
#include "engine/expectations.h"
#include "engine/pass.h"
#include "engine/pattern.h"
#include "engine/scan_variant.h"
#include "files/file_edit.h"
#include "modes/search_pass.h"
#include "report/report.h"
#include "report/undo.h"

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
    const Rule& rule = rule_table.rules[static_cast<std::size_t>(k)];
    const long long selected = result.selected[static_cast<std::size_t>(k)];
    if (rule.options.label[0] != '\0') {
      std::fprintf(stderr, "  rule %s: %lld matches\n", rule.options.label.data(), selected);
    } else {
      std::fprintf(stderr, "  rule %d: %lld matches\n", k + 1, selected);
    }
  }
}

const char* bytes_word(int count) {
  return count == 1 ? "byte" : "bytes";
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
          "rebyte: --overwrite keeps the file's length, but the replacement (%d %s) is not as "
          "long as the search string (%d %s)\n",
          written, bytes_word(written), rule.length, bytes_word(rule.length));
    }
    fail("rebyte: --overwrite keeps the file's length, but rule %d (%s) replaces %d %s with %d\n",
         k + 1, rule_shown_name(rule), rule.length, bytes_word(rule.length), written);
  }
}

// --- Output under --expect: new content in a temporary file beside -o FILE, put in
// its place only when every expectation holds (file_edit.h).

int temporary_fd = -1;  // -1 while there is none

void discard_temporary_output() {
  abandon_replacing();
  temporary_fd = -1;
}

void create_temporary_output(const char* name) {
  check_output_name(name);
  temporary_fd = begin_replacing(name);
  if (temporary_fd < 0) std::exit(1);  // already reported
}

void commit_temporary_output(const char* name) {
  temporary_fd = -1;
  if (!finish_replacing(name)) std::exit(1);  // already reported, the file as it was
}

// With --expect the output may only replace -o FILE when it turns out right;
// a FILE that is not a regular file (a device, a FIFO) is written as it goes.
bool wants_temporary_output() {
  struct stat status {};
  return has_expectations(rule_table, extended.expect) && extended.output_name != nullptr &&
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
  pass.output_fd = to_temporary ? temporary_fd : fileno(output);
  pass.write_behind = to_temporary;  // synced before it is renamed into place
  progress_start(extended.input_name, input_size(pass.input_fd));
  if (report_on()) report_input(extended.input_name);
  PassResult result;
  run_pass(pass, result);
  progress_finish();

  fail_if_input_changed(result, discard_temporary_output);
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
  const bool expecting = has_expectations(rule_table, extended.expect);
  const bool held =
      !expecting || expectations_hold(result, rule_table, extended.expect, "rebyte: ", stderr);
  if (report_on()) report_summary(result, rule_table, held, false);
  if (!expecting) return result.total_selected > 0 ? 0 : 1;

  if (to_temporary && held) commit_temporary_output(extended.output_name);
  if (to_temporary && !held) {
    discard_temporary_output();
    std::fprintf(stderr, "rebyte: %s left as it was\n", extended.output_name);
  }
  if (!to_temporary && !held) {
    std::fprintf(stderr, "rebyte: the output written does not meet %s and must not be used\n",
                 extended.expect >= 0 ? "--expect" : "the rules' expectations");
  }
  return held ? 0 : 1;
}

// --- --count and --list: no data, a line per input or per selected match.

// With --report=- and no -o, the records take the place of the plain lines.
bool records_replace_lines() {
  return report_on() && std::strcmp(report_name(), "-") == 0 && extended.output_name == nullptr;
}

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
  if (report_on()) report_input(name != nullptr ? name : extended.input_name);
  PassResult result;
  run_pass(pass, result);
  progress_finish();
  if (result.input_changed) {
    const char* input_name =
        extended.input_name != nullptr ? extended.input_name : "standard input";
    std::fprintf(stderr, "rebyte: %s: changed size while being read\n",
                 name != nullptr ? name : input_name);
    totals.failed = true;
    return;
  }
  if (result.read_errno != 0) {
    if (name != nullptr) {
      std::fprintf(stderr, "rebyte: %s: %s\n", name, std::strerror(result.read_errno));
    } else {
      std::fprintf(stderr, "Nuts, read error (%s)!\n", std::strerror(result.read_errno));
    }
    totals.failed = true;
    return;
  }
  if (pass.output == PassOutput::Count && !records_replace_lines()) {
    std::fputs(prefix.data(), pass.listing);
    for (int k = 0; k < rule_table.count; ++k) {
      std::fprintf(pass.listing, k == 0 ? "%lld" : " %lld",
                   static_cast<long long>(result.selected[static_cast<std::size_t>(k)]));
    }
    std::fputc('\n', pass.listing);
  }
  report_done(result);
  totals.selected += result.total_selected;
  const bool held = !has_expectations(rule_table, extended.expect) ||
                    expectations_hold(result, rule_table, extended.expect, where.data(), stderr);
  if (!held) totals.expectations_held = false;
  if (report_on()) report_summary(result, rule_table, held, false);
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

// Operands that name one file (the same device and inode, symbolic links followed)
// would be edited twice, or searched twice: refused before any file is touched.
struct OperandIdentity {
  dev_t device;
  ino_t inode;
  int index;
};

int by_identity(const void* a, const void* b) {
  const auto& x = *static_cast<const OperandIdentity*>(a);
  const auto& y = *static_cast<const OperandIdentity*>(b);
  if (x.device != y.device) return x.device < y.device ? -1 : 1;
  if (x.inode != y.inode) return x.inode < y.inode ? -1 : 1;
  return x.index - y.index;
}

void refuse_operands_naming_one_file() {
  const int count = extended.operand_count;
  if (count < 2) return;
  auto* identities = static_cast<OperandIdentity*>(
      std::malloc(sizeof(OperandIdentity) * static_cast<std::size_t>(count)));
  if (identities == nullptr) fail("rebyte: out of memory for %d operands\n", count);
  int known = 0;
  for (int k = 0; k < count; ++k) {
    struct stat status {};
    // One that cannot be found is reported when its turn comes.
    if (stat(extended.operands[k], &status) != 0) continue;
    identities[known++] = {status.st_dev, status.st_ino, k};
  }
  std::qsort(identities, static_cast<std::size_t>(known), sizeof(OperandIdentity), by_identity);
  int first = -1, second = -1;
  for (int k = 1; k < known && first < 0; ++k) {
    const OperandIdentity& a = identities[k - 1];
    const OperandIdentity& b = identities[k];
    if (a.device == b.device && a.inode == b.inode) {
      first = a.index;
      second = b.index;
    }
  }
  std::free(identities);
  if (first >= 0) {
    fail("rebyte: %s and %s are the same file; name it once\n", extended.operands[first],
         extended.operands[second]);
  }
}

// Under --expect the lines go to a temporary file beside -o FILE, which replaces
// FILE only when every expectation holds.
void open_inspection_output() {
  if (!wants_temporary_output()) {
    open_named_output();
    return;
  }
  create_temporary_output(extended.output_name);
  const int fd = dup(temporary_fd);
  std::FILE* file = fd < 0 ? nullptr : fdopen(fd, "wb");
  if (file == nullptr) {
    const int error = errno;
    if (fd >= 0) close(fd);
    discard_temporary_output();
    fail("rebyte: %s: cannot write to the temporary file beside it: %s\n", extended.output_name,
         std::strerror(error));
  }
  output = file;
}

int run_inspection(PassSettings pass) {
  pass.output = extended.action == RunAction::Count || records_replace_lines() ? PassOutput::Count
                                                                               : PassOutput::List;
  const int operand_count = extended.operand_count;
  if (operand_count == 0) open_named_input();
  refuse_operand_as_output();
  refuse_operands_naming_one_file();
  open_inspection_output();
  const bool to_temporary = temporary_fd >= 0;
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
    const int error = errno != 0 ? errno : EIO;
    if (to_temporary) discard_temporary_output();
    fail("Nuts, write error (%s)!\n", std::strerror(error));
  }
  if (std::fclose(output) != 0) {
    const int error = errno;
    if (to_temporary) discard_temporary_output();
    fail("Nuts, write error on closing the output (%s)!\n", std::strerror(error));
  }
  if (to_temporary && (totals.failed || !totals.expectations_held)) {
    discard_temporary_output();
    std::fprintf(stderr, "rebyte: %s left as it was\n", extended.output_name);
  } else if (to_temporary) {
    commit_temporary_output(extended.output_name);
  }
  if (totals.failed) return 1;
  if (has_expectations(rule_table, extended.expect)) return totals.expectations_held ? 0 : 1;
  return totals.selected > 0 ? 0 : 1;
}

// --- --in-place and --overwrite: each operand edited on its own.

int run_edits(const PassSettings& pass) {
  refuse_operands_naming_one_file();
  bool failed = false;
  bool selected = false;
  for (int k = 0; k < extended.operand_count; ++k) {
    const char* path = extended.operands[k];
    const EditOutcome outcome =
        extended.action == RunAction::InPlace
            ? edit_in_place(path, extended.backup_suffix, pass, extended.expect)
            : overwrite_file(path, pass, extended.expect);
    failed = failed || outcome == EditOutcome::Failed;
    selected = selected || outcome == EditOutcome::Changed || outcome == EditOutcome::Unchanged;
  }
  return !failed && selected ? 0 : 1;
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

// Where a path that names no file yet would put one: the real path of its
// directory, a slash and its last part. False when the directory cannot be found.
bool new_file_place(const char* path, std::array<char, PATH_MAX + 2>& place) {
  std::array<char, PATH_MAX> directory{};
  const char* slash = std::strrchr(path, '/');
  const char* name = slash == nullptr ? path : slash + 1;
  const auto directory_length = static_cast<std::size_t>(slash == nullptr ? 0 : slash - path);
  if (directory_length >= directory.size()) return false;
  std::memcpy(directory.data(), path, directory_length);
  if (slash == nullptr) std::strcpy(directory.data(), ".");
  if (slash == path) std::strcpy(directory.data(), "/");
  std::array<char, PATH_MAX> real{};
  if (realpath(directory.data(), real.data()) == nullptr) return false;
  const int n = std::snprintf(place.data(), place.size(), "%s/%s", real.data(), name);
  return n >= 0 && static_cast<std::size_t>(n) < place.size();
}

// The report must not be a file the run reads or writes: opening it empties it.
// Neither may it be the -o file the run is about to create.
void refuse_report_as_data_file(const char* report) {
  struct stat named {};
  if (std::strcmp(report, "-") == 0) return;
  struct stat output_status {};
  if (stat(report, &named) != 0) {
    std::array<char, PATH_MAX + 2> report_place{};
    std::array<char, PATH_MAX + 2> output_place{};
    if (extended.output_name != nullptr && stat(extended.output_name, &output_status) != 0 &&
        new_file_place(report, report_place) &&
        new_file_place(extended.output_name, output_place) &&
        std::strcmp(report_place.data(), output_place.data()) == 0) {
      fail("rebyte: --report: %s is also the output file\n", report);
    }
    return;
  }
  const auto refuse_if_same = [&](const char* name, const char* what) {
    struct stat other {};
    if (name != nullptr && stat(name, &other) == 0 && same_regular_file(named, other)) {
      fail("rebyte: --report: %s is also %s\n", report, what);
    }
  };
  refuse_if_same(extended.input_name, "the input file");
  refuse_if_same(extended.output_name, "the output file");
  for (int k = 0; k < extended.operand_count; ++k) {
    refuse_if_same(extended.operands[k], "a file operand");
  }
}

int run_action(const PassSettings& pass);

int run_extended() {
  // A file-size limit (ulimit -f) answers a write past it with SIGXFSZ, whose default
  // action ends the run with no message and a temporary file left behind; ignored, the
  // write fails with EFBIG and goes down the write-error path. A classic run keeps the
  // default action it always had.
  signal(SIGXFSZ, SIG_IGN);
  check_diff_settings();
  if (extended.diff) {
    return run_diff(extended.operands[0], extended.operands[1], extended.output_name,
                    static_cast<int>(extended.context), settings.verbosity);
  }
  check_extended_settings();
  if (settings.verbosity >= 4) {
    std::fprintf(stderr, "scanner: %s\n", scan_variant_name(scan_variant_in_use()));
  }
  if (extended.undo_name != nullptr) {
    return undo_overwrite(extended.undo_name, extended.operands, extended.operand_count,
                          settings.verbosity);
  }
  if (!extended.rules_given) compile_classic_rule(rule_table);
  if (extended.action == RunAction::Overwrite) refuse_length_changes();
  progress_enabled = extended.progress;
  PassSettings pass;
  pass.rules = &rule_table;
  pass.matching = extended.rules_given ? Matching::LeftmostFirst : Matching::NoRetry;
  pass.selection = extended.selection;
  pass.verbosity = settings.verbosity;
  pass.reports = progress_report_stream();
  pass.on_progress = extended.progress ? progress_update : nullptr;
  if (extended.report_name != nullptr) {
    refuse_report_as_data_file(extended.report_name);
    report_open(extended.report_name, rule_table,
                extended.action == RunAction::InPlace || extended.action == RunAction::Overwrite);
    pass.on_match = report_match;
    const int status = run_action(pass);
    if (!report_close()) {
      fail("rebyte: --report: write error on %s (%s)\n", extended.report_name,
           std::strerror(errno));
    }
    return status;
  }
  return run_action(pass);
}

// The run proper: the action the options chose.
int run_action(const PassSettings& pass) {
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
