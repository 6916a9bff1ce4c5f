#include "base/workers.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fail.h"

namespace {

constexpr std::array<int, 4> FORWARDED_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr int DIED = -1;                   // the outcome of a task whose worker ended
constexpr std::size_t COPY_LEN = 1 << 16;  // the copy-out buffer: a few system calls a MiB
// The parent reads a worker's output through a mapping of this much of each of its
// memory files (address space only; past it, by pread): all of 256 workers' fit.
constexpr std::int64_t MAPPED_LEN = std::int64_t{16} << 30;
// Output copied out is freed a MiB or more at a time: one system call, not one a file.
constexpr std::int64_t FREE_EVERY = std::int64_t{1} << 20;

// A note names a path and says a few words about it.
constexpr std::size_t TEXT_LEN = PATH_MAX + 128;

// Parent to worker, one message a batch: for each task its sequence number and tag,
// then its name and a NUL.
constexpr std::size_t TASK_HEAD = sizeof(std::int64_t) + sizeof(std::uint64_t);
constexpr std::size_t TASK_LEN = TASK_HEAD + PATH_MAX;
constexpr std::size_t BATCH_LEN = TASK_LEN * MAX_BATCH;

// Worker to parent, one message a batch, one of these a task: its outcome, and where
// its output ends.
struct Reply {
  std::int64_t sequence;
  int outcome;
  std::array<std::int64_t, MAX_CAPTURED> ends;
  TaskFacts facts;
};

struct Slot {
  std::int64_t sequence;
  bool done;
  bool is_note;
  int outcome;
  int worker;  // whose memory files hold the output
  int note_stream;
  std::int64_t size;
  std::uint64_t tag;
  TaskFacts facts;
  std::array<std::int64_t, MAX_CAPTURED> starts;
  std::array<std::int64_t, MAX_CAPTURED> ends;
  char* name;  // or a note's text: in the name ring
};

// The names of the tasks in the window, one after another in task order, NUL-ended,
// wrapping round: each slot points at its own.
constexpr std::size_t NAME_RING_LEN = std::size_t{1} << 20;

// Each worker writes the output of all its tasks, one after another, into memory
// files of its own, one for each captured descriptor; the parent copies a task's
// stretch out in its turn and punches it out of the file, so that only output
// waiting to be written takes memory.
struct Worker {
  int socket = -1;  // the parent's end
  // The tasks it was given and has not answered, oldest first: it takes them in turn.
  std::array<std::int64_t, WINDOW_PER_WORKER> queued{};
  int queued_count = 0;
  bool ended = false;  // ended without answering
  std::array<int, MAX_CAPTURED> files{};
  std::array<const char*, MAX_CAPTURED> mapped{};    // the parent's view of them
  std::array<std::int64_t, MAX_CAPTURED> written{};  // where its next task's output starts
  std::array<std::int64_t, MAX_CAPTURED> freed{};    // what is punched out already
};

PoolSettings pool;
std::array<Worker, MAX_WORKERS> workers;
// Read by the signal handler: set before each fork, with the signals blocked.
std::array<volatile pid_t, MAX_WORKERS> worker_pids;
volatile sig_atomic_t started = 0;
std::array<struct sigaction, 65> previous_actions;
Slot* slots = nullptr;  // the window, made once at start
std::size_t slot_count = 0;
char* name_ring = nullptr;
std::size_t ring_end = 0;     // where the next name goes
std::int64_t held_bytes = 0;  // output of finished tasks not yet written out
std::int64_t head = 0;        // the oldest task not yet written out
std::int64_t next = 0;
pid_t parent_pid = 0;
std::array<char, COPY_LEN> copy_buffer;
// The batch being filled for one worker (its tasks are in its queue already), sent
// when full or whenever the parent would wait; in a worker, the batch received.
std::array<char, BATCH_LEN> batch;
std::size_t batch_length = 0;
int batch_count = 0;
int batch_worker = -1;
std::int64_t batch_bytes = 0;  // the sizes of its files
std::array<Reply, MAX_BATCH> replies;
// The first task lost with a worker that ended, and how it ended.
std::int64_t first_lost = -1;
std::array<char, 128> how_lost{};

void wait_for_workers() {
  for (int k = 0; k < started; ++k) {
    if (worker_pids[static_cast<std::size_t>(k)] <= 0) continue;
    while (waitpid(worker_pids[static_cast<std::size_t>(k)], nullptr, 0) < 0 && errno == EINTR) {
    }
    worker_pids[static_cast<std::size_t>(k)] = 0;
  }
}

// Every worker gets the signal, and the parent ends as the signal would have ended
// it (through whatever handler it had before) only once every worker has gone.
extern "C" void forward_and_end(int signal_number) {
  for (int k = 0; k < started; ++k) {
    if (worker_pids[static_cast<std::size_t>(k)] > 0) {
      kill(worker_pids[static_cast<std::size_t>(k)], signal_number);
    }
  }
  wait_for_workers();
  sigaction(signal_number, &previous_actions[static_cast<std::size_t>(signal_number)], nullptr);
  raise(signal_number);  // delivered when this handler returns
}

sigset_t forwarded_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : FORWARDED_SIGNALS) sigaddset(&set, s);
  return set;
}

