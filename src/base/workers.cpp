#include "base/workers.h"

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

struct Task {  // parent to worker; the memory files travel beside it
  std::int64_t sequence;
  std::array<char, PATH_MAX> name;
};

struct Reply {  // worker to parent
  std::int64_t sequence;
  int outcome;
};

struct Slot {
  std::array<int, MAX_CAPTURED> fds;
  bool done;
  bool is_note;
  int outcome;
  std::int64_t size;
  std::array<char, PATH_MAX> name;
};

struct Worker {
  int socket = -1;  // the parent's end
  bool busy = false;
  bool ended = false;  // took a file and ended without answering
  std::int64_t sequence = 0;
};

PoolSettings pool;
std::array<Worker, MAX_WORKERS> workers;
// Read by the signal handler: set before each fork, with the signals blocked.
std::array<volatile pid_t, MAX_WORKERS> worker_pids;
volatile sig_atomic_t started = 0;
std::array<struct sigaction, 65> previous_actions;
Slot* slots = nullptr;  // the window, made once at start
std::size_t slot_count = 0;
std::int64_t head = 0;  // the oldest task not yet written out
std::int64_t next = 0;
pid_t parent_pid = 0;
std::array<char, COPY_LEN> copy_buffer;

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

[[noreturn]] void stop_and_fail(const char* what, const char* name, int error) {
  const sigset_t set = forwarded_set();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  for (int k = 0; k < started; ++k) {
    if (worker_pids[static_cast<std::size_t>(k)] > 0) {
      kill(worker_pids[static_cast<std::size_t>(k)], SIGTERM);
    }
  }
  wait_for_workers();
  if (error != 0) fail("rebyte: --jobs: %s%s: %s\n", what, name, std::strerror(error));
  fail("rebyte: --jobs: %s%s\n", what, name);
}

[[noreturn]] void worker_main(int socket) {
  std::array<char, CMSG_SPACE(sizeof(int) * MAX_CAPTURED)> control{};
  Task task{};
  for (;;) {
    iovec part{&task, sizeof(task)};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) _exit(got == 0 ? 0 : 1);
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) _exit(1);
    std::array<int, MAX_CAPTURED> fds{};
    std::memcpy(fds.data(), CMSG_DATA(header), sizeof(int) * pool.captured_count);
    for (int k = 0; k < pool.captured_count; ++k) {
      if (dup2(fds[static_cast<std::size_t>(k)], pool.captured[k]) < 0) _exit(1);
      close(fds[static_cast<std::size_t>(k)]);
    }
    const Reply reply{task.sequence, pool.run(task.name.data())};
    std::fflush(nullptr);
    while (send(socket, &reply, sizeof(reply), MSG_NOSIGNAL) < 0) {
      if (errno != EINTR) _exit(1);
    }
  }
}

void start_worker(int k) {
  std::array<int, 2> ends{};
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) != 0) {
    stop_and_fail("cannot make a socket for a worker", "", errno);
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
    worker_main(ends[1]);
  }
  close(ends[1]);
  workers[static_cast<std::size_t>(k)] = Worker{ends[0], false, false, 0};
  worker_pids[static_cast<std::size_t>(k)] = pid;
  started = k + 1;
}

Slot& slot_of(std::int64_t sequence) {
  return slots[static_cast<std::size_t>(sequence % static_cast<std::int64_t>(slot_count))];
}

void copy_out(int which, int fd) {
  if (lseek(fd, 0, SEEK_SET) != 0) stop_and_fail("cannot read back a task's output", "", errno);
  for (;;) {
    const ssize_t got = read(fd, copy_buffer.data(), copy_buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) stop_and_fail("cannot read back a task's output", "", errno);
    if (got == 0) return;
    pool.emit[which](copy_buffer.data(), static_cast<std::size_t>(got));
  }
}

// Writes out every finished task at the head of the window, in order.
void drain() {
  while (head < next && slot_of(head).done) {
    Slot& slot = slot_of(head);
    for (int k = 0; k < pool.captured_count; ++k) {
      const int fd = slot.fds[static_cast<std::size_t>(k)];
      if (fd < 0) continue;
      copy_out(k, fd);
      close(fd);
    }
    ++head;
    if (slot.outcome == DIED) stop_and_fail("a worker ended while taking ", slot.name.data(), 0);
    if (!slot.is_note) pool.done(slot.name.data(), slot.outcome, slot.size);
  }
}

