// Whole reads and writes of a descriptor: going on after a short transfer or a signal.
#pragma once

#include <cstddef>

// All of n bytes written; false on a failure (errno set) or a write of nothing.
bool write_all(int fd, const void* bytes, std::size_t n);

// All of n bytes read; false on a failure (errno set) or the end of the file before them.
bool read_all(int fd, void* bytes, std::size_t n);