void restore_actions() {
  for (const int s : FORWARDED_SIGNALS) {
    sigaction(s, &previous_actions[static_cast<std::size_t>(s)], nullptr);
  }
}

// Once every worker has ended: what each left is the pool's user's to clear.
void after_workers() {
  for (int k = 0; pool.ended != nullptr && k < started; ++k) pool.ended(k);
}

[[noreturn]] void stop_and_fail(const char* what, const char* name, int error) {
  const sigset_t set = forwarded_set();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  for (int k = 0; k < started; ++k) {
    if (worker_pids[static_cast<std::size_t>(k)] > 0) {
      kill(worker_pids[static_cast<std::size_t>(k)], SIGTERM);
    }
  }
  wait_for_workers();
  after_workers();
  if (error != 0) fail("rebyte: --jobs: %s%s: %s\n", what, name, std::strerror(error));
  fail("rebyte: --jobs: %s%s\n", what, name);
}

[[noreturn]] void worker_main(int socket) {
  for (;;) {
    const ssize_t got = recv(socket, batch.data(), batch.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) _exit(got == 0 ? 0 : 1);
    std::size_t count = 0;
    for (std::size_t at = 0; at + TASK_HEAD < static_cast<std::size_t>(got);) {
      if (count == replies.size()) _exit(1);
      Reply& reply = replies[count++];
      std::uint64_t tag = 0;
      std::memcpy(&reply.sequence, batch.data() + at, sizeof(reply.sequence));
      std::memcpy(&tag, batch.data() + at + sizeof(reply.sequence), sizeof(tag));
      const char* name = batch.data() + at + TASK_HEAD;
      const std::size_t left = static_cast<std::size_t>(got) - at - TASK_HEAD;
      const std::size_t length = strnlen(name, left);
      if (length == left) _exit(1);  // a name without its NUL: not from the parent
      reply.facts = TaskFacts{};
      reply.outcome = pool.run(name, tag, reply.facts);
      std::fflush(nullptr);
      for (int k = 0; k < pool.captured_count; ++k) {
        reply.ends[static_cast<std::size_t>(k)] = lseek(pool.captured[k], 0, SEEK_CUR);
      }
      at += TASK_HEAD + length + 1;
    }
    while (send(socket, replies.data(), count * sizeof(Reply), MSG_NOSIGNAL) < 0) {
      if (errno != EINTR) _exit(1);
    }
  }
}

int make_memory_file() {
  const int fd = memfd_create("rebyte-output", MFD_CLOEXEC);
  if (fd < 0) stop_and_fail("cannot make a memory file for the output of a worker", "", errno);
  return fd;
}

void start_worker(int k) {
  std::array<int, 2> ends{};
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) != 0) {
    stop_and_fail("cannot make a socket for a worker", "", errno);
  }
  Worker& worker = workers[static_cast<std::size_t>(k)];
  worker = Worker{};
  worker.socket = ends[0];
  for (int j = 0; j < pool.captured_count; ++j) {
    const auto i = static_cast<std::size_t>(j);
    worker.files[i] = make_memory_file();
    void* view =
        mmap(nullptr, MAPPED_LEN, PROT_READ, MAP_SHARED | MAP_NORESERVE, worker.files[i], 0);
    if (view == MAP_FAILED) stop_and_fail("cannot map the output of a worker", "", errno);
    worker.mapped[i] = static_cast<const char*>(view);
  }
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = fork();
  if (pid < 0) stop_and_fail("cannot start a worker", "", errno);
  if (pid == 0) {
    restore_actions();
    const sigset_t set = forwarded_set();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    // Ends with the parent, however the parent ends.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent_pid) _exit(1);
    for (int j = 0; j < k; ++j) close(workers[static_cast<std::size_t>(j)].socket);
    close(ends[0]);
    for (int j = 0; j < pool.captured_count; ++j) {
      if (dup2(worker.files[static_cast<std::size_t>(j)], pool.captured[j]) < 0) _exit(1);
    }
    if (pool.begin != nullptr) pool.begin(k);
    worker_main(ends[1]);
  }
  close(ends[1]);
  worker_pids[static_cast<std::size_t>(k)] = pid;
  started = k + 1;
}

