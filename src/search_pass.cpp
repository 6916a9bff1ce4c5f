#include "search_pass.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fail.h"
#include "run_state.h"

namespace {

constexpr int IBUF_LEN = 1024;
constexpr int OBUF_LEN = 2048;
constexpr int WRITE_LEN = 1024;

std::array<unsigned char, IBUF_LEN> ibuf;
int ipos = 0;
int icount = 0;
int read_error = 0;  // errno of a failed read; the input ends there

std::array<unsigned char, OBUF_LEN> obuf;
int obused = 0;

void fill_ibuf() {
  if (ipos != icount) fail("Odd, trying to fill_ibuf() before it needs it? %d\n", ipos);
  ipos = 0;
  icount = 0;
  if (read_error != 0) return;
  icount = static_cast<int>(std::fread(ibuf.data(), 1, IBUF_LEN, input));
  if (std::ferror(input)) {
    read_error = errno;
    std::fprintf(stderr, "Nuts, read error (%s)!\n", std::strerror(read_error));
  }
}

int next_byte() {
  if (ipos >= icount) {
    fill_ibuf();
    if (ipos >= icount) return -1;
  }
  return ibuf[ipos++];
}

void write_half() {
  if (std::fwrite(obuf.data(), WRITE_LEN, 1, output) != 1) {
    fail("Nuts, write error (%s)!\n", std::strerror(errno));
  }
  obused -= WRITE_LEN;
  std::memcpy(obuf.data(), obuf.data() + WRITE_LEN, static_cast<std::size_t>(obused));
}

void append_output(const unsigned char* bytes, int n) {
  if (n == 0) return;
  if (obused + n > OBUF_LEN) write_half();
  std::memcpy(obuf.data() + obused, bytes, static_cast<std::size_t>(n));
  obused += n;
}

// Returns false after reporting a failed write.
bool flush_output() {
  if (obused == 0) return true;
  const std::size_t result = std::fwrite(obuf.data(), static_cast<std::size_t>(obused), 1, output);
  if (result == 1) return true;
  std::fprintf(stderr, "Nuts, write error (obused=%d, result=%zu, err=%s)!\n", obused, result,
               std::strerror(errno));
  return false;
}

}  // namespace

void hex_dump_line(std::FILE* stream, const unsigned char* bytes, int n) {
  constexpr int CHUNK = 256;
  char line[CHUNK * 3 + 2];
  for (int start = 0; start < n || start == 0; start += CHUNK) {
    int used = 0;
    for (int k = start; k < n && k < start + CHUNK; ++k) {
      static constexpr char digits[] = "0123456789abcdef";
      line[used++] = digits[bytes[k] >> 4];
      line[used++] = digits[bytes[k] & 15];
      line[used++] = ' ';
    }
    if (start + CHUNK >= n) line[used++] = '\n';
    line[used] = '\0';
    std::fputs(line, stream);
  }
}

void run_search() {
  ipos = 0;
  icount = 0;
  read_error = 0;
  obused = 0;

  const int s = search.length;
  const int r = replacement.length;
  const int q = replace_mask.length;
  const unsigned char* S = search.bytes.data();
  const unsigned char* M = search_mask.bytes.data();
  const unsigned char* R = replacement.bytes.data();
  const unsigned char* Q = replace_mask.bytes.data();
  std::array<unsigned char, BUF_LEN> W;
  std::array<unsigned char, BUF_LEN> T;
  int i = 0;
  std::int64_t offset = 0;

  for (int b = next_byte(); b != -1; b = next_byte(), ++offset) {
    W[i] = static_cast<unsigned char>(b);
    if ((b & M[i]) != (S[i] & M[i])) {
      // The failed byte is written too; matching restarts at the next byte.
      append_output(W.data(), i + 1);
      i = 0;
      continue;
    }
    if (++i < s) continue;
    ++match_count;
    const auto report_offset = static_cast<unsigned long long>(offset);
    if (settings.verbosity >= 1) {
      std::fprintf(stderr, "match: 0x%08llx: ", report_offset);
      hex_dump_line(stderr, W.data(), s);
    }
    if (r != -1) {
      if (q > 0) {
        for (int j = 0; j < q; ++j) {
          T[j] = static_cast<unsigned char>((Q[j] & R[j]) | (~Q[j] & W[j]));
        }
        if (settings.verbosity >= 4) {
          std::fputs("source string:  ", stderr);
          hex_dump_line(stderr, W.data(), s);
          std::fputs("replace string: ", stderr);
          hex_dump_line(stderr, R, r);
          std::fputs("replace mask:   ", stderr);
          hex_dump_line(stderr, Q, q);
          std::fputs("result:         ", stderr);
          hex_dump_line(stderr, T.data(), q);
        }
        append_output(T.data(), q);
      }
      append_output(R + q, r - q);
      if (settings.verbosity >= 3) {
        std::fprintf(stderr, "replacement (mask): 0x%08llx: ", report_offset);
        hex_dump_line(stderr, T.data(), q);
        std::fprintf(stderr, "replacement (nonmask): 0x%08llx: ", report_offset);
        hex_dump_line(stderr, R + q, r - q);
      }
    }
    i = 0;
  }

  append_output(W.data(), i);
  const bool flushed = flush_output();
  const int close_error = std::fclose(output) == 0 ? 0 : errno;
  std::fclose(input);
  if (!flushed || read_error != 0) std::exit(1);  // already reported
  if (close_error != 0)
    fail("Nuts, write error on closing the output (%s)!\n", std::strerror(close_error));
}
