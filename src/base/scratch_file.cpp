/*
 * Prefers an O_TMPFILE file, which has no name, and otherwise unlinks a mkostemp file while its
 * open descriptor keeps the data alive.
 */
#include "base/scratch_file.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

int scratch_file() {
  const char* directory = std::getenv("TMPDIR");
  if (directory == nullptr || directory[0] == '\0') directory = "/tmp";
  const int fd = open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only errors that can mean O_TMPFILE is unsupported reach the fallback; others, such as EACCES,
  // return -1 with open's errno.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system that cannot make a file without a name: one removed at once.
  std::array<char, PATH_MAX + 16> name{};
  const int n = std::snprintf(name.data(), name.size(), "%s/.rebyte-XXXXXX", directory);
  if (n < 0 || static_cast<std::size_t>(n) >= name.size()) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int named = mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) unlink(name.data());
  return named;
}
