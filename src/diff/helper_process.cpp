/*
 * Runs work in forked children: each writes its result to a pipe and exits, and the run reads it,
 * then reaps the child.
 */
#include "diff/helper_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <initializer_list>

#include "base/full_io.h"

HelperProcess fork_helper() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return {};
  const pid_t parent = getpid();
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl sends no signal, which the changed parent pid shows.
    if (getppid() != parent) _exit(1);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
      signal(signal_number, SIG_DFL);
    const int quiet = open("/dev/null", O_WRONLY);
    if (quiet < 0 || dup2(quiet, 2) < 0) _exit(1);
    close(ends[0]);
    return {0, ends[1]};
  }
  // With this write end still open here, a helper's early death would never end the read.
  close(ends[1]);
  if (pid < 0) {
    close(ends[0]);
    return {};
  }
  return {pid, ends[0]};
}

int reopen_own(int fd) {
  std::array<char, 40> path{};
  std::snprintf(path.data(), path.size(), "/proc/self/fd/%d", fd);
  const int own = open(path.data(), O_RDONLY | O_NONBLOCK);
  struct stat given {
  }, opened{};
  if (own < 0 || fstat(fd, &given) != 0 || fstat(own, &opened) != 0 ||
      given.st_dev != opened.st_dev || given.st_ino != opened.st_ino) {
    if (own >= 0) close(own);
    return -1;
  }
  return own;
}

bool finish_helper(HelperProcess& helper, void* result, std::size_t n) {
  // Read before the wait, as a result larger than the pipe holds blocks the helper until it is
  // read.
  const bool got = read_all(helper.pipe, result, n);
  // A helper still writing now ends by SIGPIPE.
  close(helper.pipe);
  int status = 0;
  while (waitpid(helper.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // With pid back at -1, compare_split does not finish it twice.
  helper = HelperProcess{};
  return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
