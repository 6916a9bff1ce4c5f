// Two ways in, both handing the matcher a window of bytes:
//
// Read: bytes are read straight from the descriptor into ibuf, after a head
// room of MAX_PATTERN bytes into which the undecided end is moved before the
// next read. Pipes, terminals, devices, and whatever a file has grown by.
//
// Mapped: a regular file is mapped MAP_LEN bytes at a time, each window
// starting at the page that holds the first undecided byte, and unchanged spans
// are written straight from the mapping, so each byte is copied once, as cat's
// in-kernel copy does. Measured on 96 MiB of random data, output to a new file:
// read and writev took about 2 times as long as cat, the mapping about 1.3 times.
// The region is reserved two pages longer than a window, so the scanner's
// reads past the end of a window land in readable memory.
#include "input.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "scanner.h"

namespace {

// A plain read/write copy of 96 MiB here: 64 KiB and 1 MiB were slower, 256 KiB no faster.
constexpr int READ_LEN = 128 * 1024;
constexpr int HEAD_ROOM = MAX_PATTERN;
alignas(64) std::array<unsigned char, HEAD_ROOM + READ_LEN + SCAN_OVERREAD> ibuf;

constexpr std::int64_t PAGE = 4096;
// Resident while mapped, as the page cache's pages, not the program's own memory.
// 1 GiB of random bytes, --count -s DEADBEEF, median of 7 to 11 runs (cat F > /dev/null
// 158 ms): 512 KiB windows with MAP_POPULATE 288 ms before the wide skip, 222 ms after;
// 2, 4, 8 and 12 MiB with MAP_POPULATE 197-219 ms; 4 MiB with MADV_SEQUENTIAL and no
// prefault 192-198 ms, with MADV_WILLNEED 220 ms, with MADV_POPULATE_READ 221 ms;
// 16 MiB no faster than 4. Peak RSS with 4 MiB: 5.5 MiB.
constexpr std::int64_t MAP_LEN = 4 * 1024 * 1024;
constexpr std::int64_t MAP_FROM = 2 * 1024 * 1024;  // smaller files are read, as pipes are
unsigned char* map_region = nullptr;                // MAP_LEN + 2 pages, reserved at first use

MappedInput open_mapped(int fd) {
  MappedInput mapped;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return mapped;
  const off_t start = lseek(fd, 0, SEEK_CUR);
  if (start < 0 || status.st_size - start < MAP_FROM) return mapped;
  if (map_region == nullptr) {
    void* reserved = mmap(nullptr, static_cast<std::size_t>(MAP_LEN + 2 * PAGE), PROT_READ,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) return mapped;
    map_region = static_cast<unsigned char*>(reserved);
  }
  mapped = {true, start, status.st_size, start, start};
  return mapped;
}

// Maps the next window; false (the rest then goes through read) past the
// file's first size or when the mapping fails.
bool map_window(MappedInput& mapped, int fd, Window& window) {
  const std::int64_t from = mapped.next / PAGE * PAGE;
  const std::int64_t length = std::min(MAP_LEN, mapped.size - from);
  if (from + length <= mapped.end) return false;  // nothing new: only undecided bytes are left
  void* at = mmap(map_region, static_cast<std::size_t>(length), PROT_READ, MAP_PRIVATE | MAP_FIXED,
                  fd, from);
  if (at == MAP_FAILED) return false;
  madvise(at, static_cast<std::size_t>(length), MADV_SEQUENTIAL);  // a hint: failure is harmless
  window.bytes = map_region + (mapped.next - from);
  window.end = static_cast<int>(from + length - mapped.next);
  window.readable_end = map_region + MAP_LEN + 2 * PAGE;
  mapped.end = from + length;
  return true;
}

// Gives the region back its anonymous pages, so no file stays mapped after the pass.
void unmap_windows() {
  if (map_region == nullptr) return;
  mmap(map_region, static_cast<std::size_t>(MAP_LEN + 2 * PAGE), PROT_READ,
       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
}

}  // namespace

void input_begin(Input& input, int fd) {
  input = Input{};
  input.fd = fd;
  input.mapped = open_mapped(fd);
}

void next_window(Input& input, PassResult& result) {
  MappedInput& mapped = input.mapped;
  Window& window = input.window;
  const int carried = window.carried;
  if (mapped.active) {
    mapped.next += window.end - carried;
    if (map_window(mapped, input.fd, window)) {
      result.bytes_read = mapped.next - mapped.start + window.end;  // the window begins at next
      return;
    }
    // Past the mapped part the file is read on, from where the mapping ended.
    mapped.active = false;
    if (window.bytes != nullptr) {
      std::memmove(ibuf.data() + HEAD_ROOM - carried, window.bytes + window.end - carried,
                   static_cast<std::size_t>(carried));
    }
    unmap_windows();
    if (lseek(input.fd, mapped.start + result.bytes_read, SEEK_SET) < 0) {
      result.read_errno = errno;
    }
  } else if (window.bytes != nullptr) {
    std::memmove(ibuf.data() + HEAD_ROOM - carried, window.bytes + window.end - carried,
                 static_cast<std::size_t>(carried));
  }
  ssize_t n = 0;
  do {
    n = result.read_errno == 0 ? read(input.fd, ibuf.data() + HEAD_ROOM, READ_LEN) : 0;
  } while (n < 0 && errno == EINTR);
  if (n < 0) result.read_errno = errno;
  const int got = n > 0 ? static_cast<int>(n) : 0;
  result.bytes_read += got;
  window = {ibuf.data() + HEAD_ROOM - carried, carried + got, got == 0, carried,
            ibuf.data() + ibuf.size()};
}

void input_end(Input& input) {
  if (input.mapped.active) unmap_windows();
  input.mapped.active = false;
}
