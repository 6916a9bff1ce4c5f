// Two ways in, both handing the matcher a window of bytes:
//
// Read: bytes are read straight from the descriptor into ibuf, after a head
// room of MAX_PATTERN bytes into which the undecided end is moved before the
// next read. Pipes, terminals, devices, small files, whatever a file has grown by,
// and every file of a pass that copies nothing out of its input (the caller's
// choice, run_pass's maps_input): its bytes are searched while they are in the
// cache, where a mapped window's pages are met fresh.
//
// Mapped: a regular file is mapped MAP_LEN bytes at a time, each window
// starting at the page that holds the first undecided byte, and unchanged spans
// are written straight from the mapping, so each byte is copied once, as cat's
// in-kernel copy does. Measured on 96 MiB of random data, output to a new file:
// read and writev took about 2 times as long as cat, the mapping about 1.3 times;
// again on 1 GiB with one rare rule (warm, read against mapped): into a pipe 1.00 s
// against 0.70 s, to /dev/null 54 against 50 ms, to ext4 and tmpfs alike.
// The region is reserved two pages longer than a window, so the scanner's
// reads past the end of a window land in readable memory.
//
// The hazard of the mapping: a file that shrinks while it is mapped (truncated by
// another process) takes its pages past the new end out of the mapping, and the
// next read of one raises SIGBUS, which would end the run at once with no message
// and with whatever it had made (a temporary file) left behind. So while a file is
// mapped a SIGBUS handler is installed: for a fault inside the region it maps
// anonymous zero pages over the whole region and notes it; the faulting read then
// sees zeros, the sink writes and reports nothing more (input_vanished), and the
// pass ends with PassResult::input_changed. A write straight from a vanished page
// fails with EFAULT instead of a signal, and is taken the same way. At the end of
// a regular file, mapped or read, its size is compared with its size at the start.
//
// Holes: read through the mapping, each 4 KiB of a sparse file's hole costs the
// kernel a page-cache page allocated and cleared (5 GiB of holes: about 6 s of system
// time a pass). So a mapped file's holes are looked up (SEEK_HOLE, SEEK_DATA) as the
// windows reach them, a window ends HOLE_LEAD bytes into a hole of HOLE_SKIP_MIN bytes
// or more, and the pass may go on past the hole's zeros without their being read
// (input_skip), where it knows that decides them as reading would (pass.cpp).
#include "engine/input.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "engine/scan_limits.h"

