// Preloaded into rebyte by tests (LD_PRELOAD): holds a process at a point the test
// knows. At the REBYTE_TEST_PAUSE_AT-th call a process makes of REBYTE_TEST_PAUSE_CALL
// (rename when not set; also fsync or writev), it leaves a file named after its pid in
// the directory REBYTE_TEST_PAUSE_MARKS and waits there for a signal, with every
// signal let through (rebyte blocks its cleanup signals around a rename): the call
// never happens, unless SIGUSR1 lets it go on.
//
// With REBYTE_TEST_PAUSE_DIGEST_AT set, a --diff digest worker (the process that opens
// one file again as "/proc/self/fd/N" without O_CLOEXEC; the pass's range workers open
// theirs with it, the helpers that compare both files open two) is held the same way
// at the REBYTE_TEST_PAUSE_DIGEST_AT-th window of the file it maps, until SIGUSR1 lets
// it go on (or another signal ends it).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long calls = 0;     // of REBYTE_TEST_PAUSE_CALL
int own_opens = 0;  // of "/proc/self/fd/N" without O_CLOEXEC
long digest_maps = 0;
volatile sig_atomic_t released = 0;

void release(int) {
  released = 1;
}

// Leaves the mark and waits for a signal; returns only where SIGUSR1 (if let) released it.
void hold(bool releasable) {
  const char* marks = std::getenv("REBYTE_TEST_PAUSE_MARKS");
  char mark[4096];
  std::snprintf(mark, sizeof(mark), "%s/%ld", marks, static_cast<long>(getpid()));
  if (releasable) {
    struct sigaction action {};
    action.sa_handler = release;
    sigaction(SIGUSR1, &action, nullptr);
  }
  const int fd = open(mark, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) close(fd);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  while (released == 0) pause();
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  static const auto next =
      reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open"));
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  if (std::strncmp(path, "/proc/self/fd/", 14) == 0 && (flags & O_CLOEXEC) == 0 &&
      std::getenv("REBYTE_TEST_PAUSE_DIGEST_AT") != nullptr) {
    ++own_opens;
  }
  return next(path, flags, mode);
}

extern "C" void* mmap(void* at, size_t n, int protection, int flags, int fd, off_t offset) {
  static const auto next =
      reinterpret_cast<void* (*)(void*, size_t, int, int, int, off_t)>(dlsym(RTLD_NEXT, "mmap"));
  const char* pause_at = std::getenv("REBYTE_TEST_PAUSE_DIGEST_AT");
  if (own_opens == 1 && fd >= 0 && pause_at != nullptr && ++digest_maps == std::atol(pause_at) &&
      std::getenv("REBYTE_TEST_PAUSE_MARKS") != nullptr) {
    hold(true);
  }
  return next(at, n, protection, flags, fd, offset);
}

namespace {

// Holds the process at the chosen call, when it is this one.
void hold_at(const char* call) {
  const char* at = std::getenv("REBYTE_TEST_PAUSE_AT");
  const char* chosen = std::getenv("REBYTE_TEST_PAUSE_CALL");
  if (chosen == nullptr) chosen = "rename";
  if (at != nullptr && std::getenv("REBYTE_TEST_PAUSE_MARKS") != nullptr &&
      std::strcmp(call, chosen) == 0 && ++calls == std::atol(at)) {
    hold(true);
  }
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  static const auto next =
      reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
  hold_at("rename");
  return next(from, to);
}

extern "C" int fsync(int fd) {
  static const auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  hold_at("fsync");
  return next(fd);
}

extern "C" ssize_t writev(int fd, const struct iovec* iov, int count) {
  static const auto next =
      reinterpret_cast<ssize_t (*)(int, const struct iovec*, int)>(dlsym(RTLD_NEXT, "writev"));
  hold_at("writev");
  return next(fd, iov, count);
}
