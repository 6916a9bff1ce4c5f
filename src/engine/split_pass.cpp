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
#include <cstdio>

#include "engine/pass.h"
#include "engine/range_join.h"

namespace {

// What a worker sends back: the header, then `found` for each rule.
struct WorkerReport {
  std::int64_t resume = 0;
  std::int64_t bytes_read = 0;  // from the range's start
  std::int64_t search_work = 0;
  int read_errno = 0;
  bool input_changed = false;
};

struct Worker {
  pid_t pid = -1;
  int fd = -1;         // the worker's own open of the file: an offset of its own
  int pipe = -1;       // the parent's end
  int write_end = -1;  // the worker's, until it is forked
  WorkerReport report;
};

std::array<Worker, MAX_RANGES> workers_;
// Static storage: each holds a count for every possible rule.
std::array<SearchedRange, MAX_RANGES> ranges;
std::array<Selection, MAX_RULES> every;  // each rule's ranges, every match selected

// Writes or reads all of n bytes, going on after a signal; false on failure or end.
bool write_all(int fd, const void* bytes, std::size_t n) {
  const auto* at = static_cast<const char*>(bytes);
  while (n > 0) {
    const ssize_t done = write(fd, at, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    at += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}
bool read_all(int fd, void* bytes, std::size_t n) {
  auto* at = static_cast<char*>(bytes);
  while (n > 0) {
    const ssize_t done = read(fd, at, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    at += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

// The pass over [from, limit) of the input (offsets from base), every match selected.
PassResult range_pass(const PassSettings& settings, int fd, std::int64_t base, std::int64_t from,
                      std::int64_t limit) {
  PassResult result;
  if (lseek(fd, base + from, SEEK_SET) < 0) {
    result.read_errno = errno;
    return result;
  }
  PassSettings range = settings;
  range.input_fd = fd;
  range.origin = from;
  range.start_limit = limit;
  range.rule_selections = &every;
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
  const PassResult result = range_pass(settings, worker.fd, base, range.start, range.limit);
  WorkerReport report;
  report.resume = result.resume_offset;
  report.bytes_read = result.bytes_read;
  report.search_work = result.search_work;
  report.read_errno = result.read_errno;
  report.input_changed = result.input_changed;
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
};

bool search_again(void* context, std::int64_t from, std::int64_t limit, RangeFound& out) {
  auto& join = *static_cast<JoinContext*>(context);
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
    Worker& worker = workers_[static_cast<std::size_t>(k)];
    if (worker.pid > 0) {
      if (kill_them) kill(worker.pid, SIGKILL);
      int status = 0;
      while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (worker.fd >= 0) close(worker.fd);
    if (worker.pipe >= 0) close(worker.pipe);
    if (worker.write_end >= 0) close(worker.write_end);
    worker = Worker{};
  }
}

// Opens the file again, for an offset of its own, and a pipe back; false when either fails.
bool prepare_worker(Worker& worker, int fd) {
  std::array<char, 40> path{};
  std::snprintf(path.data(), path.size(), "/proc/self/fd/%d", fd);
  worker.fd = open(path.data(), O_RDONLY | O_CLOEXEC);
  struct stat opened {
  }, given{};
  if (worker.fd < 0 || fstat(worker.fd, &opened) != 0 || fstat(fd, &given) != 0 ||
      opened.st_dev != given.st_dev || opened.st_ino != given.st_ino) {
    return false;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  worker.pipe = ends[0];
  worker.write_end = ends[1];
  return true;
}

}  // namespace

bool split_applies(const PassSettings& settings) {
  if (settings.output != PassOutput::Count || settings.verbosity != 0 ||
      settings.on_match != nullptr || settings.on_progress != nullptr ||
      settings.rule_selections != nullptr || settings.start_limit != NO_LIMIT) {
    return false;
  }
  for (int k = 0; k < settings.rules->count; ++k) {
    const Selection selection =
        effective_selection(settings.rules->rules[static_cast<std::size_t>(k)], settings.selection);
    if (selection.max != NO_LIMIT || selection.range_end != NO_LIMIT) return false;
  }
  return true;
}

bool run_split_pass(const PassSettings& settings, int workers, PassResult& result) {
  if (workers < 2 || !split_applies(settings)) return false;
  const int fd = settings.input_fd;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  const off_t base = lseek(fd, 0, SEEK_CUR);
  if (base < 0 || status.st_size - base < SPLIT_FROM) return false;
  const std::int64_t size = status.st_size - base;
  const int count = static_cast<int>(
      std::min<std::int64_t>({workers, MAX_RANGES, std::max<std::int64_t>(2, size / MIN_RANGE)}));

  const RuleTable& rules = *settings.rules;
  for (int k = 0; k < rules.count; ++k) {
    const auto index = static_cast<std::size_t>(k);
    every[index] = effective_selection(rules.rules[index], settings.selection);
    every[index].skip = 0;
  }
  for (int k = 0; k < count; ++k) {
    Worker& worker = workers_[static_cast<std::size_t>(k)];
    SearchedRange& range = ranges[static_cast<std::size_t>(k)];
    range.start = size / count * k;
    range.limit = k + 1 < count ? size / count * (k + 1) : NO_LIMIT;
    if (!prepare_worker(worker, fd)) {
      end_workers(k + 1, true);
      return false;
    }
  }
  const pid_t parent = getpid();
  std::fflush(nullptr);  // nothing buffered is written twice
  for (int k = 0; k < count; ++k) {
    Worker& worker = workers_[static_cast<std::size_t>(k)];
    const pid_t pid = fork();
    if (pid == 0) {
      // Only its own pipe's end stays open, so a worker that dies is seen at once.
      for (int j = 0; j < count; ++j) {
        const Worker& other = workers_[static_cast<std::size_t>(j)];
        close(other.pipe);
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

  // The reports, in range order; one missing ends the split.
  bool complete = true;
  const auto found_bytes = sizeof(std::int64_t) * static_cast<std::size_t>(rules.count);
  for (int k = 0; k < count && complete; ++k) {
    Worker& worker = workers_[static_cast<std::size_t>(k)];
    RangeFound& found = ranges[static_cast<std::size_t>(k)].found;
    complete = read_all(worker.pipe, &worker.report, sizeof worker.report) &&
               read_all(worker.pipe, found.found.data(), found_bytes);
    found.resume = worker.report.resume;
  }
  for (int k = 0; k < count && complete; ++k) {
    Worker& worker = workers_[static_cast<std::size_t>(k)];
    int status = 0;
    while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
    worker.pid = -1;
    complete = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  result = PassResult{};
  for (int k = 0; k < count && complete; ++k) {
    const Worker& worker = workers_[static_cast<std::size_t>(k)];
    result.search_work += worker.report.search_work;
    // The first range that failed speaks for the file, as the one pass would have.
    if (result.read_errno == 0 && !result.input_changed) {
      result.read_errno = worker.report.read_errno;
      result.input_changed = worker.report.input_changed;
    }
  }
  const std::int64_t bytes_read = ranges[static_cast<std::size_t>(count - 1)].start +
                                  workers_[static_cast<std::size_t>(count - 1)].report.bytes_read;
  end_workers(count, !complete);
  if (!complete) return false;
  if (result.read_errno != 0 || result.input_changed) return true;

  JoinContext join{&settings, base};
  RangeFound joined;
  const bool joined_all =
      join_ranges(ranges.data(), count, rules.count, search_again, &join, joined);
  result.search_work += join.search_work;
  if (!joined_all) {
    result.read_errno = join.read_errno;
    result.input_changed = join.input_changed;
    return true;
  }
  for (int k = 0; k < rules.count; ++k) {
    const auto index = static_cast<std::size_t>(k);
    result.selected[index] = selected_of_found(
        joined.found[index], effective_selection(rules.rules[index], settings.selection));
    result.total_selected += result.selected[index];
  }
  result.bytes_read = bytes_read;
  lseek(fd, base + bytes_read, SEEK_SET);  // where the one pass leaves it
  return true;
}