Slot& slot_of(std::int64_t sequence) {
  return slots[static_cast<std::size_t>(sequence % static_cast<std::int64_t>(slot_count))];
}

[[noreturn]] void fail_reading_back(int error) {
  stop_and_fail("cannot read back the output of a worker", "", error);
}

// Writes out a task's stretch of a worker's memory file (unless dropped) and frees it.
void copy_out(int which, Worker& worker, std::int64_t start, std::int64_t end, bool emit) {
  const auto j = static_cast<std::size_t>(which);
  if (end <= start) return;
  if (emit && end <= MAPPED_LEN) {
    pool.emit[which](worker.mapped[j] + start, static_cast<std::size_t>(end - start));
  }
  for (std::int64_t at = start; emit && at < end && end > MAPPED_LEN;) {
    const auto want = static_cast<std::size_t>(
        end - at < static_cast<std::int64_t>(COPY_LEN) ? end - at : COPY_LEN);
    const ssize_t got = pread(worker.files[j], copy_buffer.data(), want, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) fail_reading_back(got < 0 ? errno : EIO);
    pool.emit[which](copy_buffer.data(), static_cast<std::size_t>(got));
    at += got;
  }
  if (end - worker.freed[j] >= FREE_EVERY) {
    if (fallocate(worker.files[j], FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, worker.freed[j],
                  end - worker.freed[j]) != 0) {
      fail_reading_back(errno);
    }
    worker.freed[j] = end;
  }
}

// Writes out every finished task at the head of the window, in order.
void drain() {
  while (head < next && slot_of(head).done) {
    Slot& slot = slot_of(head);
    ++head;
    if (slot.is_note) {
      pool.emit[slot.note_stream](slot.name, std::strlen(slot.name));
      continue;
    }
    Worker& worker = workers[static_cast<std::size_t>(slot.worker)];
    for (int k = 0; k < pool.captured_count; ++k) {
      held_bytes -=
          slot.ends[static_cast<std::size_t>(k)] - slot.starts[static_cast<std::size_t>(k)];
    }
    const bool kept =
        slot.outcome == DIED || pool.keep == nullptr || pool.keep(slot.name, slot.tag, slot.facts);
    for (int k = 0; k < pool.captured_count; ++k) {
      const auto j = static_cast<std::size_t>(k);
      copy_out(k, worker, slot.starts[j], slot.ends[j], kept);
    }
    if (slot.outcome == DIED) stop_and_fail(how_lost.data(), slot.name, 0);
    if (kept) pool.done(slot.name, slot.outcome, slot.facts.known ? slot.facts.size : slot.size);
  }
}

