// Two rounds of workers, each round one worker a range:
//   count: each range searched from its own start, every match counted (and, for --list
//          or a match hook such as --report's, every line and record written to unnamed
//          files of its own); the parent joins the counts (range_join.h), which tells
//          where matching really enters each range and how many matches of each rule
//          come before it. A range entered at its start, whose every match is selected
//          and whose records' output offsets need no moving, has its lines and records;
//   again: each other range searched again from where matching enters it, its lines and
//          records selected as the one pass selects them.
// The parent copies the lines and records out in range order.
#include "engine/split_pass.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/full_io.h"
#include "engine/pass.h"
#include "engine/range_join.h"
#include "engine/scan_variant.h"
#include "engine/sink.h"

namespace {

// What a worker sends back: the header, then `found` for each rule.
struct WorkerReport {
  std::int64_t resume = 0;
  std::int64_t bytes_read = 0;  // from where its pass began
  std::int64_t search_work = 0;
  int read_errno = 0;
  int write_errno = 0;  // of its lines, into its unnamed file
  bool input_changed = false;
  // A compared copy: the output of its part (up to where the next range's begins).
  std::int64_t output_bytes = 0;
  std::int64_t first_difference = -1;
  int compare_errno = 0;  // or, a written copy, the error of its writes
  // A first round's pass run as two (cut_pass): where the first, over the starts before
  // start + JOIN_FIRST_STRETCH, resumed (-1: not cut), where the second's lines and
  // records begin in their files, and the second's compared output alone.
  std::int64_t cut_resume = -1;
  off_t cut_lines = 0;
  off_t cut_records = 0;
  std::int64_t after_cut_output_bytes = 0;
  std::int64_t after_cut_first_difference = -1;
  int after_cut_compare_errno = 0;
  // A written copy: its output past its range's end, the tail of a match across it.
  int overhang_length = 0;
  std::array<unsigned char, MAX_PATTERN> overhang{};
};

struct Worker {
  pid_t pid = -1;
  int fd = -1;         // the worker's own open of the file: an offset of its own
  int output_fd = -1;  // a written copy: its own open of the output
  int pipe = -1;       // the parent's end
  int write_end = -1;  // the worker's, until it is forked
  bool again = false;  // the second round: from where matching enters, as the one pass selects
  WorkerReport report;
};

// What a range's worker wrote for the run's output, waiting for its turn.
struct RangeOutput {
  int lines = -1;    // List: the unnamed file of its lines
  int records = -1;  // with hooks: the one of its match hook's records
};

std::array<Worker, MAX_RANGES> workers;
// Each range's report from the pass whose output stands: the first round's, or the
// second's where its range was searched again.
std::array<WorkerReport, MAX_RANGES> standing;
// Static storage: each holds a count for every possible rule.
std::array<SearchedRange, MAX_RANGES> ranges;
std::array<RangeOutput, MAX_RANGES> outputs;
std::array<Selection, MAX_RULES> selections;  // a worker's, for its range
std::array<std::int64_t, MAX_RULES> selected_before;
const SplitHooks* hooks = nullptr;  // the run's, for the workers
std::int64_t output_base = 0;       // a written copy: the output's offset where it begins
// A written copy searched again: whether the first round's part of a range was cleared
// (a hole punched), so that its worker may leave holes in it too.
std::array<bool, MAX_RANGES> cleared{};

// A Copy written to the output file (not compared): each range's worker writes its part.
bool written_copy(const PassSettings& settings) {
  return settings.output == PassOutput::Copy && settings.compare_fd < 0;
}

// The rules' selections for a pass that starts after `before` matches of each
// (null: none before, and every match selected).
void fill_selections(const PassSettings& settings, const std::int64_t* before) {
  for (int k = 0; k < settings.rules->count; ++k) {
    const auto index = static_cast<std::size_t>(k);
    const Selection selection =
        effective_selection(settings.rules->rules[index], settings.selection);
    if (before == nullptr) {
      selections[index] = selection;
      selections[index].skip = 0;
      selections[index].max = NO_LIMIT;
    } else {
      selections[index] = selection_after(selection, before[index]);
    }
  }
}

// The matches of each rule selected before where matching enters the range.
void fill_selected_before(const PassSettings& settings, const SearchedRange& range) {
  for (int k = 0; k < settings.rules->count; ++k) {
    const auto index = static_cast<std::size_t>(k);
    selected_before[index] =
        selected_of_found(range.found_before[index],
                          effective_selection(settings.rules->rules[index], settings.selection));
  }
}

// The pass over the matches that start in [from, limit) of the input (offsets from base).
PassResult range_pass(const PassSettings& settings, int fd, std::int64_t base, std::int64_t from,
                      std::int64_t limit) {
  PassResult result;
  if (lseek(fd, base + from, SEEK_SET) < 0) {
    result.read_errno = errno;
    return result;
  }
  PassSettings range = settings;
  range.input_fd = fd;
  range.input_status = nullptr;  // another descriptor, at another offset
  range.origin = from;
  range.start_limit = limit;
  range.rule_selections = &selections;
  // No rule changes length (split_applies): a range's output begins at its own offset.
  range.compare_offset = settings.compare_offset + from;
  run_pass(range, result);
  return result;
}

[[noreturn]] void run_worker(const PassSettings& settings, const Worker& worker,
                             const SearchedRange& range, std::int64_t base, pid_t parent) {
  // A worker ends with the run; the run's handlers remove what the run made, and
  // are the parent's alone.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(signal_number, SIG_DFL);
  PassSettings own = settings;
  std::FILE* listing = nullptr;
  const bool writes = written_copy(settings);
  if (writes) {
    // Its part of the output, at its own offset (no rule changes length), up to where the
    // next range's begins; the zeros of holes left holes only where nothing was written.
    const std::int64_t from = worker.again ? range.entry : range.start;
    if (lseek(worker.output_fd, output_base + from, SEEK_SET) < 0) _exit(1);
    own.output_fd = worker.output_fd;
    own.output_limit = range.limit == NO_LIMIT ? NO_LIMIT : range.limit - from;
    const bool fresh = !worker.again || cleared[static_cast<std::size_t>(&worker - workers.data())];
    own.output_holes = fresh ? OutputHoles::Fresh : OutputHoles::Never;
    own.kernel_copy_from = INT_MAX;
  }
  const RangeOutput& output = outputs[static_cast<std::size_t>(&worker - workers.data())];
  const std::int64_t from = worker.again ? range.entry : range.start;
  fill_selections(settings, worker.again ? range.found_before.data() : nullptr);
  if (output.lines >= 0) {
    listing = fdopen(output.lines, "wb");
    if (listing == nullptr) _exit(1);
    own.listing = listing;
  }
  if (output.records >= 0) {
    if (dup2(output.records, hooks->records_fd) < 0) _exit(1);
    fill_selected_before(settings, range);
    hooks->range_begins(worker.again ? hooks->shift(selected_before.data()) : 0);
  }
  WorkerReport report;
  // A range entered past its start has its lines and records taken from where its own
  // pass meets the true one: where that is at the join's first stretch, as usual, the
  // parent lists the stretch before it itself, and the rest of these stand.
  const std::int64_t cut = std::min(range.limit, range.start + JOIN_FIRST_STRETCH);
  // Not a written copy: its part's output goes to the file as the pass goes.
  const bool cut_pass = !worker.again && !writes && &range != ranges.data() && cut < range.limit &&
                        (settings.output != PassOutput::Count || settings.on_match != nullptr) &&
                        (settings.on_match == nullptr || hooks->parent_may_take);
  PassResult result;
  if (cut_pass) {
    result = range_pass(own, worker.fd, base, from, cut);
    if (result.read_errno == 0 && !result.input_changed && result.write_errno == 0) {
      errno = 0;
      if (listing != nullptr && std::fflush(listing) != 0)
        report.write_errno = errno != 0 ? errno : EIO;
      if (output.records >= 0 && !hooks->range_ends() && report.write_errno == 0) {
        report.write_errno = errno != 0 ? errno : EIO;
      }
      report.cut_resume = result.resume_offset;
      report.cut_lines = output.lines >= 0 ? lseek(output.lines, 0, SEEK_CUR) : 0;
      report.cut_records = output.records >= 0 ? lseek(hooks->records_fd, 0, SEEK_CUR) : 0;
      if (output.records >= 0) hooks->range_begins(0);  // the rest's records, as a pass of its own
      const PassResult rest = range_pass(own, worker.fd, base, result.resume_offset, range.limit);
      for (int k = 0; k < settings.rules->count; ++k) {
        result.selected[static_cast<std::size_t>(k)] += rest.selected[static_cast<std::size_t>(k)];
      }
      result.bytes_read = result.resume_offset - from + rest.bytes_read;
      result.resume_offset = rest.resume_offset;
      result.search_work += rest.search_work;
      result.read_errno = rest.read_errno;
      result.input_changed = rest.input_changed;
      report.after_cut_output_bytes = rest.output_bytes;
      report.after_cut_first_difference = rest.first_difference;
      report.after_cut_compare_errno = rest.write_errno;
      result.output_bytes += rest.output_bytes;
      if (result.first_difference < 0) result.first_difference = rest.first_difference;
      result.write_errno = rest.write_errno;
    }
  } else {
    result = range_pass(own, worker.fd, base, from, range.limit);
  }
  report.resume = result.resume_offset;
  report.bytes_read = result.bytes_read;
  report.search_work = result.search_work;
  report.read_errno = result.read_errno;
  report.input_changed = result.input_changed;
  if (settings.output == PassOutput::Copy) {
    report.output_bytes = result.output_bytes;
    report.first_difference = result.first_difference;
    report.compare_errno = result.write_errno;
  }
  if (writes) {
    int n = 0;
    const unsigned char* past = sink_overhang(n);
    report.overhang_length = n;
    std::copy(past, past + n, report.overhang.begin());
  }
  errno = 0;
  if (listing != nullptr && (std::fflush(listing) != 0 || std::ferror(listing) != 0) &&
      report.write_errno == 0) {
    report.write_errno = errno != 0 ? errno : EIO;
  }
  if (output.records >= 0 && !hooks->range_ends() && report.write_errno == 0) {
    report.write_errno = errno != 0 ? errno : EIO;
  }
  const auto found_bytes = sizeof(std::int64_t) * static_cast<std::size_t>(settings.rules->count);
  const bool sent = write_all(worker.write_end, &report, sizeof report) &&
                    write_all(worker.write_end, result.selected.data(), found_bytes);
  _exit(sent ? 0 : 1);
}

// The parent's searches of the join, on its own descriptor.
struct JoinContext {
  const PassSettings* settings;
  std::int64_t base;
  int read_errno = 0;
  bool input_changed = false;
  std::int64_t search_work = 0;
  int searches = 0;
};

bool search_again(void* context, std::int64_t from, std::int64_t limit, RangeFound& out) {
  auto& join = *static_cast<JoinContext*>(context);
  ++join.searches;
  const PassResult result =
      range_pass(*join.settings, join.settings->input_fd, join.base, from, limit);
  join.search_work += result.search_work;
  if (result.input_changed) join.input_changed = true;
  if (result.read_errno != 0) join.read_errno = result.read_errno;
  if (join.input_changed || join.read_errno != 0) return false;
  out.found = result.selected;
  out.resume = result.resume_offset;
  return true;
}

// Ends and reaps the workers started, closes every descriptor opened.
void end_workers(int count, bool kill_them) {
  for (int k = 0; k < count; ++k) {
    Worker& worker = workers[static_cast<std::size_t>(k)];
    if (worker.pid > 0) {
      if (kill_them) kill(worker.pid, SIGKILL);
      int status = 0;
      while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    for (const int fd : {worker.fd, worker.output_fd, worker.pipe, worker.write_end}) {
      if (fd >= 0) close(fd);
    }
    worker = Worker{};
  }
}

void close_output(RangeOutput& output) {
  for (const int fd : {output.lines, output.records}) {
    if (fd >= 0) close(fd);
  }
  output = RangeOutput{};
}

// An unnamed file in $TMPDIR or /tmp, gone with its last descriptor; -1 when none can be made.
int unnamed_file() {
  const char* directory = std::getenv("TMPDIR");
  return open(directory != nullptr && directory[0] != '\0' ? directory : "/tmp",
              O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// Opens the file again, for an offset of its own, a pipe back and, for a listing or a
// match hook, the unnamed files its output waits in; false when any of them fails.
bool prepare_worker(Worker& worker, RangeOutput& output, const PassSettings& settings, bool again) {
  const int fd = settings.input_fd;
  std::array<char, 40> path{};
  std::snprintf(path.data(), path.size(), "/proc/self/fd/%d", fd);
  worker.fd = open(path.data(), O_RDONLY | O_CLOEXEC);
  struct stat opened {
  }, given{};
  if (worker.fd < 0 || fstat(worker.fd, &opened) != 0 || fstat(fd, &given) != 0 ||
      opened.st_dev != given.st_dev || opened.st_ino != given.st_ino) {
    return false;
  }
  if (written_copy(settings)) {
    std::snprintf(path.data(), path.size(), "/proc/self/fd/%d", settings.output_fd);
    worker.output_fd = open(path.data(), O_WRONLY | O_CLOEXEC);
    if (worker.output_fd < 0 || fstat(worker.output_fd, &opened) != 0 ||
        fstat(settings.output_fd, &given) != 0 || opened.st_dev != given.st_dev ||
        opened.st_ino != given.st_ino) {
      return false;
    }
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  worker.pipe = ends[0];
  worker.write_end = ends[1];
  worker.again = again;
  close_output(output);
  if (settings.output == PassOutput::List && (output.lines = unnamed_file()) < 0) return false;
  return settings.on_match == nullptr || (output.records = unnamed_file()) >= 0;
}

// Runs a worker for each of the `count` ranges (again: for those marked so) and gathers
// their reports into workers[k].report and, the first time, ranges[k].found. False when
// one could not be started or ended without its report: the others are then ended.
bool run_round(const PassSettings& settings, int count, std::int64_t base, const bool* again) {
  const bool listing = again != nullptr;
  for (int k = 0; k < count; ++k) {
    if (listing && !again[k]) continue;
    const auto index = static_cast<std::size_t>(k);
    if (!prepare_worker(workers[index], outputs[index], settings, listing)) {
      end_workers(count, true);
      return false;
    }
  }
  const pid_t parent = getpid();
  std::fflush(nullptr);  // nothing buffered is written twice
  for (int k = 0; k < count; ++k) {
    Worker& worker = workers[static_cast<std::size_t>(k)];
    if (worker.fd < 0) continue;
    const pid_t pid = fork();
    if (pid == 0) {
      // Only its own pipe's end stays open, so a worker that dies is seen at once.
      for (int j = 0; j < count; ++j) {
        const Worker& other = workers[static_cast<std::size_t>(j)];
        if (other.pipe >= 0) close(other.pipe);
        if (j != k && other.write_end >= 0) close(other.write_end);
      }
      run_worker(settings, worker, ranges[static_cast<std::size_t>(k)], base, parent);
    }
    close(worker.write_end);
    worker.write_end = -1;
    if (pid < 0) {
      end_workers(count, true);
      return false;
    }
    worker.pid = pid;
  }
  bool complete = true;
  const auto found_bytes = sizeof(std::int64_t) * static_cast<std::size_t>(settings.rules->count);
  for (int k = 0; k < count && complete; ++k) {
    Worker& worker = workers[static_cast<std::size_t>(k)];
    if (worker.pid < 0) continue;
    RangeFound& found = ranges[static_cast<std::size_t>(k)].found;
    complete = read_all(worker.pipe, &worker.report, sizeof worker.report) &&
               (listing || read_all(worker.pipe, found.found.data(), found_bytes));
    if (!listing) found.resume = worker.report.resume;
    int status = 0;
    while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
    worker.pid = -1;
    complete = complete && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (!complete) end_workers(count, true);
  return complete;
}

// Copies what waits in a worker's file, from its start, to the listing or through
// write_records; false when reading it back failed. A write to the listing that
// fails leaves the stream's error set and its errno in *write_error, as the first.
bool copy_out(int from, std::FILE* to, void (*write_records)(const char*, std::size_t), off_t start,
              int* write_error) {
  static std::array<char, 64 * 1024> chunk;
  for (off_t at = start;;) {
    const ssize_t n = pread(from, chunk.data(), chunk.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // Write errors are the stream's, or the report's, as for the one pass.
    if (to != nullptr && std::fwrite(chunk.data(), 1, static_cast<std::size_t>(n), to) !=
                             static_cast<std::size_t>(n)) {
      if (*write_error == 0) *write_error = errno != 0 ? errno : EIO;
    }
    if (to == nullptr) write_records(chunk.data(), static_cast<std::size_t>(n));
    at += n;
  }
}

// The first failure of the round's ranges, in range order, as the one pass meets it.
bool note_failure(int count, PassResult& result) {
  for (int k = 0; k < count; ++k) {
    const WorkerReport& report = workers[static_cast<std::size_t>(k)].report;
    if (report.read_errno != 0 || report.input_changed) {
      result.read_errno = report.read_errno;
      result.input_changed = report.input_changed;
      return true;
    }
  }
  return false;
}

}  // namespace

namespace {

// Workers writing one file gain only where the search is slower than the writes. Up to
// the few rules the scanner's tables take, it runs at several GB/s and the writes bound
// the copy, which several writers of one file only make contend: --in-place of 256 MiB
// with one rule or 30 (ext4, warm, 6 runs each) took 0.09-0.39 s in one pass, 0.18-0.46
// s with 15 workers at ten times the system time. A set past those tables (a patch of
// 200 or 1,000 rules) searches at a few hundred MB/s, and the split halves its copy.
bool search_outweighs_writes(const PassSettings& settings) {
  return settings.rules->count > scan_few_rules_most();
}

}  // namespace

bool split_applies(const PassSettings& settings, const SplitHooks* with) {
  const bool copied = settings.output == PassOutput::Copy;
  if ((settings.output != PassOutput::Count && settings.output != PassOutput::List && !copied) ||
      settings.verbosity != 0 || (settings.on_match != nullptr && with == nullptr) ||
      settings.on_progress != nullptr || settings.rule_selections != nullptr ||
      settings.start_limit != NO_LIMIT || settings.origin != 0 ||
      settings.matching == Matching::Overlapping) {
    return false;
  }
  // With every rule held by a --max or a range that ends, one pass stops as soon as
  // nothing more can be selected, sooner than workers searching every range would,
  // unless every range ends: the workers then split the stretch the ranges cover.
  bool searched_to_the_end = false;
  bool every_range_ends = true;
  for (int k = 0; k < settings.rules->count; ++k) {
    const Selection selection =
        effective_selection(settings.rules->rules[static_cast<std::size_t>(k)], settings.selection);
    // An alignment counts from the file's start, which a range's pass does not see.
    if (selection.align != 1) return false;
    // A range's output is compared or written at its own offset: no rule moves what follows it.
    const Rule& rule = settings.rules->rules[static_cast<std::size_t>(k)];
    const int written = rule.find_only         ? rule.length
                        : rule.has_replacement ? rule.replacement_length
                                               : 0;
    if (copied && written != rule.length) return false;
    if (selection.max == NO_LIMIT && selection.range_end == NO_LIMIT) searched_to_the_end = true;
    if (selection.range_end == NO_LIMIT) every_range_ends = false;
  }
  // A written copy whose every rule's range ends is copied by one pass at copy speed
  // once past them: workers writing the rest in parallel gained nothing (zeros image,
  // 1 GiB, 1,000 pinned rules: 0.51 s either way) and took three times the system time.
  if (copied && settings.compare_fd < 0)
    return searched_to_the_end && search_outweighs_writes(settings);
  return searched_to_the_end || every_range_ends;
}

namespace {

// The stretch [first, end) of the input where the rules may start matches: the union of
// their ranges, within the size.
void searched_stretch(const PassSettings& settings, std::int64_t size, std::int64_t& first,
                      std::int64_t& end) {
  first = size;
  end = 0;
  for (int k = 0; k < settings.rules->count; ++k) {
    const Selection selection =
        effective_selection(settings.rules->rules[static_cast<std::size_t>(k)], settings.selection);
    first = std::min(first, selection.range_start);
    end = std::max(end, std::min(size, selection.range_end));
  }
  first = std::min(first, end);
}

bool split_from(const PassSettings& settings, int worker_count, std::int64_t base,
                std::int64_t first, std::int64_t end, bool narrowed, PassResult& result) {
  const int fd = settings.input_fd;
  const std::int64_t size = end - first;
  const int count = static_cast<int>(std::min<std::int64_t>(
      {worker_count, MAX_RANGES, std::max<std::int64_t>(2, size / MIN_RANGE)}));
  for (int k = 0; k < count; ++k) {
    SearchedRange& range = ranges[static_cast<std::size_t>(k)];
    range.start = first + size / count * k;
    range.limit = k + 1 < count ? first + size / count * (k + 1) : NO_LIMIT;
  }
  // The join's searches count, and write nothing.
  PassSettings counting = settings;
  counting.output = PassOutput::Count;
  counting.compare_fd = -1;
  counting.listing = nullptr;
  counting.on_match = nullptr;
  if (!run_round(settings, count, base, nullptr)) return false;
  result = PassResult{};
  bool written = true;
  for (int k = 0; k < count; ++k) {
    const WorkerReport& report = workers[static_cast<std::size_t>(k)].report;
    result.search_work += report.search_work;
    written = written && report.write_errno == 0;
  }
  const std::int64_t bytes_read = ranges[static_cast<std::size_t>(count - 1)].start +
                                  workers[static_cast<std::size_t>(count - 1)].report.bytes_read;
  const bool failed = note_failure(count, result);
  for (int k = 0; k < count; ++k) {
    standing[static_cast<std::size_t>(k)] = workers[static_cast<std::size_t>(k)].report;
  }
  end_workers(count, false);
  if (failed) return true;
  if (!written) return false;  // the lines could not wait: the one pass writes them as it goes

  const RuleTable& rules = *settings.rules;
  fill_selections(settings, nullptr);
  JoinContext join{&counting, base};
  RangeFound joined;
  const bool joined_all =
      join_ranges(ranges.data(), count, rules.count, search_again, &join, joined);
  result.search_work += join.search_work;
  if (!joined_all) {
    result.read_errno = join.read_errno;
    result.input_changed = join.input_changed;
    return true;
  }
  int searched_again = 0;
  int spliced = 0;
  if (settings.output != PassOutput::Count || settings.on_match != nullptr) {
    // Which ranges' lines, records and compared output stand as their workers made them,
    // and which from where their pass was cut (the parent lists the stretch before it).
    std::array<bool, MAX_RANGES> again{};
    std::array<bool, MAX_RANGES> from_cut{};
    for (int k = 0; k < count; ++k) {
      const SearchedRange& range = ranges[static_cast<std::size_t>(k)];
      if (range.entry >= range.limit) {
        close_output(outputs[static_cast<std::size_t>(k)]);  // the match before covers it
        standing[static_cast<std::size_t>(k)] = WorkerReport{};
        continue;
      }
      bool stands = true;
      for (int j = 0; j < rules.count && stands; ++j) {
        const auto index = static_cast<std::size_t>(j);
        const Selection all = effective_selection(rules.rules[index], settings.selection);
        const Selection after = selection_after(all, range.found_before[index]);
        stands = after.skip == 0 && after.max == NO_LIMIT;
      }
      if (stands && settings.on_match != nullptr) {
        fill_selected_before(settings, range);
        stands = hooks->shift(selected_before.data()) == 0;
      }
      const WorkerReport& first = standing[static_cast<std::size_t>(k)];
      from_cut[static_cast<std::size_t>(k)] = stands && range.entry != range.start &&
                                              first.cut_resume >= 0 &&
                                              range.first_stretch_resume == first.cut_resume;
      stands = stands && (range.entry == range.start || from_cut[static_cast<std::size_t>(k)]);
      spliced += from_cut[static_cast<std::size_t>(k)] ? 1 : 0;
      again[static_cast<std::size_t>(k)] = !stands;
      searched_again += stands ? 0 : 1;
    }
    if (searched_again > 0) {
      for (int k = 0; k < count; ++k) {
        const auto index = static_cast<std::size_t>(k);
        const SearchedRange& range = ranges[index];
        // What the first round wrote there goes; where it cannot, the zeros are written.
        cleared[index] =
            again[index] && written_copy(settings) &&
            fallocate(settings.output_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                      output_base + range.entry,
                      range.limit == NO_LIMIT ? end - range.entry : range.limit - range.entry) == 0;
      }
      if (!run_round(settings, count, base, again.data())) return false;
      for (int k = 0; k < count; ++k) {
        const auto index = static_cast<std::size_t>(k);
        written = written && workers[index].report.write_errno == 0;
        if (again[index]) standing[index] = workers[index].report;
      }
      if (!written) {
        end_workers(count, false);
        return false;
      }
    }
    // The lines of the ranges before the first that failed, as the one pass prints them.
    for (int k = 0; k < count; ++k) {
      const WorkerReport& report = workers[static_cast<std::size_t>(k)].report;
      const RangeOutput& output = outputs[static_cast<std::size_t>(k)];
      if (report.read_errno != 0 || report.input_changed) break;
      const auto index = static_cast<std::size_t>(k);
      off_t lines_from = 0;
      off_t records_from = 0;
      if (from_cut[index]) {
        // The stretch before the cut, as the one pass takes it, then the worker's rest.
        const SearchedRange& range = ranges[index];
        WorkerReport& part = standing[index];
        const PassResult before_cut =
            range_pass(settings, fd, base, range.entry,
                       std::min(range.limit, range.start + JOIN_FIRST_STRETCH));
        result.search_work += before_cut.search_work;
        if (before_cut.read_errno != 0 || before_cut.input_changed) {
          result.read_errno = before_cut.read_errno;
          result.input_changed = before_cut.input_changed;
          break;
        }
        part.output_bytes = before_cut.output_bytes + part.after_cut_output_bytes;
        part.first_difference = before_cut.first_difference >= 0 ? before_cut.first_difference
                                                                 : part.after_cut_first_difference;
        part.compare_errno =
            before_cut.write_errno != 0 ? before_cut.write_errno : part.after_cut_compare_errno;
        lines_from = part.cut_lines;
        records_from = part.cut_records;
      }
      if ((output.lines >= 0 &&
           !copy_out(output.lines, settings.listing, nullptr, lines_from, &result.listing_errno)) ||
          (output.records >= 0 && !copy_out(output.records, nullptr, hooks->write_records,
                                            records_from, &result.listing_errno))) {
        result.read_errno = errno;
        break;
      }
    }
    const bool list_failed = note_failure(count, result);
    end_workers(count, false);
    if (list_failed || result.read_errno != 0) return true;
    if (written_copy(settings)) {
      // Each range wrote its part up to its end; the bytes from there to where matching
      // enters the next are the tail of a match across the end, kept by the range's worker.
      for (int k = 0; k < count && result.write_errno == 0; ++k) {
        const WorkerReport& report = standing[static_cast<std::size_t>(k)];
        result.write_errno = report.compare_errno;
        if (k + 1 == count || result.write_errno != 0) continue;
        const std::int64_t end = ranges[static_cast<std::size_t>(k)].limit;
        const std::int64_t tail = ranges[static_cast<std::size_t>(k + 1)].entry - end;
        if (tail > report.overhang_length) return false;  // cannot be: a match is shorter
        if (tail > 0 && pwrite(settings.output_fd, report.overhang.data(),
                               static_cast<std::size_t>(tail), output_base + end) != tail) {
          result.write_errno = errno != 0 ? errno : EIO;
        }
      }
      if (result.write_errno == 0 &&
          (ftruncate(settings.output_fd, output_base + bytes_read) != 0 ||
           lseek(settings.output_fd, output_base + bytes_read, SEEK_SET) < 0)) {
        result.write_errno = errno;
      }
    } else if (settings.output == PassOutput::Copy) {
      // The output of the ranges in turn, as the one pass compares it: on to the first
      // difference, to the end, or to a read error of the compared file, which ends it.
      for (int k = 0; k < count && result.write_errno == 0; ++k) {
        const WorkerReport& report = standing[static_cast<std::size_t>(k)];
        result.output_bytes += report.output_bytes;
        if (result.first_difference < 0) result.first_difference = report.first_difference;
        result.write_errno = report.compare_errno;
      }
    }
  }
  for (int k = 0; k < rules.count; ++k) {
    const auto index = static_cast<std::size_t>(k);
    result.selected[index] = selected_of_found(
        joined.found[index], effective_selection(rules.rules[index], settings.selection));
    result.total_selected += result.selected[index];
  }
  result.bytes_read = bytes_read;
  lseek(fd, base + bytes_read, SEEK_SET);  // where the one pass leaves it
  // REBYTE_TRACE, as for a pass (pass.cpp): what the split took.
  const char* trace = std::getenv("REBYTE_TRACE");
  if (trace != nullptr && trace[0] != '\0' && std::strcmp(trace, "0") != 0) {
    std::fprintf(stderr,
                 "split: %d ranges, joined with %d more searches, %d listed again, %d from their "
                 "first stretch",
                 count, join.searches, searched_again, spliced);
    if (narrowed) {  // every rule's range ends: the stretch they cover
      std::fprintf(stderr, ", of the bytes [%lld, %lld)", static_cast<long long>(first),
                   static_cast<long long>(end));
    }
    std::fputc('\n', stderr);
  }
  return true;
}

}  // namespace

bool run_split_pass(const PassSettings& settings, int worker_count, PassResult& result,
                    const SplitHooks* with) {
  if (worker_count < 2 || !split_applies(settings, with)) return false;
  hooks = with;
  struct stat status {};
  if (fstat(settings.input_fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  const off_t base = lseek(settings.input_fd, 0, SEEK_CUR);
  if (base < 0) return false;
  // A copy is of the whole file; a count or a listing of what the ranges cover.
  std::int64_t first = 0;
  std::int64_t end = status.st_size - base;
  if (settings.output != PassOutput::Copy) searched_stretch(settings, end, first, end);
  if (end - first < SPLIT_FROM) return false;
  if (written_copy(settings)) {
    // Written by the workers each at its own offset: a regular file that ends where it
    // stands, so that nothing there is kept and a failed split can be cut back to it.
    struct stat out {};
    const int flags = fcntl(settings.output_fd, F_GETFL);
    output_base = lseek(settings.output_fd, 0, SEEK_CUR);
    if (fstat(settings.output_fd, &out) != 0 || !S_ISREG(out.st_mode) || flags < 0 ||
        (flags & O_APPEND) != 0 || (flags & O_ACCMODE) == O_RDONLY || output_base < 0 ||
        output_base != out.st_size) {
      return false;
    }
  }
  const bool narrowed = first > 0 || end < status.st_size - base;
  const bool split = split_from(settings, worker_count, base, first, end, narrowed, result);
  // A range that begins past where the file now ends reads nothing and says nothing:
  // a file cut short while the workers took it is known by its size, against the end
  // of the stretch that was split.
  struct stat after {};
  if (split && result.read_errno == 0 && !result.input_changed &&
      fstat(settings.input_fd, &after) == 0 && after.st_size < base + end) {
    result.input_changed = true;
  }
  for (RangeOutput& output : outputs) close_output(output);
  // Otherwise the one pass begins where the input stood (the join's searches moved it),
  // and its output where it began.
  if (!split) {
    lseek(settings.input_fd, base, SEEK_SET);
    if (written_copy(settings) && (ftruncate(settings.output_fd, output_base) != 0 ||
                                   lseek(settings.output_fd, output_base, SEEK_SET) < 0)) {
      // Cannot be undone: the one pass's output would follow the workers' bytes.
      result = PassResult{};
      result.write_errno = errno;
      return true;
    }
  }
  return split;
}
