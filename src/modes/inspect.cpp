#include "modes/inspect.h"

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

#include "base/fail.h"
#include "base/progress.h"
#include "cli/run_options.h"
#include "engine/expectations.h"
#include "engine/pass.h"
#include "engine/pattern.h"
#include "engine/split_pass.h"
#include "files/file_edit.h"
#include "files/same_file.h"
#include "modes/each_file.h"
#include "modes/mode_support.h"
#include "modes/streams.h"
#include "report/report.h"

namespace {

// The run's options, for the functions called back for each file and each split range.
const RunOptions* run_options = nullptr;

// With --report=- and no -o, the records take the place of the plain lines.
bool records_replace_lines() {
  return report_on() && std::strcmp(report_name(), "-") == 0 &&
         run_options->extended.output_name == nullptr;
}

// Workers one large file is split among (engine/split_pass.h): --jobs, when the run
// reads one input; with several, the files are what the workers take.
int split_workers = 1;

// --report's records of a split file (SplitHooks).
std::int64_t records_shift(const std::int64_t* selected_before) {
  const RuleTable& rule_table = run_options->rules;
  std::int64_t delta = 0;
  for (int k = 0; k < rule_table.count; ++k) {
    const Rule& rule = rule_table.rules[static_cast<std::size_t>(k)];
    const int written = rule.find_only         ? rule.length
                        : rule.has_replacement ? rule.replacement_length
                                               : 0;
    delta += selected_before[k] * (written - rule.length);
  }
  return delta;
}

bool split_pass(const PassSettings& pass, PassResult& result) {
  if (split_workers < 2) return false;
  if (pass.on_match == nullptr) return run_split_pass(pass, split_workers, result);
  report_flush();  // nothing waiting is written again by a worker
  const SplitHooks hooks{report_fd(), records_shift, report_range_begins, report_range_ends,
                         report_write_raw};
  return run_split_pass(pass, split_workers, result, &hooks);
}

struct InspectionTotals {
  bool failed = false;
  bool expectations_held = true;
  std::int64_t selected = 0;
};

// A pass's result, kept from one file to the next rather than cleared whole each time.
PassResult inspected;
// The first write error of the listing that a pass met and the stream cannot tell again.
int listing_errno = 0;

// One input of --count/--list. name: the operand, or null for -i/standard input.
// opened: fd's fstat, taken as it was opened (null: none).
void inspect(PassSettings pass, int fd, const char* name, InspectionTotals& totals,
             const struct stat* opened) {
  const ExtendedSettings& extended = run_options->extended;
  const RuleTable& rule_table = run_options->rules;
  std::array<char, PATH_MAX + 2> prefix{};  // "NAME:"
  std::array<char, PATH_MAX + 11> where{};  // "rebyte: NAME: " before the expectation lines
  std::strcpy(where.data(), "rebyte: ");
  if (name != nullptr) {
    std::snprintf(prefix.data(), prefix.size(), "%s:", name);
    std::snprintf(where.data(), where.size(), "rebyte: %s: ", name);
  }
  pass.input_fd = fd;
  pass.list_prefix = prefix.data();
  pass.input_status = split_workers < 2 ? opened : nullptr;
  const std::int64_t size = opened == nullptr          ? input_size(fd)
                            : S_ISREG(opened->st_mode) ? opened->st_size
                                                       : -1;
  progress_start(name != nullptr ? name : extended.input_name, size);
  if (report_on()) report_input(name != nullptr ? name : extended.input_name);
  PassResult& result = inspected;
  if (!split_pass(pass, result)) run_pass(pass, result);
  if (listing_errno == 0) listing_errno = result.listing_errno;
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
  report_done(result, *run_options);
  totals.selected += result.total_selected;
  const bool held = !has_expectations(rule_table, extended.expect) ||
                    expectations_hold(result, rule_table, extended.expect, where.data(), stderr);
  if (!held) totals.expectations_held = false;
  if (report_on()) report_summary(result, rule_table, held, false);
}

// Opening -o empties it, so an operand that is the same file is refused first.
void refuse_operand_as_output(const ExtendedSettings& extended) {
  if (extended.output_name == nullptr) return;
  for (int k = 0; k < extended.operand_count; ++k) {
    if (same_file(extended.operands[k], extended.output_name)) {
      fail("Error: output file %s is also the input file %s\n", extended.output_name,
           extended.operands[k]);
    }
  }
}

// Under --expect the lines go to a temporary file beside -o FILE, which replaces
// FILE only when every expectation holds.
void open_inspection_output(const ExtendedSettings& extended, Streams& streams,
                            Replacement& temporary) {
  if (!wants_temporary_output(*run_options)) {
    if (extended.output_name != nullptr) {
      open_output(streams, extended.output_name, extended.verbose_before_output);
    }
    return;
  }
  begin_temporary_output(temporary, streams, extended.output_name, extended.verbose_before_output);
  std::FILE* file = temporary.open_stream();
  if (file == nullptr) {
    const int error = errno;
    temporary.abandon();
    fail("rebyte: %s: cannot write to the temporary file beside it: %s\n", extended.output_name,
         std::strerror(error));
  }
  streams.output = file;
}

// What one file of the operands did, for the parent of the workers to add up.
constexpr int FILE_FAILED = 1;
constexpr int FILE_MISSED = 2;  // an expectation did not hold
constexpr int FILE_SELECTED = 4;

PassSettings each_pass;
struct stat out {};
bool out_known = false;
InspectionTotals totals_of_files;

int inspect_file(const char* name) {
  InspectionTotals totals;
  const int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "rebyte: %s: %s\n", name, std::strerror(errno));
    return FILE_FAILED;
  }
  struct stat in {};
  const bool known = fstat(fd, &in) == 0;
  if (known && !each_file_opened(in)) {
    close(fd);
    return 0;
  }
  if (out_known && known && same_file(in, out)) {
    std::fprintf(stderr, "rebyte: %s: it is also the output file\n", name);
    totals.failed = true;
  } else {
    inspect(each_pass, fd, name, totals, known ? &in : nullptr);
  }
  close(fd);
  return (totals.failed ? FILE_FAILED : 0) | (totals.expectations_held ? 0 : FILE_MISSED) |
         (totals.selected > 0 ? FILE_SELECTED : 0);
}