// The answer to a worker's oldest task (well_formed: the reply came whole).
void take_reply(Worker& worker, const Reply& reply, bool well_formed) {
  Slot& slot = slot_of(worker.queued[0]);
  std::memmove(worker.queued.data(), worker.queued.data() + 1,
               sizeof(std::int64_t) * static_cast<std::size_t>(--worker.queued_count));
  slot.done = true;
  const bool died = !well_formed || reply.sequence != slot.sequence;
  slot.outcome = died ? DIED : reply.outcome;
  slot.facts = died ? TaskFacts{} : reply.facts;
  for (int k = 0; k < pool.captured_count; ++k) {
    const auto j = static_cast<std::size_t>(k);
    // A worker that ended: what it wrote before it ended, up to where the file ends.
    const std::int64_t end = died ? lseek(worker.files[j], 0, SEEK_END) : reply.ends[j];
    slot.starts[j] = worker.written[j];
    slot.ends[j] = end < slot.starts[j] ? slot.starts[j] : end;
    worker.written[j] = slot.ends[j];
    held_bytes += slot.ends[j] - slot.starts[j];
  }
  if (died) {
    // How it ended, for the message; its output up to the task it was taking is kept.
    const auto k = static_cast<std::size_t>(&worker - workers.data());
    int status = 0;
    while (worker_pids[k] > 0 && waitpid(worker_pids[k], &status, 0) < 0 && errno == EINTR) {
    }
    worker_pids[k] = 0;
    if (WIFSIGNALED(status)) {
      std::snprintf(how_lost.data(), how_lost.size(),
                    "a worker was killed by signal %d (%s) while taking ", WTERMSIG(status),
                    strsignal(WTERMSIG(status)));
    } else {
      std::snprintf(how_lost.data(), how_lost.size(), "a worker ended (status %d) while taking ",
                    WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    if (first_lost < 0 || slot.sequence < first_lost) first_lost = slot.sequence;
    worker.ended = true;  // its other tasks are lost with it
    while (worker.queued_count > 0) {
      Slot& lost = slot_of(worker.queued[static_cast<std::size_t>(--worker.queued_count)]);
      lost.done = true;
      lost.outcome = DIED;
      lost.starts = lost.ends = worker.written;
    }
  }
}

void send_batch() {
  if (batch_count == 0) return;
  Worker& worker = workers[static_cast<std::size_t>(batch_worker)];
  while (send(worker.socket, batch.data(), batch_length, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) {
      stop_and_fail("cannot hand a file to a worker: ", batch.data() + TASK_HEAD, errno);
    }
  }
  batch_length = 0;
  batch_count = 0;
  batch_worker = -1;
  batch_bytes = 0;
}

// A worker with nothing to do takes the next file at once, not after a batch fills.
bool another_is_idle(int except) {
  for (int k = 0; k < started; ++k) {
    const Worker& worker = workers[static_cast<std::size_t>(k)];
    if (k != except && !worker.ended && worker.queued_count == 0) return true;
  }
  return false;
}

// Waits for at least one reply from the workers with tasks, and takes every reply there is.
void wait_one() {
  send_batch();  // no task is held back while the parent waits
  std::array<pollfd, MAX_WORKERS> polled{};
  std::array<int, MAX_WORKERS> which{};
  int count = 0;
  for (int k = 0; k < started; ++k) {
    const Worker& worker = workers[static_cast<std::size_t>(k)];
    if (worker.queued_count == 0 || worker.ended) continue;
    polled[static_cast<std::size_t>(count)] = {worker.socket, POLLIN, 0};
    which[static_cast<std::size_t>(count++)] = k;
  }
  if (count == 0) stop_and_fail("every worker has ended", "", 0);
  while (poll(polled.data(), static_cast<nfds_t>(count), -1) < 0) {
    if (errno != EINTR) stop_and_fail("cannot wait for the workers", "", errno);
  }
  for (int j = 0; j < count; ++j) {
    if (polled[static_cast<std::size_t>(j)].revents == 0) continue;
    Worker& worker = workers[static_cast<std::size_t>(which[static_cast<std::size_t>(j)])];
    for (int flags = 0; worker.queued_count > 0 && !worker.ended; flags = MSG_DONTWAIT) {
      const ssize_t got = recv(worker.socket, replies.data(), sizeof(replies), flags);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && flags != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      const bool whole = got > 0 && static_cast<std::size_t>(got) % sizeof(Reply) == 0;
      const std::size_t count = whole ? static_cast<std::size_t>(got) / sizeof(Reply) : 1;
      for (std::size_t r = 0; r < count && worker.queued_count > 0 && !worker.ended; ++r) {
        take_reply(worker, whole ? replies[r] : Reply{}, whole);
      }
    }
  }
  drain();
  // A worker that ended ends the run now, not once the tasks before its own are done:
  // the others may be waiting on something that will not come.
  if (first_lost >= 0) stop_and_fail(how_lost.data(), slot_of(first_lost).name, 0);
}

// Room in the name ring for n bytes after the names of the tasks in the window; null
// while there is none.
char* ring_room(std::size_t n) {
  if (head == next) ring_end = 0;  // the window is empty
  const std::size_t oldest =
      head == next ? NAME_RING_LEN : static_cast<std::size_t>(slot_of(head).name - name_ring);
  if (ring_end >= oldest) {  // the names in use run from oldest to ring_end
    if (NAME_RING_LEN - ring_end >= n) return name_ring + ring_end;
    if (n < oldest) ring_end = 0;  // wraps round
    return n < oldest ? name_ring : nullptr;
  }
  return ring_end + n < oldest ? name_ring + ring_end : nullptr;
}

Slot& new_slot(const char* name, std::int64_t size, bool is_note) {
  const std::size_t n = strnlen(name, TEXT_LEN - 1) + 1;
  while (next - head == static_cast<std::int64_t>(slot_count) || held_bytes > HELD_MOST ||
         ring_room(n) == nullptr) {
    wait_one();
  }
  char* at = ring_room(n);
  std::memcpy(at, name, n - 1);
  at[n - 1] = '\0';
  ring_end = static_cast<std::size_t>(at - name_ring) + n;
  Slot& slot = slot_of(next);
  slot.name = at;
  slot.sequence = next;
  slot.done = is_note;
  slot.is_note = is_note;
  slot.outcome = 0;
  slot.size = size;
  slot.tag = 0;
  slot.facts = TaskFacts{};
  return slot;
}

}  // namespace

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count < 1 ? 1 : count > MAX_WORKERS ? MAX_WORKERS : count;
}

