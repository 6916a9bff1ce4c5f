/*
 * Hands each file the walk reaches to the caller's take function, directly or through a pool of
 * workers started once a second file shows up. The walk calls on_file and on_note; these run the
 * file here or queue it, and take calls back into each_file_opened to settle whether the file
 * counts. All of them share the one driver record, which take_each_file resets for each run and of
 * which a worker changes its own copy.
 */
#include "modes/each_file.h"

#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/fail.h"
#include "base/progress.h"
#include "base/workers.h"
#include "cli/run_options.h"
#include "files/file_edit.h"
#include "files/tree_walk.h"
#include "report/report.h"

namespace {

// A file waits here until the next entry of the walk shows whether workers are
// worth starting: a run of one file forks nothing.
struct Driver {
  const EachFile* each = nullptr;
  int jobs = 1;
  bool pool_started = false;
  bool holding = false;
  std::array<char, PATH_MAX> held{};
  std::int64_t held_size = -1;
  std::FILE* output = nullptr;  // where the files' lines go
  WalkPlace held_place = WALK_OPERAND;
  // The file being taken: where it was reached, and (in a worker) what it was found to be.
  WalkPlace place = WALK_OPERAND;
  // Set by each_file_opened during take and read by take_here afterwards, so that done is not
  // called for a file that does not count.
  bool skipped = false;
  bool in_worker = false;
  TaskFacts* facts = nullptr;
  int stderr_index = -1;  // which captured descriptor standard error is
  std::int64_t files_done = 0;
  std::int64_t bytes_done = 0;
  std::array<char, 64> progress_label{};
};

Driver driver;

void emit_output(const char* bytes, std::size_t length) {
  std::fwrite(bytes, 1, length, driver.output);
}

void emit_error(const char* bytes, std::size_t length) {
  std::FILE* stream = progress_report_stream();
  std::fwrite(bytes, 1, length, stream);
  std::fflush(stream);
}

void emit_report(const char* bytes, std::size_t length) {
  report_write_raw(bytes, length);
}

// The tag is the walk place given to pool_submit. each_file_opened fills facts through the driver
// while take runs, so both are set before take is called.
int take_in_worker(const char* name, std::uint64_t tag, TaskFacts& facts) {
  progress_enabled = false;  // the parent draws the progress of all
  driver.in_worker = true;
  driver.place = tag;
  driver.facts = &facts;
  const int outcome = driver.each->take(name);
  // Records still buffered here would otherwise come out with a later file's output.
  if (report_on()) report_flush();
  return outcome;
}

WalkIdentity identity_of(const TaskFacts& facts) {
  return {facts.device, facts.inode, facts.links};
}

// Facts stay unknown when take got no regular file open, and such output is kept, error messages
// included. Of two hard links to one file, both may be read by workers, but only the first in walk
// order gets its identity accepted.
bool keep_in_pool(const char* /*name*/, std::uint64_t tag, const TaskFacts& facts) {
  return !facts.known || walk_takes_identity(identity_of(facts), tag);
}

void done_in_pool(const char* /*name*/, int outcome, std::int64_t size) {
  ++driver.files_done;
  if (size > 0) driver.bytes_done += size;
  std::snprintf(driver.progress_label.data(), driver.progress_label.size(), "%lld files",
                static_cast<long long>(driver.files_done));
  progress_update(driver.bytes_done);
  driver.each->done(outcome);
}

// Where each worker notes the files it makes, for the parent to remove those of one
// killed outright.
unsigned char* made_files_shared = nullptr;

// Each worker has its own slice of the shared mapping: worker 2 starts at twice made_files_size().
void begin_worker(int worker) {
  note_made_files_at(made_files_shared + static_cast<std::size_t>(worker) * made_files_size());
}

void after_worker(int worker) {
  remove_made_files_noted_at(made_files_shared +
                             static_cast<std::size_t>(worker) * made_files_size());
}

// The mapping must exist before pool_start, so that the workers inherit it and the parent can read
// what they noted.
void start_pool() {
  // Zeroed, and touched only where a worker notes something.
  void* shared = mmap(nullptr, static_cast<std::size_t>(driver.jobs) * made_files_size(),
                      PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) fail("rebyte: --jobs: cannot share memory with the workers\n");
  made_files_shared = static_cast<unsigned char*>(shared);
  PoolSettings settings;
  settings.begin = begin_worker;
  settings.ended = after_worker;
  settings.workers = driver.jobs;
  settings.run = take_in_worker;
  settings.keep = driver.each->identifies_when_opened ? keep_in_pool : nullptr;
  settings.done = done_in_pool;
  settings.settle = driver.each->settle;
  settings.finish = driver.each->finish;
  // Returns the index under which a descriptor is captured, adding it only once. With output on 1,
  // errors on 2 and the report on 5 the indexes are 0, 1 and 2; a report on 1 shares index 0 and
  // goes out through emit_output, keeping its order with the other lines.
  const auto capture = [&settings](int fd, void (*emit)(const char*, std::size_t)) {
    for (int k = 0; k < settings.captured_count; ++k) {
      if (settings.captured[k] == fd) return k;
    }
    settings.captured[settings.captured_count] = fd;
    settings.emit[settings.captured_count] = emit;
    return settings.captured_count++;
  };
  // Bytes left in the stdio buffer would be copied into each forked worker and written again from
  // there.
  std::fflush(driver.output);
  capture(fileno(driver.output), emit_output);
  driver.stderr_index = capture(STDERR_FILENO, emit_error);
  if (report_on()) capture(report_fd(), emit_report);
  pool_start(settings);
  driver.pool_started = true;
  std::strcpy(driver.progress_label.data(), "0 files");
  progress_start(driver.progress_label.data(), -1);
}

void take_here(const char* name, WalkPlace place) {
  driver.place = place;
  driver.skipped = false;
  const int outcome = driver.each->take(name);
  if (!driver.skipped) driver.each->done(outcome);
}

// Does nothing once on_file has passed the held file to the pool, so the call at the end of the
// walk cannot take it twice.
void take_held_here() {
  if (!driver.holding) return;
  driver.holding = false;
  take_here(driver.held.data(), driver.held_place);
}

// With four jobs and files a, b and c: a is held, b starts the pool and is queued behind a, and c
// is queued directly. With one job each file is taken at once.
void on_file(const char* name, std::int64_t size, WalkPlace place) {
  if (driver.jobs == 1) {
    take_here(name, place);
    return;
  }
  // For progress (the facts of a file identified when opened have its size).
  struct stat status {};
  if (size < 0 && !driver.each->identifies_when_opened && stat(name, &status) == 0 &&
      S_ISREG(status.st_mode)) {
    size = status.st_size;
  }
  if (!driver.pool_started && !driver.holding) {
    // The name is copied because the file is taken only after this call has returned.
    std::snprintf(driver.held.data(), driver.held.size(), "%s", name);
    driver.held_size = size;
    driver.held_place = place;
    driver.holding = true;
    return;
  }
  if (!driver.pool_started) {
    start_pool();
    driver.holding = false;
    pool_submit(driver.held.data(), driver.held_size, driver.held_place);
  }
  pool_submit(name, size, place);
}

// A note must appear between the files it was reached between: the pool queues it in standard
// error's place, and without a pool the held file is taken first. The next file is then held
// afresh.
void on_note(const char* text, bool failed) {
  if (failed) *driver.each->walk_failed = true;
  if (driver.pool_started) {
    pool_note(driver.stderr_index, text);
    return;
  }
  take_held_here();
  std::fputs(text, progress_report_stream());
}

}  // namespace