void add_outcome(int outcome) {
  if ((outcome & FILE_FAILED) != 0) totals_of_files.failed = true;
  if ((outcome & FILE_MISSED) != 0) totals_of_files.expectations_held = false;
  if ((outcome & FILE_SELECTED) != 0) ++totals_of_files.selected;
}

}  // namespace

int run_inspection(const RunOptions& options, Streams& streams, PassSettings pass) {
  run_options = &options;
  const ExtendedSettings& extended = options.extended;
  pass.output = extended.action == RunAction::Count || records_replace_lines() ? PassOutput::Count
                                                                               : PassOutput::List;
  const int operand_count = extended.operand_count;
  if (operand_count == 0 && extended.input_name != nullptr) {
    open_input(streams, extended.input_name);
  }
  refuse_operand_as_output(extended);
  Replacement temporary;
  open_inspection_output(extended, streams, temporary);
  const bool to_temporary = temporary.fd() >= 0;
  if (operand_count == 0 && extended.input_name == nullptr && extended.output_name == nullptr) {
    refuse_shared_standard_streams();
  }
  warn_of_raw_output_with_search(options);
  std::FILE* const output = streams.output;
  pass.listing = output;

  InspectionTotals totals;
  const bool one_input = operand_count == 0 || (operand_count == 1 && !extended.recursive);
  split_workers = one_input ? jobs_wanted(options) : 1;
  if (operand_count == 0) inspect(pass, fileno(streams.input), nullptr, totals, nullptr);
  each_pass = pass;
  each_pass.rules_fixed = true;
  out_known = fstat(fileno(output), &out) == 0;
  totals_of_files = InspectionTotals{};
  const EachFile each{inspect_file, add_outcome, &totals_of_files.failed, true};
  take_each_file(each, jobs_wanted(options), options, output);
  totals.failed = totals.failed || totals_of_files.failed;
  totals.expectations_held = totals.expectations_held && totals_of_files.expectations_held;
  totals.selected += totals_of_files.selected;

  errno = 0;
  if (std::fflush(output) != 0 || std::ferror(output) != 0) {
    const int error = errno != 0 ? errno : listing_errno != 0 ? listing_errno : EIO;
    temporary.abandon();
    fail("Nuts, write error (%s)!\n", std::strerror(error));
  }
  if (std::fclose(output) != 0) {
    const int error = errno;
    temporary.abandon();
    fail("Nuts, write error on closing the output (%s)!\n", std::strerror(error));
  }
  if (to_temporary && (totals.failed || !totals.expectations_held)) {
    temporary.abandon();
    std::fprintf(stderr, "rebyte: %s left as it was\n", extended.output_name);
  } else if (to_temporary && !temporary.commit()) {
    fail_reported();  // the file as it was
  }
  if (totals.failed) return 1;
  if (has_expectations(options.rules, extended.expect)) return totals.expectations_held ? 0 : 1;
  return totals.selected > 0 ? 0 : 1;
}
