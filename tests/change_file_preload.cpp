// Preloaded into rebyte by the fault tests (LD_PRELOAD): another process changing
// a file at a point the test knows. The file REBYTE_TEST_CHANGE_FILE is changed as
// REBYTE_TEST_CHANGE says, "truncate:SIZE" or "rewrite:OFFSET" (the byte there written
// again, one more than it was: same size, a new modification time), just before the
// call that reads or maps it (read, pread, or mmap of a descriptor of that file) that
// REBYTE_TEST_CHANGE_AT names: "N", its Nth such call in the process, or "N@P", the
// Nth call of its Pth reading (a reading begins at a call at offset 0 that follows one
// elsewhere, or at the first), so that a point in a later pass over the file does not
// depend on how many calls the passes before it made; or "fork", just before the
// process's first fork(), once it has planned what its workers read.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

long calls = 0;          // on the file, all told
long reading_calls = 0;  // of its current reading
long readings = 0;       // begun so far
off_t last_offset = -1;

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool is_the_file(int fd, const char* file) {
  struct stat it {
  }, that{};
  return fd >= 0 && fstat(fd, &it) == 0 && stat(file, &that) == 0 && it.st_dev == that.st_dev &&
         it.st_ino == that.st_ino;
}

void make_the_change(const char* file, const char* change) {
  if (std::strncmp(change, "truncate:", 9) == 0) {
    if (truncate(file, std::atoll(change + 9)) != 0) std::abort();
  } else if (std::strncmp(change, "rewrite:", 8) == 0) {
    const int out = open(file, O_RDWR);
    const off_t where = std::atoll(change + 8);
    unsigned char byte = 0;
    static const auto read_one = real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    if (out < 0 || read_one(out, &byte, 1, where) != 1) std::abort();
    ++byte;
    if (pwrite(out, &byte, 1, where) != 1 || close(out) != 0) std::abort();
  }
}

// offset: where the call reads or maps the file.
void change_the_file(int fd, off_t offset) {
  const char* at = std::getenv("REBYTE_TEST_CHANGE_AT");
  const char* file = std::getenv("REBYTE_TEST_CHANGE_FILE");
  const char* change = std::getenv("REBYTE_TEST_CHANGE");
  if (at == nullptr || file == nullptr || change == nullptr) return;
  const int saved_errno = errno;
  const bool ours = is_the_file(fd, file);
  errno = saved_errno;
  if (!ours) return;
  if (readings == 0 || (offset == 0 && last_offset != 0)) {
    ++readings;
    reading_calls = 0;
  }
  last_offset = offset;
  ++calls;
  ++reading_calls;
  const char* reading = std::strchr(at, '@');
  const bool now = reading != nullptr
                       ? std::atol(reading + 1) == readings && reading_calls == std::atol(at)
                       : calls == std::atol(at);
  if (now) make_the_change(file, change);
  errno = saved_errno;
}

}  // namespace

extern "C" pid_t fork() {
  static const auto next = real<pid_t (*)()>("fork");
  static bool forked = false;
  const char* at = std::getenv("REBYTE_TEST_CHANGE_AT");
  const char* file = std::getenv("REBYTE_TEST_CHANGE_FILE");
  const char* change = std::getenv("REBYTE_TEST_CHANGE");
  if (!forked && at != nullptr && std::strcmp(at, "fork") == 0 && file != nullptr &&
      change != nullptr) {
    make_the_change(file, change);
  }
  forked = true;
  return next();
}

extern "C" ssize_t read(int fd, void* buffer, size_t n) {
  static const auto next = real<ssize_t (*)(int, void*, size_t)>("read");
  change_the_file(fd, lseek(fd, 0, SEEK_CUR));
  return next(fd, buffer, n);
}

extern "C" ssize_t pread(int fd, void* buffer, size_t n, off_t offset) {
  static const auto next = real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  change_the_file(fd, offset);
  return next(fd, buffer, n, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t n, off64_t offset) {
  static const auto next = real<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
  change_the_file(fd, offset);
  return next(fd, buffer, n, offset);
}

extern "C" void* mmap(void* at, size_t n, int protection, int flags, int fd, off_t offset) {
  static const auto next = real<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
  if (fd >= 0) change_the_file(fd, offset);
  return next(at, n, protection, flags, fd, offset);
}

extern "C" void* mmap64(void* at, size_t n, int protection, int flags, int fd, off64_t offset) {
  static const auto next = real<void* (*)(void*, size_t, int, int, int, off64_t)>("mmap64");
  if (fd >= 0) change_the_file(fd, offset);
  return next(at, n, protection, flags, fd, offset);
}
