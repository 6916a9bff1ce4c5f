/*
 * Both loops advance a pointer and shrink the remaining count to zero, so a zero-length request
 * succeeds without a system call.
 */
#include "base/full_io.h"

#include <unistd.h>

#include <cerrno>

bool write_all(int fd, const void* bytes, std::size_t n) {
  const auto* at = static_cast<const char*>(bytes);
  while (n > 0) {
    const ssize_t done = write(fd, at, n);
    if (done < 0 && errno == EINTR) continue;
    // A zero return leaves errno unchanged, so errno explains only a negative result.
    if (done <= 0) return false;
    at += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

bool read_all(int fd, void* bytes, std::size_t n) {
  auto* at = static_cast<char*>(bytes);
  while (n > 0) {
    const ssize_t done = read(fd, at, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    at += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}
