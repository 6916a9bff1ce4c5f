#include "engine/sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/hex.h"
#include "engine/input.h"

SinkState sink;
std::array<unsigned char, OBUF_LEN + MAX_PATTERN + COPY_SLACK> obuf;
std::array<iovec, IOV_LEN> iov;

namespace {

std::array<unsigned char, MAX_PATTERN> overhang;  // see sink_overhang

void list_line(int rule, std::int64_t first_offset, const unsigned char* matched, int n) {
  const PassSettings& settings = *sink.settings;
  std::FILE* out = settings.listing;
  std::fprintf(out, "%s0x%08llx: ", settings.list_prefix,
               static_cast<unsigned long long>(first_offset));
  const char* label = settings.rules->rules[static_cast<std::size_t>(rule)].options.label.data();
  if (label[0] != '\0') {
    std::fprintf(out, "rule %s: ", label);
  } else if (settings.rules->count > 1) {
    std::fprintf(out, "rule %d: ", rule + 1);
  }
  constexpr int CHUNK = 256;  // bytes formatted per fwrite
  char line[CHUNK * 3 + 1];
  for (int start = 0; start < n; start += CHUNK) {
    char* at = line;
    if (start > 0) *at++ = ' ';
    at = hex::put_bytes(at, matched + start, n - start < CHUNK ? n - start : CHUNK, ' ');
    std::fwrite(line, 1, static_cast<std::size_t>(at - line), out);
  }
  std::fputc('\n', out);
}

// Writes "%02x " for each byte, then a newline.
void hex_dump_line(std::FILE* stream, const unsigned char* bytes, int n) {
  constexpr int CHUNK = 256;  // bytes formatted per fputs
  char line[CHUNK * 3 + 2];
  for (int start = 0; start < n || start == 0; start += CHUNK) {
    int used = 0;
    for (int k = start; k < n && k < start + CHUNK; ++k) {
      hex::put_byte(line + used, bytes[k]);
      used += 2;
      line[used++] = ' ';
    }
    if (start + CHUNK >= n) line[used++] = '\n';
    line[used] = '\0';
    std::fputs(line, stream);
  }
}

std::array<unsigned char, MAX_PATTERN + COPY_SLACK> masked_result;  // a replacement with its match

// Writes back the bytes of a same-length replacement that differ from the file.
bool overwrite_match(const unsigned char* matched, const unsigned char* written, int n,
                     std::int64_t first_offset) {
  int first = 0;
  while (first < n && matched[first] == written[first]) ++first;
  if (first == n) return true;
  int last = n - 1;
  while (matched[last] == written[last]) --last;
  const int fd = sink.settings->input_fd;
  for (int done = first; done <= last;) {
    const ssize_t wrote =
        pwrite(fd, written + done, static_cast<std::size_t>(last + 1 - done), first_offset + done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      sink.result->write_errno = errno;
      sink.result->unwritten = last + 1 - done;
      return false;
    }
    done += static_cast<int>(wrote);
  }
  sink.result->changed = true;
  return true;
}

// The shortest run of whole blocks given to the kernel to share (see shares_blocks):
// on XFS, with a match every 64 KiB (96 MiB, -s DEADBEEF -r CAFEBABE, a new file),
// sharing every span of 4 KiB or more took 117 ms, of 64 KiB or more 76 ms, of
// 256 KiB or more 41 ms, against 42 ms through writev: each shared extent costs the
// file system more than copying a few hundred KiB does.
constexpr int KERNEL_COPY_SPAN = 1024 * 1024;

// Where the kernel's copy is worth it: file systems that share the input's blocks
// with the output (reflinks) or copy on the server, rather than copying the bytes
// through the page cache. Measured with 96 MiB, -s DEADBEEF -r CAFEBABE to a new
// file: on XFS (reflink=1) a file without a match took 16 ms with the kernel's copy
// of whole 4 MiB windows against 70 ms through writev (cat: 5 ms); on ext4 the
// kernel's copy was slower at every span length tried, 4 KiB to 4 MiB: 82 against
// 64 ms with no match, 142 against 75 ms with a match every 64 KiB.
bool shares_blocks(int fd) {
  struct statfs system {};
  if (fstatfs(fd, &system) != 0) return false;
  switch (static_cast<unsigned long>(system.f_type)) {
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0xCA451A4E:  // bcachefs
    case 0x2FC12FC1:  // ZFS (block cloning)
    case 0x6969:      // NFS (server-side copy)
    case 0xFE534D42:  // SMB2
    case 0xFF534D42:  // CIFS
      return true;
    default:
      return false;
  }
}

// Whether and how the kernel copies in this pass (sets kernel_copy_from and
// kernel_copy_block): both descriptors regular files, the output not appending,
// both offsets known; then the settings' choice, or where blocks are shared, whole
// blocks of spans at least KERNEL_COPY_SPAN long.
void choose_kernel_copy(const PassSettings& settings) {
  if (settings.output != PassOutput::Copy || settings.compare_fd >= 0) return;
  struct stat in {
  }, out{};
  if (fstat(settings.input_fd, &in) != 0 || fstat(settings.output_fd, &out) != 0 ||
      !S_ISREG(in.st_mode) || !S_ISREG(out.st_mode)) {
    return;
  }
  const int flags = fcntl(settings.output_fd, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) != 0) return;
  const off_t input_start = lseek(settings.input_fd, 0, SEEK_CUR);
  const off_t output_start = lseek(settings.output_fd, 0, SEEK_CUR);
  if (input_start < 0 || output_start < 0) return;
  sink.input_start = input_start;
  sink.output_written = output_start;
  sink.written_behind = output_start;
  if (settings.kernel_copy_from > 0) {
    sink.kernel_copy_from = settings.kernel_copy_from;
    sink.kernel_copy_block = std::max(settings.kernel_copy_block, 1);
  } else if (in.st_dev == out.st_dev && shares_blocks(settings.output_fd)) {
    sink.kernel_copy_from = KERNEL_COPY_SPAN;
    sink.kernel_copy_block = static_cast<int>(std::clamp<blksize_t>(out.st_blksize, 1, 1 << 20));
  }
}