namespace {

// A read's bytes are searched while they are in the cache (1 MiB of L2 a core here).
// --count of a 4 GiB file, warm, one process: 203 ms with 64 KiB reads, 185 ms with
// 128 KiB, 179 ms with 256 KiB, 174-181 ms with 512 KiB and 1 MiB, 185 ms with 2 MiB (under
// load, 411, 362, 379 and 391 ms from 128 KiB to 1 MiB). A plain read/write copy of 96 MiB
// was no faster with 256 KiB than with 128 KiB.
constexpr int READ_LEN = 256 * 1024;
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
// A file's pages in the page cache may be 2 MiB folios, which one page-table entry
// maps whole where the address and the file offset agree modulo 2 MiB; each window
// is mapped so that they do. 1 GiB written in 16 MiB writes, --count -s DEADBEEF:
// 246 ms with windows at any address, 80 ms with them aligned (rg, mapping the
// whole file, 53 ms; cat F > /dev/null 115 ms).
constexpr std::int64_t FOLIO_ALIGN = 2 * 1024 * 1024;
// Reserved at first use: a FOLIO_ALIGN-aligned stretch of FOLIO_ALIGN + MAP_LEN + 2
// pages (the scanner reads up to SCAN_OVERREAD past a window), within REGION_LEN.
constexpr std::int64_t REGION_LEN = 2 * FOLIO_ALIGN + MAP_LEN + 2 * PAGE;
unsigned char* reserved_region = nullptr;
unsigned char* map_region = nullptr;  // reserved_region rounded up to FOLIO_ALIGN
unsigned char* mapped_at = nullptr;   // the file's window in the region, null for none
std::size_t mapped_length = 0;

// Gives a stretch of the region back its anonymous pages.
void unmap_stretch(unsigned char* at, std::size_t length) {
  mmap(at, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
}

volatile sig_atomic_t region_vanished = 0;  // set by the handler, cleared at each pass
struct sigaction action_before {};          // SIGBUS's action outside mapped reading
bool handler_installed = false;

// The side windows' regions, each reserved at first use as the pass's is: a
// FOLIO_ALIGN-aligned stretch of SIDE_WINDOW_LEN bytes and a page within SIDE_REGION_LEN.
constexpr std::int64_t SIDE_REGION_LEN = 2 * FOLIO_ALIGN + SIDE_WINDOW_LEN + PAGE;
std::array<unsigned char*, SIDE_WINDOWS> side_reserved{};
std::array<unsigned char*, SIDE_WINDOWS> side_mapped{};  // the window in it, null for none
std::array<std::size_t, SIDE_WINDOWS> side_length{};
std::array<volatile sig_atomic_t, SIDE_WINDOWS> side_lost{};

extern "C" void on_bus_error(int signal_number, siginfo_t* info, void*) {
  const auto* at = static_cast<const unsigned char*>(info->si_addr);
  for (int slot = 0; slot < SIDE_WINDOWS; ++slot) {
    unsigned char* const region = side_reserved[static_cast<std::size_t>(slot)];
    if (region != nullptr && at >= region && at < region + SIDE_REGION_LEN) {
      mmap(region, SIDE_REGION_LEN, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      side_mapped[static_cast<std::size_t>(slot)] = nullptr;
      side_lost[static_cast<std::size_t>(slot)] = 1;
      return;  // the read is made again, on a zero page
    }
  }
  if (reserved_region != nullptr && at >= reserved_region && at < reserved_region + REGION_LEN) {
    // Replaced in one call, so every page of the region reads as zeros from here on.
    mmap(reserved_region, REGION_LEN, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    mapped_at = nullptr;
    region_vanished = 1;
    return;  // the read is made again, on a zero page
  }
  // Not ours: the fault happens again under the action there was before.
  sigaction(signal_number, &action_before, nullptr);
}

void install_bus_handler() {
  if (handler_installed) return;
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGBUS, &action, &action_before) == 0) handler_installed = true;
}

void remove_bus_handler() {
  if (!handler_installed) return;
  sigaction(SIGBUS, &action_before, nullptr);
  handler_installed = false;
}

// status: fd's, from fstat; null when fstat failed.
// start: fd's offset.
MappedInput open_mapped(const struct stat* status, std::int64_t start) {
  MappedInput mapped;
  if (status == nullptr || !S_ISREG(status->st_mode)) return mapped;
  if (start < 0 || status->st_size - start < MAP_FROM) return mapped;
  if (reserved_region == nullptr) {
    void* reserved = mmap(nullptr, static_cast<std::size_t>(REGION_LEN), PROT_READ,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) return mapped;
    reserved_region = static_cast<unsigned char*>(reserved);
    const auto address = reinterpret_cast<std::uintptr_t>(reserved_region);
    map_region = reserved_region + (FOLIO_ALIGN - address % FOLIO_ALIGN) % FOLIO_ALIGN;
  }
  install_bus_handler();
  mapped = {true, start, status->st_size, start, start};
  return mapped;
}

// The file's first hole at or after offset (see Holes), of a file whose first size
// was size. Only ENXIO from SEEK_DATA means no data follows; any other failure leaves
// the file all data. The descriptor's offset goes back where it was.
void find_hole(Holes& holes, int fd, std::int64_t size, std::int64_t offset) {
  holes.from = offset;
  holes.start = size;
  holes.end = size;
  if (offset >= size) return;
  const off_t back = lseek(fd, 0, SEEK_CUR);
  const off_t hole = lseek(fd, offset, SEEK_HOLE);
  if (hole >= 0 && hole < size) {
    const off_t data = lseek(fd, hole, SEEK_DATA);
    if (data >= 0 || errno == ENXIO) {
      holes.start = hole;
      holes.end = data >= 0 ? std::min<std::int64_t>(data, size) : size;
    }
  }
  if (back >= 0) lseek(fd, back, SEEK_SET);
}

void know_holes_at(Input& input, std::int64_t offset) {
  Holes& holes = input.holes;
  if (offset < holes.from || offset >= holes.end) {
    find_hole(holes, input.fd, input.first_size, offset);
  }
}

// How far a window reaches into a hole it is cut at: past every attempt that begins
// before the hole, so that the undecided bytes it leaves are the hole's.
constexpr std::int64_t HOLE_LEAD = MAX_PATTERN;

// The end of a window whose undecided bytes begin at next and that would end at end
// (file offsets): cut HOLE_LEAD bytes into the next hole of HOLE_SKIP_MIN or more
// where one begins after next and before end.
std::int64_t cut_at_hole(Input& input, std::int64_t next, std::int64_t end) {
  Holes& holes = input.holes;
  if (!holes.wanted) return end;
  know_holes_at(input, next);
  // Inside a hole that ends before end (a rule of zeros had the pass read on, or it
  // stepped to near the end): the next one may begin before end too.
  if (holes.start <= next && holes.end < end)
    find_hole(holes, input.fd, input.first_size, holes.end);
  if (holes.start > next && holes.start < end && holes.end - holes.start >= HOLE_SKIP_MIN) {
    return std::min(end, (holes.start + HOLE_LEAD + PAGE - 1) / PAGE * PAGE);
  }
  return end;
}

// Maps the next window; false (the rest then goes through read) past the
// file's first size or when the mapping fails.
bool map_window(Input& input, Window& window) {
  MappedInput& mapped = input.mapped;
  const int fd = input.fd;
  const std::int64_t from = mapped.next / PAGE * PAGE;
  const std::int64_t length =
      cut_at_hole(input, mapped.next, from + std::min(MAP_LEN, mapped.size - from)) - from;
  if (from + length <= mapped.end) return false;  // nothing new: only undecided bytes are left
  // The window before goes first, so that no more than one window is ever mapped.
  if (mapped_at != nullptr) unmap_stretch(mapped_at, mapped_length);
  mapped_at = nullptr;
  unsigned char* const place = map_region + from % FOLIO_ALIGN;
  void* at =
      mmap(place, static_cast<std::size_t>(length), PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, from);
  if (at == MAP_FAILED) return false;
  mapped_at = place;
  mapped_length = static_cast<std::size_t>(length);
  madvise(at, static_cast<std::size_t>(length), MADV_SEQUENTIAL);  // a hint: failure is harmless
  window.bytes = place + (mapped.next - from);
  window.end = static_cast<int>(from + length - mapped.next);
  window.readable_end = map_region + FOLIO_ALIGN + MAP_LEN + 2 * PAGE;
  mapped.end = from + length;
  return true;
}

// Gives the region back its anonymous pages, so no file stays mapped after the pass.
void unmap_windows() {
  if (mapped_at != nullptr) unmap_stretch(mapped_at, mapped_length);
  mapped_at = nullptr;
  remove_bus_handler();
}

// At the end of a regular file: whether it is shorter now than at the start. Its size
// then, not the bytes reached, is what counts: files of /proc and /sys give fewer
// bytes than their size says (or more), and keep saying it.
// Once reached bytes have been read (not mapped: a page cut short reads as zeros) up to
// the first size, it is not looked at: all the bytes the file had were read, and a file
// cut after that was cut after the pass.
bool shrank(const Input& input, std::int64_t reached) {
  struct stat status {};
  if (!input.was_mapped && input.file_start + reached >= input.first_size) return false;
  return input.first_size >= 0 && fstat(input.fd, &status) == 0 &&
         status.st_size < input.first_size;
}

}  // namespace

void input_begin(Input& input, int fd, bool map, const struct stat* opened) {
  input = Input{};
  input.fd = fd;
  region_vanished = 0;
  struct stat status {};
  const bool known = opened != nullptr || fstat(fd, &status) == 0;
  if (opened != nullptr) status = *opened;
  if (known && S_ISREG(status.st_mode)) {
    input.first_size = status.st_size;
    input.file_start = opened != nullptr ? 0 : lseek(fd, 0, SEEK_CUR);
    // Blocks allocated past the end (fallocate's KEEP_SIZE) can hide a hole from this;
    // its zeros are then read, as any file's were before holes were stepped over.
    input.may_have_holes = status.st_blocks == 0 || status.st_blocks < (status.st_size + 511) / 512;
  }
  if (map) input.mapped = open_mapped(known ? &status : nullptr, input.file_start);
  input.was_mapped = input.mapped.active;
}

bool input_vanished() {
  return region_vanished != 0;
}

void next_window(Input& input, PassResult& result) {
  MappedInput& mapped = input.mapped;
  Window& window = input.window;
  const int carried = window.carried;
  if (region_vanished != 0) {
    result.input_changed = true;
    return;
  }
  // The undecided bytes, where the read path wants them (a mapped window is
  // unmapped before the next is mapped, and if that fails the rest is read).
  if (window.bytes != nullptr) {
    std::memmove(ibuf.data() + HEAD_ROOM - carried, window.bytes + window.end - carried,
                 static_cast<std::size_t>(carried));
  }
  if (mapped.active) {
    mapped.next += window.end - carried;
    if (map_window(input, window)) {
      result.bytes_read = mapped.next - mapped.start + window.end;  // the window begins at next
      return;
    }
    // Past the mapped part the file is read on, from where the mapping ended.
    mapped.active = false;
    unmap_windows();
    if (lseek(input.fd, mapped.start + result.bytes_read, SEEK_SET) < 0) {
      result.read_errno = errno;
    }
  }
  std::int64_t want = READ_LEN;
  if (input.holes.wanted) {
    const std::int64_t at = input.file_start + result.bytes_read;
    want = cut_at_hole(input, at, at + READ_LEN) - at;
  }
  ssize_t n = 0;
  do {
    n = result.read_errno == 0
            ? read(input.fd, ibuf.data() + HEAD_ROOM, static_cast<std::size_t>(want))
            : 0;
  } while (n < 0 && errno == EINTR);
  if (n < 0) result.read_errno = errno;
  const int got = n > 0 ? static_cast<int>(n) : 0;
  result.bytes_read += got;
  window = {ibuf.data() + HEAD_ROOM - carried, carried + got, got == 0, carried,
            ibuf.data() + ibuf.size()};
  if (got == 0 && result.read_errno == 0 && shrank(input, result.bytes_read)) {
    result.input_changed = true;
  }
}

void input_find_holes(Input& input) {
  // A hole worth stepping over needs HOLE_SKIP_MIN bytes; the lookup walks a file's page
  // cache on tmpfs (6% of a --count of 15,105 libraries).
  input.holes.wanted = input.first_size >= 0 && input.file_start >= 0 &&
                       input.first_size - input.file_start >= HOLE_SKIP_MIN && input.may_have_holes;
}

std::int64_t input_hole_end(Input& input, std::int64_t stream_offset) {
  const Holes& holes = input.holes;
  if (!holes.wanted) return -1;
  const std::int64_t at = input.file_start + stream_offset;
  know_holes_at(input, at);
  if (at < holes.start || at >= holes.end || holes.end - holes.start < HOLE_SKIP_MIN) return -1;
  return holes.end - input.file_start;
}

bool input_skip(Input& input, std::int64_t stream_offset, PassResult& result) {
  const std::int64_t at = input.file_start + stream_offset;
  if (input.mapped.active) {
    input.mapped.next = at;
  } else if (lseek(input.fd, at, SEEK_SET) != at) {
    lseek(input.fd, input.file_start + result.bytes_read, SEEK_SET);
    return false;
  }
  input.window.bytes = nullptr;
  input.window.end = 0;
  input.window.carried = 0;
  result.bytes_read = stream_offset;
  return true;
}

void input_end(Input& input, PassResult& result) {
  if (input.mapped.active) unmap_windows();
  input.mapped.active = false;
  // Only a page of the mapping can be a bad address for the sink's writes.
  const bool write_met_vanished_page = input.was_mapped && result.write_errno == EFAULT;
  if (region_vanished != 0 || write_met_vanished_page) {
    result.input_changed = true;
    result.write_errno = 0;
    result.unwritten = 0;
    result.write_failed_at_end = false;
  }
}

const unsigned char* map_side_window(int slot, int fd, std::int64_t offset, std::int64_t length) {
  const auto k = static_cast<std::size_t>(slot);
  if (side_reserved[k] == nullptr) {
    void* reserved = mmap(nullptr, static_cast<std::size_t>(SIDE_REGION_LEN), PROT_READ,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) return nullptr;
    side_reserved[k] = static_cast<unsigned char*>(reserved);
  }
  install_bus_handler();
  if (side_mapped[k] != nullptr) unmap_stretch(side_mapped[k], side_length[k]);
  side_mapped[k] = nullptr;
  side_lost[k] = 0;
  const std::int64_t from = offset / PAGE * PAGE;
  const auto address = reinterpret_cast<std::uintptr_t>(side_reserved[k]);
  unsigned char* const aligned =
      side_reserved[k] + (FOLIO_ALIGN - address % FOLIO_ALIGN) % FOLIO_ALIGN;
  unsigned char* const place = aligned + from % FOLIO_ALIGN;
  const auto mapped_length = static_cast<std::size_t>(offset + length - from);
  // Populated at once: the pages are read straight through, and faulting them in one
  // by one cost about as much as the copy that reading them would.
  if (mmap(place, mapped_length, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd, from) ==
      MAP_FAILED) {
    return nullptr;
  }
  side_mapped[k] = place;
  side_length[k] = mapped_length;
  return place + (offset - from);
}

bool side_window_lost(int slot) {
  return side_lost[static_cast<std::size_t>(slot)] != 0;
}

void unmap_side_windows() {
  for (int slot = 0; slot < SIDE_WINDOWS; ++slot) {
    const auto k = static_cast<std::size_t>(slot);
    if (side_mapped[k] != nullptr) unmap_stretch(side_mapped[k], side_length[k]);
    side_mapped[k] = nullptr;
  }
  remove_bus_handler();
}
