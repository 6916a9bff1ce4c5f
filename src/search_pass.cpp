#include "search_pass.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fail.h"
#include "run_state.h"

namespace {

constexpr int IBUF_LEN = 1024;
constexpr int OBUF_LEN = 2048;
constexpr int WRITE_LEN = 1024;
constexpr std::size_t STREAM_BUFFER_LEN = 128 * 1024;

// Short runs are copied, and compared, as one 16-byte move that may touch up
// to 15 bytes past the run; the buffers they read and write have that much slack.
constexpr int COPY_SLACK = 16;

std::array<unsigned char, IBUF_LEN + COPY_SLACK> ibuf;
int icount = 0;
int read_error = 0;  // errno of a failed read; the input ends there

std::array<unsigned char, OBUF_LEN + COPY_SLACK> obuf;
int obused = 0;

std::array<unsigned char, BUF_LEN> window;         // bytes of an attempt begun in an earlier block
std::array<unsigned char, BUF_LEN> masked_result;  // the replace-masked part of a replacement
std::array<unsigned char, BUF_LEN> search_masked;  // search string AND search mask
std::array<bool, 256> can_start;                   // bytes that agree with the first search byte

std::array<char, STREAM_BUFFER_LEN> input_stream_buffer;
std::array<char, STREAM_BUFFER_LEN> output_stream_buffer;

void fill_ibuf() {
  icount = 0;
  if (read_error != 0) return;
  icount = static_cast<int>(std::fread(ibuf.data(), 1, IBUF_LEN, input));
  if (std::ferror(input)) {
    read_error = errno;
    std::fprintf(stderr, "Nuts, read error (%s)!\n", std::strerror(read_error));
  }
}

void write_half() {
  if (std::fwrite(obuf.data(), WRITE_LEN, 1, output) != 1) {
    fail("Nuts, write error (%s)!\n", std::strerror(errno));
  }
  obused -= WRITE_LEN;
  std::memcpy(obuf.data(), obuf.data() + WRITE_LEN, static_cast<std::size_t>(obused));
}

// Queues n bytes. Half of obuf is written only when what is queued would not
// fit, so the writes depend only on the total output, not on how it was queued.
inline void append_output(const unsigned char* bytes, int n) {
  if (obused + n <= OBUF_LEN) {
    if (n <= COPY_SLACK) {
      std::memcpy(obuf.data() + obused, bytes, COPY_SLACK);
    } else {
      std::memcpy(obuf.data() + obused, bytes, static_cast<std::size_t>(n));
    }
    obused += n;
    return;
  }
  while (obused + n > OBUF_LEN) {
    const int fits = OBUF_LEN - obused;
    std::memcpy(obuf.data() + obused, bytes, static_cast<std::size_t>(fits));
    obused = OBUF_LEN;
    bytes += fits;
    n -= fits;
    write_half();
  }
  if (n > 0) std::memcpy(obuf.data() + obused, bytes, static_cast<std::size_t>(n));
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

// What the scan between attempts looks for: bytes b with (b AND mask) == value;
// and, for search strings of up to 16 bytes, the whole string for one compare.
struct StartScan {
  unsigned char mask;
  unsigned char value;
#if defined(__SSE2__)
  __m128i masks;
  __m128i values;
  __m128i head_masks;   // the search mask, zero past its end
  __m128i head_values;  // the search string under its mask, zero past its end
#endif
};

StartScan make_start_scan(const unsigned char* search_mask_bytes, int s) {
  const unsigned char mask = search_mask_bytes[0];
  const unsigned char value = search_masked[0];
  for (int b = 0; b < 256; ++b) can_start[b] = (b & mask) == value;
#if defined(__SSE2__)
  std::array<unsigned char, 16> head_masks{};
  std::array<unsigned char, 16> head_values{};
  for (int j = 0; j < s && j < 16; ++j) {
    head_masks[j] = search_mask_bytes[j];
    head_values[j] = search_masked[j];
  }
  return {mask,
          value,
          _mm_set1_epi8(static_cast<char>(mask)),
          _mm_set1_epi8(static_cast<char>(value)),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(head_masks.data())),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(head_values.data()))};
#else
  (void)s;
  return {mask, value};
#endif
}

// How many bytes from at, at most min(s, available), agree with the search string.
inline int agreeing_prefix(const StartScan& scan, const unsigned char* mask,
                           const unsigned char* at, int available, int s) {
  const int limit = std::min(s, available);
#if defined(__SSE2__)
  if (s <= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const auto agree = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(bytes, scan.head_masks), scan.head_values)));
    return std::min(__builtin_ctz(~agree), limit);
  }
#else
  (void)scan;
#endif
  int j = 0;
  while (j < limit && (at[j] & mask[j]) == search_masked[j]) ++j;
  return j;
}

// The index of the first byte in [pos, end) that can start an attempt, or end.
inline int find_start(const StartScan& scan, const unsigned char* block, int pos, int end) {
#if defined(__SSE2__)
  for (; pos + 16 <= end; pos += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + pos));
    const int hits =
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(bytes, scan.masks), scan.values));
    if (hits != 0) return pos + __builtin_ctz(static_cast<unsigned>(hits));
  }
