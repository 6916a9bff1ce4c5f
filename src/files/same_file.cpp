/*
 * Reads the status of names or descriptors, then compares kind, device and inode.
 */
#include "files/same_file.h"

bool same_file(const struct stat& a, const struct stat& b) {
  return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && same_inode(a, b);
}

bool same_file(const char* name, int fd) {
  struct stat a {
  }, b{};
  return stat(name, &a) == 0 && fstat(fd, &b) == 0 && same_file(a, b);
}

bool same_file(const char* a, const char* b) {
  struct stat x {
  }, y{};
  // A name that does not exist fails stat, giving false.
  return stat(a, &x) == 0 && stat(b, &y) == 0 && same_file(x, y);
}

bool same_inode(const struct stat& a, const struct stat& b) {
  // Inode numbers repeat across devices, so both must match.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