// Write-behind: a file synced when the pass is done has its writing back started
// every WRITE_BEHIND_LEN bytes, so that the disk writes while the pass goes on and
// the sync waits only for the last stretch. A 1 GiB new content written and synced
// here took 0.72 s without and 0.49 s with it, and the dirty pages stay few. Only
// started (SYNC_FILE_RANGE_WRITE), never waited for: a failure of it is the sync's
// to report.
constexpr std::int64_t WRITE_BEHIND_LEN = 8 << 20;

void start_write_behind() {
  if (!sink.settings->write_behind ||
      sink.output_written - sink.written_behind < WRITE_BEHIND_LEN) {
    return;
  }
  sync_file_range(sink.settings->output_fd, sink.written_behind,
                  sink.output_written - sink.written_behind, SYNC_FILE_RANGE_WRITE);
  sink.written_behind = sink.output_written;
}

// Bytes queued for the writev and not yet written.
std::int64_t pending_bytes() {
  std::int64_t pending = sink.obused - sink.gathered;
  for (int k = 0; k < sink.iov_used; ++k) pending += static_cast<std::int64_t>(iov[k].iov_len);
  return pending;
}

}  // namespace

bool kernel_refuses_copy(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == EBADF;
}

void sink_begin(const PassSettings& settings, PassResult& result) {
  sink = SinkState{};
  sink.settings = &settings;
  sink.result = &result;
  sink.copying = settings.output == PassOutput::Copy;
  struct stat out {};
  if (sink.copying && settings.compare_fd < 0 && fstat(settings.output_fd, &out) == 0 &&
      S_ISREG(out.st_mode)) {
    sink.obuf_limit = OBUF_LEN;
  }
  choose_kernel_copy(settings);
  if (sink.obuf_limit == OBUF_LEN && settings.output_holes != OutputHoles::Never) {
    const int flags = fcntl(settings.output_fd, F_GETFL);
    const off_t at = lseek(settings.output_fd, 0, SEEK_CUR);
    sink.holes = flags >= 0 && (flags & O_APPEND) == 0 && at >= 0 &&
                 (at == out.st_size || settings.output_holes == OutputHoles::Fresh);
  }
}

const unsigned char* sink_overhang(int& n) {
  n = sink.overhang_length;
  return overhang.data();
}

namespace {

// What skipped zeros are written from where the output cannot have a hole. Never
// written (and not const, which could place it in the binary's own pages): a read of
// it maps the kernel's one zero page, which costs no memory.
alignas(4096) std::array<unsigned char, DIRECT_FLUSH> zero_block;

}  // namespace

bool sink_zeros(std::int64_t n) {
  if (!sink.copying || n <= 0) return true;
  // A range's part stops short of its limit (the pass steps over no start limit).
  if (sink.holes && sink.output_at + pending_bytes() + n <= sink.settings->output_limit) {
    if (!sink_flush()) return false;
    if (lseek(sink.settings->output_fd, static_cast<off_t>(n), SEEK_CUR) >= 0) {
      sink.output_written += n;
      sink.output_at += n;
      return true;
    }
  }
  for (std::int64_t done = 0; done < n;) {
    const auto piece = static_cast<int>(std::min<std::int64_t>(DIRECT_FLUSH, n - done));
    if (!sink_write_span(zero_block.data(), piece)) return false;
    done += piece;
  }
  return true;
}