#else
  if (scan.mask == 0xFF) {
    const void* found = std::memchr(block + pos, scan.value, static_cast<std::size_t>(end - pos));
    return found == nullptr ? end
                            : static_cast<int>(static_cast<const unsigned char*>(found) - block);
  }
#endif
  while (pos < end && !can_start[block[pos]]) ++pos;
  return pos;
}

// Writes the match's report lines and queues its replacement. matched holds
// the search-string length of input bytes; last_offset is the offset of the last one.
void take_match(const unsigned char* matched, std::int64_t last_offset) {
  const int s = search.length;
  const int r = replacement.length;
  const int q = replace_mask.length;
  const auto at = static_cast<unsigned long long>(last_offset);
  if (settings.verbosity >= 1) {
    std::fprintf(stderr, "match: 0x%08llx: ", at);
    hex_dump_line(stderr, matched, s);
  }
  if (r == -1) return;  // no replacement: the match is left out
  const unsigned char* R = replacement.bytes.data();
  if (q > 0) {
    const unsigned char* Q = replace_mask.bytes.data();
    for (int j = 0; j < q; ++j) {
      masked_result[j] = static_cast<unsigned char>((Q[j] & R[j]) | (~Q[j] & matched[j]));
    }
    if (settings.verbosity >= 4) {
      std::fputs("source string:  ", stderr);
      hex_dump_line(stderr, matched, s);
      std::fputs("replace string: ", stderr);
      hex_dump_line(stderr, R, r);
      std::fputs("replace mask:   ", stderr);
      hex_dump_line(stderr, Q, q);
      std::fputs("result:         ", stderr);
      hex_dump_line(stderr, masked_result.data(), q);
    }
    append_output(masked_result.data(), q);
  }
  append_output(R + q, r - q);
  if (settings.verbosity >= 3) {
    std::fprintf(stderr, "replacement (mask): 0x%08llx: ", at);
    hex_dump_line(stderr, masked_result.data(), q);
    std::fprintf(stderr, "replacement (nonmask): 0x%08llx: ", at);
    hex_dump_line(stderr, R + q, r - q);
  }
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

void use_large_stream_buffers() {
  std::setvbuf(input, input_stream_buffer.data(), _IOFBF, STREAM_BUFFER_LEN);
  std::setvbuf(output, output_stream_buffer.data(), _IOFBF, STREAM_BUFFER_LEN);
}

// Matching never goes back: an attempt that fails copies its bytes and the
// failed byte through unchanged, and the next attempt starts after the failed
// byte. Between attempts the scan jumps to the next byte that can start one.
void run_search() {
  icount = 0;
  read_error = 0;
  obused = 0;

  const int s = search.length;
  const unsigned char* M = search_mask.bytes.data();
  for (int j = 0; j < s; ++j) search_masked[j] = search.bytes[j] & M[j];
  const StartScan scan = make_start_scan(M, s);

  // Without reports and without a replace mask a match only queues the replacement.
  const bool plain_matches = settings.verbosity == 0 && replace_mask.length == 0;
  const unsigned char* const plain_replacement = replacement.bytes.data();
  const int plain_length = replacement.length == -1 ? 0 : replacement.length;

  std::int64_t matches = 0;
  std::int64_t block_offset = 0;  // input offset of ibuf[0]
  int carried = 0;                // bytes of an unfinished attempt held in window

  for (fill_ibuf(); icount > 0; block_offset += icount, fill_ibuf()) {
    const unsigned char* const block = ibuf.data();
    const int end = icount;
    int pos = 0;     // next byte to look at
    int copied = 0;  // block bytes before this one are queued or held in window

    if (carried > 0) {
      int j = carried;
      while (j < s && pos < end && (block[pos] & M[j]) == search_masked[j])
        window[j++] = block[pos++];
      if (j < s && pos == end) {
        carried = j;  // the attempt goes on into the next block
        continue;
      }
      if (j == s) {
        ++matches;
        take_match(window.data(), block_offset + pos - 1);
        copied = pos;
      } else {
        // This block's part of the attempt goes through with the failed byte.
        append_output(window.data(), carried);
        ++pos;
      }
      carried = 0;
    }

    while (pos < end) {
      pos = find_start(scan, block, pos, end);
      if (pos == end) break;
      const int j = agreeing_prefix(scan, M, block + pos, end - pos, s);
      const int next = pos + j;
      if (j == s) {
        append_output(block + copied, pos - copied);
        ++matches;
        if (plain_matches) {
          append_output(plain_replacement, plain_length);
        } else {
          take_match(block + pos, block_offset + next - 1);
        }
        pos = copied = next;
      } else if (next == end) {
        append_output(block + copied, pos - copied);
        std::memcpy(window.data(), block + pos, static_cast<std::size_t>(j));
        carried = j;
        pos = copied = end;
      } else {
        pos = next + 1;  // the failed byte goes through and is not tried again
      }
    }
    append_output(block + copied, end - copied);
  }

  append_output(window.data(), carried);  // the input ended inside an attempt
  match_count += matches;
  const bool flushed = flush_output();
  const int close_error = std::fclose(output) == 0 ? 0 : errno;
  std::fclose(input);
  if (!flushed || read_error != 0) std::exit(1);  // already reported
  if (close_error != 0) {
    fail("Nuts, write error on closing the output (%s)!\n", std::strerror(close_error));
  }
}