// Waits for one reply from a busy worker.
void wait_one() {
  std::array<pollfd, MAX_WORKERS> polled{};
  std::array<int, MAX_WORKERS> which{};
  int count = 0;
  for (int k = 0; k < started; ++k) {
    if (!workers[static_cast<std::size_t>(k)].busy || workers[static_cast<std::size_t>(k)].ended) {
      continue;
    }
    polled[static_cast<std::size_t>(count)] = {workers[static_cast<std::size_t>(k)].socket, POLLIN,
                                               0};
    which[static_cast<std::size_t>(count++)] = k;
  }
  if (count == 0) stop_and_fail("every worker has ended", "", 0);
  while (poll(polled.data(), static_cast<nfds_t>(count), -1) < 0) {
    if (errno != EINTR) stop_and_fail("cannot wait for the workers", "", errno);
  }
  for (int j = 0; j < count; ++j) {
    if (polled[static_cast<std::size_t>(j)].revents == 0) continue;
    Worker& worker = workers[static_cast<std::size_t>(which[static_cast<std::size_t>(j)])];
    Reply reply{};
    ssize_t got = 0;
    while ((got = recv(worker.socket, &reply, sizeof(reply), 0)) < 0 && errno == EINTR) {
    }
    Slot& slot = slot_of(worker.sequence);
    slot.done = true;
    slot.outcome = got == static_cast<ssize_t>(sizeof(reply)) ? reply.outcome : DIED;
    worker.busy = slot.outcome == DIED;  // a worker that ended takes nothing more
    worker.ended = slot.outcome == DIED;
  }
  drain();
}

int make_memory_file() {
  const int fd = memfd_create("rebyte-task", MFD_CLOEXEC);
  if (fd < 0) stop_and_fail("cannot make a memory file for a task's output", "", errno);
  return fd;
}

Slot& new_slot(const char* name, std::int64_t size, bool is_note) {
  while (next - head == static_cast<std::int64_t>(slot_count)) wait_one();
  Slot& slot = slot_of(next);
  slot.fds.fill(-1);
  slot.done = is_note;
  slot.is_note = is_note;
  slot.outcome = 0;
  slot.size = size;
  std::snprintf(slot.name.data(), slot.name.size(), "%s", name);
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
  parent_pid = getpid();
  slot_count = static_cast<std::size_t>(pool.workers * WINDOW_PER_WORKER);
  slots = static_cast<Slot*>(std::calloc(slot_count, sizeof(Slot)));
  if (slots == nullptr) fail("rebyte: --jobs: out of memory for %zu tasks\n", slot_count);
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

void pool_submit(const char* name, std::int64_t size) {
  Slot& slot = new_slot(name, size, false);
  for (int k = 0; k < pool.captured_count; ++k)
    slot.fds[static_cast<std::size_t>(k)] = make_memory_file();
  int idle = -1;
  for (;;) {
    for (int k = 0; k < started && idle < 0; ++k) {
      if (!workers[static_cast<std::size_t>(k)].busy) idle = k;
    }
    if (idle >= 0) break;
    wait_one();
  }
  Task task{};
  task.sequence = next;
  std::snprintf(task.name.data(), task.name.size(), "%s", name);
  std::array<char, CMSG_SPACE(sizeof(int) * MAX_CAPTURED)> control{};
  iovec part{&task, offsetof(Task, name) + std::strlen(task.name.data()) + 1};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = CMSG_SPACE(sizeof(int) * pool.captured_count);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * pool.captured_count);
  std::memcpy(CMSG_DATA(header), slot.fds.data(), sizeof(int) * pool.captured_count);
  Worker& worker = workers[static_cast<std::size_t>(idle)];
  while (sendmsg(worker.socket, &message, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) stop_and_fail("cannot hand a file to a worker: ", name, errno);
  }
  worker.busy = true;
  worker.sequence = next++;
}

void pool_note(int which, const char* text) {
  Slot& slot = new_slot("", -1, true);
  const int fd = make_memory_file();
  slot.fds[static_cast<std::size_t>(which)] = fd;
  const std::size_t length = std::strlen(text);
  if (write(fd, text, length) != static_cast<ssize_t>(length)) {
    stop_and_fail("cannot write to a memory file", "", errno);
  }
  ++next;
  drain();
}

void pool_finish() {
  while (head < next) wait_one();
  for (int k = 0; k < started; ++k) close(workers[static_cast<std::size_t>(k)].socket);
  bool clean = true;
  for (int k = 0; k < started; ++k) {
    int status = 0;
    const pid_t pid = worker_pids[static_cast<std::size_t>(k)];
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    worker_pids[static_cast<std::size_t>(k)] = 0;
    clean = clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  restore_actions();
  started = 0;
  std::free(slots);
  slots = nullptr;
  if (!clean) fail("rebyte: --jobs: a worker ended with a failure\n");
}