void pool_start(const PoolSettings& settings) {
  pool = settings;
  head = next = 0;
  started = 0;
  first_lost = -1;
  batch_length = 0;
  batch_count = 0;
  batch_worker = -1;
  batch_bytes = 0;
  parent_pid = getpid();
  slot_count = WINDOW;
  slots = static_cast<Slot*>(std::calloc(slot_count, sizeof(Slot)));
  name_ring = static_cast<char*>(std::malloc(NAME_RING_LEN));
  if (slots == nullptr || name_ring == nullptr) {
    fail("rebyte: --jobs: out of memory for %zu tasks\n", slot_count);
  }
  ring_end = 0;
  held_bytes = 0;
  const sigset_t set = forwarded_set();
  sigset_t old_mask;
  sigprocmask(SIG_BLOCK, &set, &old_mask);
  for (const int s : FORWARDED_SIGNALS) {
    struct sigaction action {};
    sigaction(s, nullptr, &previous_actions[static_cast<std::size_t>(s)]);
    if (previous_actions[static_cast<std::size_t>(s)].sa_handler == SIG_IGN) continue;
    action.sa_handler = forward_and_end;
    action.sa_mask = set;
    sigaction(s, &action, nullptr);
  }
  for (int k = 0; k < pool.workers; ++k) start_worker(k);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

void pool_submit(const char* name, std::int64_t size, std::uint64_t tag) {
  Slot& slot = new_slot(name, size, false);
  slot.tag = tag;
  const bool alone = size >= BATCHED_BELOW;
  if (alone) send_batch();
  // The batch being filled takes it while its worker has room; else the worker with
  // the fewest tasks waiting.
  int chosen = -1;
  if (batch_count > 0 &&
      workers[static_cast<std::size_t>(batch_worker)].queued_count < WINDOW_PER_WORKER) {
    chosen = batch_worker;
  } else {
    send_batch();
  }
  for (; chosen < 0;) {
    for (int k = 0; k < started; ++k) {
      const Worker& worker = workers[static_cast<std::size_t>(k)];
      if (worker.ended || worker.queued_count == WINDOW_PER_WORKER) continue;
      if (chosen < 0 ||
          worker.queued_count < workers[static_cast<std::size_t>(chosen)].queued_count) {
        chosen = k;
      }
    }
    if (chosen >= 0) break;
    wait_one();
  }
  Worker& worker = workers[static_cast<std::size_t>(chosen)];
  slot.worker = chosen;
  batch_worker = chosen;
  std::memcpy(batch.data() + batch_length, &next, sizeof(next));
  std::memcpy(batch.data() + batch_length + sizeof(next), &tag, sizeof(tag));
  batch_length += TASK_HEAD;
  const std::size_t length = strnlen(name, PATH_MAX - 1);
  std::memcpy(batch.data() + batch_length, name, length);
  batch[batch_length + length] = '\0';
  batch_length += length + 1;
  ++batch_count;
  batch_bytes += size > 0 ? size : 0;
  worker.queued[static_cast<std::size_t>(worker.queued_count++)] = next++;
  if (alone || batch_count == MAX_BATCH || batch_bytes >= BATCHED_BELOW ||
      worker.queued_count == WINDOW_PER_WORKER || another_is_idle(chosen)) {
    send_batch();
  }
}

void pool_note(int which, const char* text) {
  Slot& slot = new_slot(text, -1, true);
  slot.note_stream = which;
  ++next;
  drain();
}

void pool_finish() {
  send_batch();
  while (head < next) wait_one();
  for (int k = 0; k < started; ++k) {
    Worker& worker = workers[static_cast<std::size_t>(k)];
    close(worker.socket);
    for (int j = 0; j < pool.captured_count; ++j) {
      munmap(const_cast<char*>(worker.mapped[static_cast<std::size_t>(j)]), MAPPED_LEN);
      close(worker.files[static_cast<std::size_t>(j)]);
    }
  }
  bool clean = true;
  for (int k = 0; k < started; ++k) {
    int status = 0;
    const pid_t pid = worker_pids[static_cast<std::size_t>(k)];
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    worker_pids[static_cast<std::size_t>(k)] = 0;
    clean = clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  after_workers();
  restore_actions();
  started = 0;
  std::free(slots);
  slots = nullptr;
  std::free(name_ring);
  name_ring = nullptr;
  if (!clean) fail("rebyte: --jobs: a worker ended with a failure\n");
}