void sink_window(const unsigned char* bytes, std::int64_t stream_offset) {
  sink.window_bytes = bytes;
  sink.window_file_offset = sink.input_start + stream_offset;
}

bool sink_kernel_copy(const unsigned char* bytes, int n) {
  const std::int64_t from = sink.window_file_offset + (bytes - sink.window_bytes);
  const std::int64_t to = sink.output_written + pending_bytes();
  const int block = sink.kernel_copy_block;
  const auto head = static_cast<int>((block - from % block) % block);
  const int body = n > head ? (n - head) / block * block : 0;
  // Blocks can be shared only where they begin at the same place in both files.
  if ((to - from) % block != 0 || body < sink.kernel_copy_from) return sink_write_span(bytes, n);
  if ((head > 0 && !sink_write_span(bytes, head)) || !sink_flush()) return false;
  auto at = static_cast<loff_t>(from + head);
  int done = 0;
  while (done < body) {
    const ssize_t copied = copy_file_range(sink.settings->input_fd, &at, sink.settings->output_fd,
                                           nullptr, static_cast<std::size_t>(body - done), 0);
    if (copied > 0) {
      done += static_cast<int>(copied);
      sink.output_written += copied;
      sink.result->kernel_copied += copied;
      start_write_behind();
      continue;
    }
    if (copied < 0 && errno == EINTR) continue;
    if (copied < 0 && !kernel_refuses_copy(errno)) {
      sink.result->write_errno = errno;
      sink.result->unwritten = n - head - done;
      return false;
    }
    // Refused, or the file ends sooner than the bytes in hand (it shrank): the rest,
    // and every later span, are written from memory.
    sink.kernel_copy_from = INT_MAX;
    break;
  }
  return sink_write_span(bytes + head + done, n - head - done);
}

namespace {

// Nothing waiting any more: what was, is written or compared.
void forget_waiting() {
  sink.iov_used = 0;
  sink.obused = 0;
  sink.gathered = 0;
  sink.direct = false;
  sink.direct_bytes = 0;
}

// Compares the bytes waiting with the compare file's next ones, instead of writing
// them: the first difference is noted and the comparing stops there.
bool compare_waiting() {
  // The compare file's bytes, a piece at a time: as much as is gathered at once.
  static std::array<unsigned char, OBUF_STREAM_LEN> theirs;
  PassResult& result = *sink.result;
  for (int k = 0; k < sink.iov_used; ++k) {
    const auto* ours = static_cast<const unsigned char*>(iov[k].iov_base);
    const auto n = static_cast<std::int64_t>(iov[k].iov_len);
    for (std::int64_t done = 0; done < n && result.first_difference < 0;) {
      const auto piece =
          static_cast<std::size_t>(std::min<std::int64_t>(OBUF_STREAM_LEN, n - done));
      const ssize_t got = pread(sink.settings->compare_fd, theirs.data(), piece,
                                sink.settings->compare_offset + result.output_bytes + done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        result.write_errno = errno;
        return false;
      }
      // memcmp is the library's vector compare; the byte is looked for only where it differs.
      const auto same =
          std::memcmp(ours + done, theirs.data(), static_cast<std::size_t>(got)) == 0
              ? static_cast<std::size_t>(got)
              : static_cast<std::size_t>(
                    std::mismatch(ours + done, ours + done + got, theirs.data()).first -
                    (ours + done));
      if (same < piece) {
        result.first_difference = sink.settings->compare_offset + result.output_bytes + done +
                                  static_cast<std::int64_t>(same);
      }
      done += got;
    }
    result.output_bytes += n;
  }
  return true;
}

}  // namespace

namespace {

// With output_limit: the waiting bytes from the limit on leave the iovecs, the first
// MAX_PATTERN of them for the overhang.
void keep_past_limit() {
  const std::int64_t limit = sink.settings->output_limit;
  std::int64_t at = sink.output_at;
  int kept = 0;
  for (int k = 0; k < sink.iov_used; ++k) {
    const auto n = static_cast<std::int64_t>(iov[k].iov_len);
    if (at + n > limit) {
      const std::int64_t own = std::max<std::int64_t>(0, limit - at);
      const auto* bytes = static_cast<const unsigned char*>(iov[k].iov_base);
      for (std::int64_t j = own; j < n; ++j) {
        const std::int64_t past = at + j - limit;
        if (past >= MAX_PATTERN) break;
        overhang[static_cast<std::size_t>(past)] = bytes[j];
        sink.overhang_length = std::max(sink.overhang_length, static_cast<int>(past) + 1);
      }
      iov[k].iov_len = static_cast<std::size_t>(own);
    }
    if (iov[k].iov_len > 0) iov[kept++] = iov[k];
    at += n;
  }
  sink.output_at = at;
  sink.iov_used = kept;
}

}  // namespace

