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

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fail.h"
#include "base/full_io.h"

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
  bool sent;  // its batch went to the workers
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
// wrapping round: each slot points at its own. A full window's names of 256 bytes each;
// while longer ones fill it, fewer tasks are given out ahead.
constexpr std::size_t NAME_RING_LEN = std::size_t{8} << 20;

// Each worker writes the output of all its tasks, one after another, into memory
// files of its own, one for each captured descriptor; the parent copies a task's
// stretch out in its turn and punches it out of the file, so that only output
// waiting to be written takes memory.
struct Worker {
  int socket = -1;      // the parent's end of its answers
  bool ended = false;   // ended, or answered what was not asked
  bool killed = false;  // ended by a signal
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
// Batches of tasks go into one socket that every worker reads: a worker takes the next
// batch when it has done its last, so none waits while another has a queue (a large
// file holds back only the batch it came in). The parent's end; each worker's is task_end.
int task_socket = -1;
int task_end = -1;
// In memory the workers share with the parent: the task each is taking (-1: none), so
// that the parent can name it when the worker is gone.
volatile std::int64_t* taking = nullptr;
std::int64_t unanswered = 0;  // tasks sent and not answered
// The batch being filled, sent when full (see batch_most) or whenever the parent would
// wait; in a worker, the batch received.
std::array<char, BATCH_LEN> batch;
std::size_t batch_length = 0;
int batch_count = 0;
std::int64_t batch_bytes = 0;  // the sizes of its files
std::array<Reply, MAX_BATCH> replies;
// A worker that ended: how, and the name of the task it was taking ("" for none).
bool worker_lost = false;
const char* lost_name = "";
std::array<char, 128> how_lost{};

void wait_for_workers() {
  for (int k = 0; k < started; ++k) {
    if (worker_pids[static_cast<std::size_t>(k)] <= 0) continue;
    while (waitpid(worker_pids[static_cast<std::size_t>(k)], nullptr, 0) < 0 && errno == EINTR) {
    }
    worker_pids[static_cast<std::size_t>(k)] = 0;
  }
}

// A signal the parent took (0: none), and which workers were taking a task then.
volatile sig_atomic_t pending_signal = 0;
std::array<volatile sig_atomic_t, MAX_WORKERS> busy_at_signal;

// Every worker gets the signal; the parent, once it is back in the pool, gathers what
// they did and ends as one process would have (end_after_signal).
extern "C" void forward_and_end(int signal_number) {
  if (pending_signal == 0) {
    for (int k = 0; k < started; ++k) busy_at_signal[static_cast<std::size_t>(k)] = taking[k] >= 0;
    pending_signal = signal_number;
  }
  for (int k = 0; k < started; ++k) {
    if (worker_pids[static_cast<std::size_t>(k)] > 0) {
      kill(worker_pids[static_cast<std::size_t>(k)], signal_number);
    }
  }
  // A worker the signal only stops at its next patch (--overwrite) ends its file and
  // waits for more: the end of the batches lets it end.
  if (task_socket >= 0) shutdown(task_socket, SHUT_WR);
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

[[noreturn]] void end_after_signal();
bool ending_after_signal = false;

[[noreturn]] void stop_and_fail(const char* what, const char* name, int error) {
  // A worker gone or a socket shut by the signal: the run ends as the signal ends it.
  if (pending_signal != 0 && !ending_after_signal) end_after_signal();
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

// In a worker of a pool that settles its batches: what the tasks of a batch write,
// held until the batch is settled, one memory file a captured descriptor, and where
// each task's part ends.
std::array<int, MAX_CAPTURED> held_files{};
std::array<std::array<std::int64_t, MAX_CAPTURED>, MAX_BATCH> held_ends{};

// Points the captured descriptors at the held files, or back at the worker's own.
void hold_output(bool hold, int k) {
  std::fflush(nullptr);
  for (int j = 0; j < pool.captured_count; ++j) {
    const auto i = static_cast<std::size_t>(j);
    if (dup2(hold ? held_files[i] : workers[static_cast<std::size_t>(k)].files[i],
             pool.captured[j]) < 0) {
      _exit(1);
    }
  }
}

// Settles the batch's tasks, then writes out each one's held output and what finish
// adds, in order, and notes where each ends.
void settle_batch(int k, std::size_t count) {
  taking[k] = replies[0].sequence;
  hold_output(false, k);
  pool.settle();  // says nothing: finish speaks for each task
  std::array<std::int64_t, MAX_CAPTURED> from{};
  for (std::size_t t = 0; t < count; ++t) {
    for (int j = 0; j < pool.captured_count; ++j) {
      const auto i = static_cast<std::size_t>(j);
      for (std::int64_t at = from[i]; at < held_ends[t][i];) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(
            held_ends[t][i] - at, static_cast<std::int64_t>(copy_buffer.size())));
        const ssize_t got = pread(held_files[i], copy_buffer.data(), want, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 ||
            !write_all(pool.captured[j], copy_buffer.data(), static_cast<std::size_t>(got))) {
          _exit(1);
        }
        at += got;
      }
      from[i] = held_ends[t][i];
    }
    replies[t].outcome = pool.finish(replies[t].outcome);
    std::fflush(nullptr);
    for (int j = 0; j < pool.captured_count; ++j) {
      replies[t].ends[static_cast<std::size_t>(j)] = lseek(pool.captured[j], 0, SEEK_CUR);
    }
  }
  for (int j = 0; j < pool.captured_count; ++j) {
    const int held = held_files[static_cast<std::size_t>(j)];
    if (ftruncate(held, 0) != 0 || lseek(held, 0, SEEK_SET) != 0) _exit(1);
  }
}

[[noreturn]] void worker_main(int socket, int k) {
  const bool settling = pool.settle != nullptr && pool.finish != nullptr;
  for (int j = 0; settling && j < pool.captured_count; ++j) {
    held_files[static_cast<std::size_t>(j)] = memfd_create("rebyte-held", MFD_CLOEXEC);
    if (held_files[static_cast<std::size_t>(j)] < 0) _exit(1);
  }
  for (;;) {
    const ssize_t got = recv(task_end, batch.data(), batch.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) _exit(got == 0 ? 0 : 1);
    std::size_t count = 0;
    if (settling) hold_output(true, k);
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
      taking[k] = reply.sequence;
      reply.outcome = pool.run(name, tag, reply.facts);
      std::fflush(nullptr);
      for (int j = 0; j < pool.captured_count; ++j) {
        const std::int64_t end = lseek(pool.captured[j], 0, SEEK_CUR);
        (settling ? held_ends[count - 1] : reply.ends)[static_cast<std::size_t>(j)] = end;
      }
      at += TASK_HEAD + length + 1;
    }
    if (settling && count > 0) settle_batch(k, count);
    if (settling && count == 0) hold_output(false, k);
    taking[k] = -1;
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
    close(task_socket);  // else the batches would never end
    for (int j = 0; j < pool.captured_count; ++j) {
      if (dup2(worker.files[static_cast<std::size_t>(j)], pool.captured[j]) < 0) _exit(1);
    }
    if (pool.begin != nullptr) pool.begin(k);
    worker_main(ends[1], k);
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
    if (pending_signal != 0) end_after_signal();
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

// Ends the run on a worker that has ended: its task (if it was taking one) is marked
// lost, with what it wrote, and the run stops once the tasks before it are out.
void lose_worker(Worker& worker) {
  const auto k = static_cast<std::size_t>(&worker - workers.data());
  worker.ended = true;
  int status = 0;
  while (worker_pids[k] > 0 && waitpid(worker_pids[k], &status, 0) < 0 && errno == EINTR) {
  }
  const bool gone = worker_pids[k] > 0;
  worker_pids[k] = 0;
  const std::int64_t lost = taking[k];
  const bool known = lost >= head && lost < next && !slot_of(lost).done && !slot_of(lost).is_note;
  const char* taking_text = known ? " while taking " : "";
  worker.killed = gone && WIFSIGNALED(status);
  if (worker.killed) {
    std::snprintf(how_lost.data(), how_lost.size(), "a worker was killed by signal %d (%s)%s",
                  WTERMSIG(status), strsignal(WTERMSIG(status)), taking_text);
  } else {
    std::snprintf(how_lost.data(), how_lost.size(), "a worker ended (status %d)%s",
                  gone && WIFEXITED(status) ? WEXITSTATUS(status) : -1, taking_text);
  }
  worker_lost = true;
  if (!known) return;
  lost_name = slot_of(lost).name;
  Slot& slot = slot_of(lost);
  slot.done = true;
  slot.outcome = DIED;
  slot.worker = static_cast<int>(k);
  for (int j = 0; j < pool.captured_count; ++j) {
    const auto i = static_cast<std::size_t>(j);
    // What it wrote before it ended, up to where the file ends.
    const std::int64_t end = lseek(worker.files[i], 0, SEEK_END);
    slot.starts[i] = worker.written[i];
    slot.ends[i] = end < slot.starts[i] ? slot.starts[i] : end;
    worker.written[i] = slot.ends[i];
    held_bytes += slot.ends[i] - slot.starts[i];
  }
}

// A worker's answer to a task (well_formed: the reply came whole).
void take_reply(Worker& worker, const Reply& reply, bool well_formed) {
  const std::int64_t sequence = reply.sequence;
  if (!well_formed || sequence < head || sequence >= next || slot_of(sequence).done ||
      slot_of(sequence).is_note || !slot_of(sequence).sent) {
    lose_worker(worker);  // not an answer to anything asked
    return;
  }
  Slot& slot = slot_of(sequence);
  slot.done = true;
  --unanswered;
  slot.outcome = reply.outcome;
  slot.facts = reply.facts;
  slot.worker = static_cast<int>(&worker - workers.data());
  for (int k = 0; k < pool.captured_count; ++k) {
    const auto j = static_cast<std::size_t>(k);
    slot.starts[j] = worker.written[j];
    slot.ends[j] = reply.ends[j] < slot.starts[j] ? slot.starts[j] : reply.ends[j];
    worker.written[j] = slot.ends[j];
    held_bytes += slot.ends[j] - slot.starts[j];
  }
}

// The answers one recv brought (got bytes of replies); a piece of one loses the worker.
void take_replies(Worker& worker, ssize_t got) {
  const bool whole = static_cast<std::size_t>(got) % sizeof(Reply) == 0;
  const std::size_t count = whole ? static_cast<std::size_t>(got) / sizeof(Reply) : 1;
  for (std::size_t r = 0; r < count && !worker.ended; ++r) {
    take_reply(worker, whole ? replies[r] : Reply{}, whole);
  }
}

// After a signal: takes what every worker still says until it ends, writes out in
// task order what was done (of a task whose worker the signal killed, its messages and
// the whole lines it wrote), and ends as one process would have: by the signal, but
// with status 1 where every worker that was taking a file noted the signal and said
// what became of it (--overwrite stops before its next patch).
[[noreturn]] void end_after_signal() {
  ending_after_signal = true;
  const sigset_t set = forwarded_set();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  const int signal_number = pending_signal;
  if (task_socket >= 0) shutdown(task_socket, SHUT_WR);
  for (int k = 0; k < started; ++k) {
    Worker& worker = workers[static_cast<std::size_t>(k)];
    while (!worker.ended) {
      const ssize_t got = recv(worker.socket, replies.data(), sizeof(replies), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        lose_worker(worker);
        break;
      }
      take_replies(worker, got);
    }
  }
  for (; head < next; ++head) {
    const Slot& slot = slot_of(head);
    if (!slot.done) continue;  // not taken before the workers ended
    if (slot.is_note) {
      pool.emit[slot.note_stream](slot.name, std::strlen(slot.name));
      continue;
    }
    Worker& worker = workers[static_cast<std::size_t>(slot.worker)];
    const bool died = slot.outcome == DIED;
    const bool kept = died || pool.keep == nullptr || pool.keep(slot.name, slot.tag, slot.facts);
    for (int k = 0; k < pool.captured_count; ++k) {
      const auto j = static_cast<std::size_t>(k);
      std::int64_t end = slot.ends[j];
      if (died && pool.captured[k] != STDERR_FILENO) {  // no line cut short
        if (end > MAPPED_LEN) end = slot.starts[j];
        while (end > slot.starts[j] && worker.mapped[j][end - 1] != '\n') --end;
      }
      copy_out(k, worker, slot.starts[j], end, kept);
    }
  }
  after_workers();
  restore_actions();
  bool noted = false;
  bool killed = false;
  for (int k = 0; k < started; ++k) {
    if (busy_at_signal[static_cast<std::size_t>(k)] == 0) continue;
    (workers[static_cast<std::size_t>(k)].killed ? killed : noted) = true;
  }
  std::fflush(nullptr);
  if (noted && !killed) std::exit(1);
  raise(signal_number);  // through the handler the run had before the workers
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
  std::exit(1);
}

// Sends the batch being filled, without waiting: false while the socket is full.
bool try_send_batch() {
  if (pending_signal != 0) end_after_signal();
  if (batch_count == 0) return true;
  for (;;) {
    if (send(task_socket, batch.data(), batch_length, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    stop_and_fail("cannot hand a file to a worker: ", batch.data() + TASK_HEAD, errno);
  }
  for (std::size_t at = 0; at < batch_length;) {  // its tasks are now the workers'
    std::int64_t sequence = 0;
    std::memcpy(&sequence, batch.data() + at, sizeof(sequence));
    slot_of(sequence).sent = true;
    at += TASK_HEAD + std::strlen(batch.data() + at + TASK_HEAD) + 1;
  }
  unanswered += batch_count;
  batch_length = 0;
  batch_count = 0;
  batch_bytes = 0;
  return true;
}

// Tasks in a batch: one at a time while few are under way (each worker then has one at
// once), more as the work ahead of every worker grows, up to MAX_BATCH.
int batch_most() {
  const std::int64_t ahead = unanswered / (2 * static_cast<std::int64_t>(started));
  return ahead < 1 ? 1 : ahead > MAX_BATCH ? MAX_BATCH : static_cast<int>(ahead);
}

// Waits for at least one reply (or room for the batch being filled), and takes every
// reply there is.
void wait_one() {
  if (pending_signal != 0) end_after_signal();
  const bool unsent = !try_send_batch();  // no task is held back while the parent waits
  std::array<pollfd, MAX_WORKERS + 1> polled{};
  std::array<int, MAX_WORKERS> which{};
  int count = 0;
  for (int k = 0; k < started; ++k) {
    const Worker& worker = workers[static_cast<std::size_t>(k)];
    if (worker.ended) continue;
    polled[static_cast<std::size_t>(count)] = {worker.socket, POLLIN, 0};
    which[static_cast<std::size_t>(count++)] = k;
  }
  if (count == 0) stop_and_fail("every worker has ended", "", 0);
  if (unanswered == 0 && !unsent) stop_and_fail("nothing to wait for", "", 0);
  nfds_t polled_count = static_cast<nfds_t>(count);
  if (unsent) polled[polled_count++] = {task_socket, POLLOUT, 0};
  while (poll(polled.data(), polled_count, -1) < 0) {
    if (pending_signal != 0) end_after_signal();
    if (errno != EINTR) stop_and_fail("cannot wait for the workers", "", errno);
  }
  for (int j = 0; j < count; ++j) {
    if (polled[static_cast<std::size_t>(j)].revents == 0) continue;
    Worker& worker = workers[static_cast<std::size_t>(which[static_cast<std::size_t>(j)])];
    for (int flags = 0; !worker.ended; flags = MSG_DONTWAIT) {
      const ssize_t got = recv(worker.socket, replies.data(), sizeof(replies), flags);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && flags != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (got <= 0) {  // it has gone (or its socket failed)
        lose_worker(worker);
        break;
      }
      take_replies(worker, got);
    }
  }
  drain();
  // A worker that ended ends the run now, not once the tasks before its own are done:
  // the others may be waiting on something that will not come.
  if (worker_lost) stop_and_fail(how_lost.data(), lost_name, 0);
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
  slot.sent = false;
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
  worker_lost = false;
  lost_name = "";
  batch_length = 0;
  batch_count = 0;
  batch_bytes = 0;
  unanswered = 0;
  parent_pid = getpid();
  void* shared = mmap(nullptr, sizeof(std::int64_t) * static_cast<std::size_t>(pool.workers),
                      PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) fail("rebyte: --jobs: cannot share memory with the workers\n");
  taking = static_cast<volatile std::int64_t*>(shared);
  for (int k = 0; k < pool.workers; ++k) taking[k] = -1;
  std::array<int, 2> ends{};
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) != 0) {
    fail("rebyte: --jobs: cannot make a socket for the workers: %s\n", std::strerror(errno));
  }
  task_socket = ends[0];
  task_end = ends[1];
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
    action.sa_flags = SA_RESTART;  // the parent goes on to where it next looks at the pool
    sigaction(s, &action, nullptr);
  }
  for (int k = 0; k < pool.workers; ++k) start_worker(k);
  close(task_end);  // the workers' now
  task_end = -1;
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

void pool_submit(const char* name, std::int64_t size, std::uint64_t tag) {
  Slot& slot = new_slot(name, size, false);
  slot.tag = tag;
  // A large file goes alone: no small one waits behind it.
  const bool alone = size >= BATCHED_BELOW;
  while ((alone && batch_count > 0) || batch_count == MAX_BATCH) {
    if (!try_send_batch()) wait_one();
  }
  std::memcpy(batch.data() + batch_length, &next, sizeof(next));
  std::memcpy(batch.data() + batch_length + sizeof(next), &tag, sizeof(tag));
  batch_length += TASK_HEAD;
  const std::size_t length = strnlen(name, PATH_MAX - 1);
  std::memcpy(batch.data() + batch_length, name, length);
  batch[batch_length + length] = '\0';
  batch_length += length + 1;
  ++batch_count;
  batch_bytes += size > 0 ? size : 0;
  ++next;
  const std::int64_t enough = pool.settle != nullptr ? SETTLED_BATCH_BYTES : BATCHED_BELOW;
  if (alone || batch_count >= batch_most() || batch_bytes >= enough) try_send_batch();
}

void pool_note(int which, const char* text) {
  if (pending_signal != 0) end_after_signal();
  Slot& slot = new_slot(text, -1, true);
  slot.note_stream = which;
  ++next;
  drain();
}

void pool_finish() {
  if (pending_signal != 0) end_after_signal();
  while (head < next) wait_one();
  close(task_socket);  // the workers find no more batches and end
  task_socket = -1;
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
  munmap(const_cast<std::int64_t*>(taking),
         sizeof(std::int64_t) * static_cast<std::size_t>(pool.workers));
  taking = nullptr;
  if (!clean) fail("rebyte: --jobs: a worker ended with a failure\n");
}
