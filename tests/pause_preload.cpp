// Preloaded into rebyte by the tree tests (LD_PRELOAD): holds a process at a point
// the test knows. At the REBYTE_TEST_PAUSE_AT-th rename a process makes, it leaves a
// file named after its pid in the directory REBYTE_TEST_PAUSE_MARKS and waits there
// for a signal, with every signal let through (rebyte blocks its cleanup signals
// around the rename): the rename never happens.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

long renames = 0;

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  static const auto next =
      reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
  const char* at = std::getenv("REBYTE_TEST_PAUSE_AT");
  const char* marks = std::getenv("REBYTE_TEST_PAUSE_MARKS");
  if (at != nullptr && marks != nullptr && ++renames == std::atol(at)) {
    char mark[4096];
    std::snprintf(mark, sizeof(mark), "%s/%ld", marks, static_cast<long>(getpid()));
    const int fd = open(mark, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) close(fd);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (;;) pause();
  }
  return next(from, to);
}