// Writes everything waiting. Returns false, with the error noted, when a write fails.
bool sink_flush() {
  if (input_vanished()) return false;  // zeros in place of the input: the pass is ending
  close_gathering();
  if (sink.settings->compare_fd >= 0) {
    const bool compared = compare_waiting();
    forget_waiting();
    return compared;
  }
  if (sink.settings->output_limit != NO_LIMIT) keep_past_limit();
  int first = 0;
  while (first < sink.iov_used) {
    const ssize_t done =
        writev(sink.settings->output_fd, iov.data() + first, sink.iov_used - first);
    if (done < 0) {
      if (errno == EINTR) continue;
      sink.result->write_errno = errno;
      for (int k = first; k < sink.iov_used; ++k) {
        sink.result->unwritten += static_cast<std::int64_t>(iov[k].iov_len);
      }
      return false;
    }
    sink.output_written += done;
    auto left = static_cast<std::size_t>(done);
    while (first < sink.iov_used && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  forget_waiting();
  start_write_behind();
  return true;
}

// A selected match: its reports, its listing line, and its replacement.
bool sink_match(int rule_index, const unsigned char* matched, std::int64_t first_offset) {
  if (input_vanished()) return false;  // no report, line or patch for zeros in place of input
  const PassSettings& settings = *sink.settings;
  const Rule& rule = settings.rules->rules[static_cast<std::size_t>(rule_index)];
  const int s = rule.length;
  const auto last = static_cast<unsigned long long>(first_offset + s - 1);
  std::FILE* reports = settings.reports;
  if (settings.verbosity >= 1) {
    if (rule.options.label[0] != '\0') {
      std::fprintf(reports, "match: 0x%08llx: rule %s: ", last, rule.options.label.data());
    } else if (settings.rules->count > 1) {
      std::fprintf(reports, "match: 0x%08llx: rule %d: ", last, rule_index + 1);
    } else {
      std::fprintf(reports, "match: 0x%08llx: ", last);
    }
    hex_dump_line(reports, matched, s);
  }
  if (settings.output == PassOutput::List) list_line(rule_index, first_offset, matched, s);
  if (rule.find_only || !rule.has_replacement) {
    if (settings.on_match != nullptr) {
      settings.on_match(rule_index, first_offset, matched, s, matched, rule.find_only ? s : 0);
    }
    return rule.find_only ? sink_copy(matched, s) : true;  // a deleted match is left out
  }
  const unsigned char* R = rule.replacement;
  const int r = rule.replacement_length;
  const int q = rule.replace_mask_length;
  if (q > 0) {
    const unsigned char* Q = rule.replace_mask;
    for (int j = 0; j < q; ++j) {
      masked_result[j] = static_cast<unsigned char>((Q[j] & R[j]) | (~Q[j] & matched[j]));
    }
    if (settings.verbosity >= 4) {
      std::fputs("source string:  ", reports);
      hex_dump_line(reports, matched, s);
      std::fputs("replace string: ", reports);
      hex_dump_line(reports, R, r);
      std::fputs("replace mask:   ", reports);
      hex_dump_line(reports, rule.replace_mask, q);
      std::fputs("result:         ", reports);
      hex_dump_line(reports, masked_result.data(), q);
    }
  }
  // The whole written bytes in one place, for the report and for writing back.
  if (settings.on_match != nullptr || settings.output == PassOutput::Overwrite) {
    std::copy(R + q, R + r, masked_result.begin() + q);
  }
  if (settings.on_match != nullptr) {
    settings.on_match(rule_index, first_offset, matched, s, masked_result.data(), r);
  }
  bool ok = true;
  if (settings.output == PassOutput::Overwrite) {
    ok = overwrite_match(matched, masked_result.data(), r, first_offset);
  } else {
    ok = sink_put(masked_result.data(), q) && sink_put(R + q, r - q);
  }
  if (settings.verbosity >= 3) {
    std::fprintf(reports, "replacement (mask): 0x%08llx: ", last);
    hex_dump_line(reports, masked_result.data(), q);
    std::fprintf(reports, "replacement (nonmask): 0x%08llx: ", last);
    hex_dump_line(reports, R + q, r - q);
  }
  return ok;
}
