// --jobs: a pool of forked worker processes that take tasks (a name each) and
// hand back what each task wrote, written out in the order the tasks were given,
// so that the output is byte for byte that of one process doing them in turn.
// Tasks go in batches into one socket that every worker reads, each worker taking the
// next batch once it has answered its last: one at a time while few are under way,
// more (up to MAX_BATCH) as the work ahead grows; a batch is sent before the parent
// waits, so no task is held back.
// Each worker writes to memory files of its own (memfd_create, one for each
// captured descriptor); a task's reply says where its output ends, and the parent
// copies that stretch out once every earlier task is out, then frees it (a hole
// punched in the file), or drops it when the task's facts say so (a file taken
// before). At most WINDOW tasks (HELD_MOST bytes of output) are given out ahead of the
// oldest unfinished one.
// SIGINT, SIGTERM, SIGHUP and SIGPIPE reach every worker, and the parent ends only after every
// worker has (their own handlers remove what they made), having written out in task order
// what they did and said, and as one process would have ended: by the signal, or with
// status 1 where each worker taking a file noted the signal and said what it left.
#pragma once

#include <cstddef>
#include <cstdint>

// Workers in one pool: more than cores on any machine this runs on.
constexpr int MAX_WORKERS = 256;
// Descriptors a task may write to: standard output, standard error and a report.
constexpr int MAX_CAPTURED = 3;
// Tasks given out ahead of the oldest unfinished one, for all workers: the others go on
// while one takes a large file (100 MB at 3 GB/s, 30 ms: a thousand small files for each
// of 15 workers), its output written out first. 32 a worker held them all back behind it
// (four workers over the libraries used 0.9 CPUs between them); 4,096 held 15 workers
// back behind the libraries' largest files (three copies, 15,105 files: 117 ms, 4.3 CPUs
// busy; 87 ms with 32,768, rg 102 ms).
constexpr int WINDOW = 32768;
// Output of finished tasks waiting for an earlier one, at most (memory files, not RSS).
constexpr std::int64_t HELD_MOST = std::int64_t{64} << 20;
// Small files go to a worker several in one message, answered in one message: the
// parent's cost a file is then a few microseconds, not the two system calls a file
// that starved the workers on trees of small files.
constexpr int MAX_BATCH = 16;
// A file this large takes long enough that its own message costs nothing, and it
// goes alone so that no small file waits behind it in a batch; a batch is sent once
// its files add up to this much, so that one worker does not take a share of work
// the others could have had.
constexpr std::int64_t BATCHED_BELOW = std::int64_t{1} << 20;
// The bytes a batch of a pool that settles its batches (PoolSettings::settle) gathers:
// settling costs a few journal commits a batch, whatever its size.
constexpr std::int64_t SETTLED_BATCH_BYTES = std::int64_t{8} << 20;

// What a task tells the parent of the file it took, for the parent to decide, in task
// order, whether the task's output counts (the same file may have come under two names).
struct TaskFacts {
  bool known = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
  std::int64_t size = -1;
};

struct PoolSettings {
  int workers = 1;
  // The descriptors (by number, the same in the parent and the workers) whose writes
  // during a task are captured, and in the parent the function that writes the
  // captured bytes out.
  int captured[MAX_CAPTURED] = {};
  void (*emit[MAX_CAPTURED])(const char* bytes, std::size_t length) = {};
  int captured_count = 0;
  // In a worker: does the task (tag: as given to pool_submit), fills in facts and
  // returns its outcome (0 to 255), having flushed what it wrote through stdio.
  int (*run)(const char* name, std::uint64_t tag, TaskFacts& facts) = nullptr;
  // In the parent, in task order, before the task's output is written out: false
  // drops the output, and done is not called. Null: every task's output counts.
  bool (*keep)(const char* name, std::uint64_t tag, const TaskFacts& facts) = nullptr;
  // In a worker (0 to workers - 1), once, before its first task. May be null.
  void (*begin)(int worker) = nullptr;
  // In the parent, for each worker, once every worker has ended (however the run
  // ends, but for a signal to the parent): clears what one killed outright left. May be null.
  void (*ended)(int worker) = nullptr;
  // In a worker, where a task may leave its end to be done together with the other
  // tasks of its batch: called once every task of a batch has run (what they wrote held
  // back meanwhile), then finish for each task in order with its outcome, which gives
  // the outcome sent; what finish writes follows what the task wrote (settle writes
  // nothing). May be null.
  void (*settle)() = nullptr;
  int (*finish)(int outcome) = nullptr;
  // In the parent, in task order, once the task's output is out; size from the facts
  // when they have it, else as given to pool_submit.
  void (*done)(const char* name, int outcome, std::int64_t size) = nullptr;
};

// Forks the workers; ends the run (status 1) when it cannot.
void pool_start(const PoolSettings& settings);
// Gives a task; size is for progress and batching (-1: unknown, batched as a small
// file), tag is handed back to run and keep. May wait for earlier tasks.
void pool_submit(const char* name, std::int64_t size, std::uint64_t tag);
// Text the parent writes to captured descriptor `which` in its turn among the tasks.
void pool_note(int which, const char* text);
// Waits for every task and every worker.
void pool_finish();
// The descriptors the process may use: the workers --jobs defaults to.
int usable_cpus();