// Anything but a regular file is let through without an identity check, so a pipe named twice is
// taken twice.
bool each_file_opened(const struct stat& status) {
  if (!driver.each->identifies_when_opened || !S_ISREG(status.st_mode)) return true;
  const WalkIdentity identity{status.st_dev, status.st_ino, status.st_nlink};
  if (!driver.in_worker) {
    driver.skipped = !walk_takes_identity(identity, driver.place);
    return !driver.skipped;
  }
  // The parent decides in walk order; a file the run writes need not even be read.
  *driver.facts = TaskFacts{true, identity.device, identity.inode, identity.links, status.st_size};
  // An earlier duplicate cannot be known in a worker, so only files the run writes are turned away
  // here; keep_in_pool drops the duplicates.
  return !walk_avoids(identity, driver.place);
}

bool each_file_in_worker() {
  return driver.in_worker;
}

int jobs_wanted(const RunOptions& options) {
  const ExtendedSettings& extended = options.extended;
  return extended.jobs > 0 ? static_cast<int>(extended.jobs) : usable_cpus();
}

void take_each_file(const EachFile& each, int jobs, const RunOptions& options, std::FILE* output) {
  const ExtendedSettings& extended = options.extended;
  driver = Driver{};
  driver.each = &each;
  driver.jobs = jobs;
  driver.output = output;
  walk_begin(extended.operands, extended.operand_count, extended.recursive, extended.filter,
             options.settings.verbosity, each.identifies_when_opened);
  // The files being written are registered before the walk starts, since each_file_opened and the
  // walk depend on it from the first file.
  walk_avoid(fileno(output));
  if (report_on()) walk_avoid(report_fd());
  const WalkVisitor visitor{on_file, on_note};
  walk_operands(visitor);
  // A run that reached a single file still holds it here and takes it in this process.
  take_held_here();
  if (driver.pool_started) {
    pool_finish();
    progress_finish();
  }
}
