// Preloaded into rebyte by the fault tests (LD_PRELOAD): another process changing
// a file at a point the test knows. At the REBYTE_TEST_CHANGE_AT-th call that reads
// a file or maps one (pread, or mmap of a descriptor), before it does, the file
// REBYTE_TEST_CHANGE_FILE is changed as
// REBYTE_TEST_CHANGE says: "truncate:SIZE", or "rewrite:OFFSET" (the byte there
// written again, one more than it was: same size, a new modification time).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

long calls = 0;

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void change_the_file() {
  const char* at = std::getenv("REBYTE_TEST_CHANGE_AT");
  const char* file = std::getenv("REBYTE_TEST_CHANGE_FILE");
  const char* change = std::getenv("REBYTE_TEST_CHANGE");
  if (at == nullptr || file == nullptr || change == nullptr || ++calls != std::atol(at)) return;
  if (std::strncmp(change, "truncate:", 9) == 0) {
    if (truncate(file, std::atoll(change + 9)) != 0) std::abort();
  } else if (std::strncmp(change, "rewrite:", 8) == 0) {
    const int fd = open(file, O_RDWR);
    const off_t offset = std::atoll(change + 8);
    unsigned char byte = 0;
    static const auto read_one = real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    if (fd < 0 || read_one(fd, &byte, 1, offset) != 1) std::abort();
    ++byte;
    if (pwrite(fd, &byte, 1, offset) != 1 || close(fd) != 0) std::abort();
  }
}

}  // namespace

extern "C" ssize_t pread(int fd, void* buffer, size_t n, off_t offset) {
  static const auto next = real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  change_the_file();
  return next(fd, buffer, n, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t n, off64_t offset) {
  static const auto next = real<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
  change_the_file();
  return next(fd, buffer, n, offset);
}

extern "C" void* mmap(void* at, size_t n, int protection, int flags, int fd, off_t offset) {
  static const auto next = real<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
  if (fd >= 0) change_the_file();
  return next(at, n, protection, flags, fd, offset);
}

extern "C" void* mmap64(void* at, size_t n, int protection, int flags, int fd, off64_t offset) {
  static const auto next = real<void* (*)(void*, size_t, int, int, int, off64_t)>("mmap64");
  if (fd >= 0) change_the_file();
  return next(at, n, protection, flags, fd, offset);
}
