// The processes --diff forks for work beside its search (a file's digest, a range of
// a scan of OLD): each ends with the run, says nothing (a failure it meets, the run
// meets again doing that work itself, and words), and hands its result back whole
// through a pipe.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct HelperProcess {
  pid_t pid = -1;  // 0 in the helper itself; -1 where none could start
  int pipe = -1;   // the helper's write end in it, the read end in the run
};

// Forks a helper: in it, {0, write end} with its death tied to the run's, the run's
// signal handlers undone and standard error sent to /dev/null; in the run, {pid, read
// end}, or {-1, -1} where it could not start. The helper ends by _exit.
HelperProcess fork_helper();

// In a helper: a descriptor of its own for the file fd is open on (its own offset: a look
// for holes moves it, which would move the run's otherwise); -1 where that fails.
int reopen_own(int fd);

// The helper's n bytes of result, then its end waited for: true only where all of them
// came and it exited with status 0 (false where it was killed, failed or sent less).
bool finish_helper(HelperProcess& helper, void* result, std::size_t n);
