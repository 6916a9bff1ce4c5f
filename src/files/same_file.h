// Whether two names are one file: the one test behind every check that a run
// does not write, empty or edit a file it also reads or writes another way.
#pragma once

#include <sys/stat.h>

// Both regular files, on the same device with the same inode: writing one would
// change the other. Devices, pipes and terminals are never "the same file" here.
bool same_file(const struct stat& a, const struct stat& b);
// same_file for a name (symbolic links followed) and an open descriptor; false
// when either cannot be read.
bool same_file(const char* name, int fd);
bool same_file(const char* a, const char* b);
// Any two names of one inode, whatever its kind: operands an edit would visit twice.
bool same_inode(const struct stat& a, const struct stat& b);
