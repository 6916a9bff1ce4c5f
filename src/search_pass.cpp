#include "search_pass.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fail.h"
#include "run_state.h"

#if defined(__SSE2__) && !defined(REBYTE_PORTABLE_SCAN)
#define REBYTE_SSE2_SCAN 1
#include <emmintrin.h>
#endif

namespace {

constexpr int IBUF_LEN = 1024;
constexpr int OBUF_LEN = 2048;
constexpr int WRITE_LEN = 1024;
constexpr std::size_t STREAM_BUFFER_LEN = 128 * 1024;

// The scan looks at 64 input bytes at a time, and search strings of up to 16
// bytes are compared at all 64 positions at once. Those reads may pass the end
// of the data in ibuf, and short copies may write up to 15 bytes past their run
// in obuf, so both buffers have slack beyond the bytes they hold.
constexpr int SCAN_WIDTH = 64;
constexpr int WIDE_SEARCH = 16;
constexpr int READ_SLACK = SCAN_WIDTH + WIDE_SEARCH;
constexpr int WRITE_SLACK = 16;

std::array<unsigned char, IBUF_LEN + READ_SLACK> ibuf;
int icount = 0;
int read_error = 0;  // errno of a failed read; the input ends there

// obuf holds up to OBUF_LEN bytes waiting to be written. They slide along a
// larger space as blocks are written from their front, and move back to its
// start only when they reach its end, rather than after every block.
constexpr int OBUF_ROOM = 64 * 1024;
std::array<unsigned char, OBUF_ROOM + WRITE_SLACK> obuf;
int ostart = 0;  // where the bytes held in obuf begin
int obused = 0;

inline unsigned char* held_end() {
  return obuf.data() + ostart + obused;
}

std::array<unsigned char, BUF_LEN> window;         // bytes of an attempt begun in an earlier block
std::array<unsigned char, BUF_LEN> masked_result;  // the replace-masked part of a replacement
std::array<unsigned char, BUF_LEN> search_masked;  // search string AND search mask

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
  if (std::fwrite(obuf.data() + ostart, WRITE_LEN, 1, output) != 1) {
    fail("Nuts, write error (%s)!\n", std::strerror(errno));
  }
  obused -= WRITE_LEN;
  ostart += WRITE_LEN;
  if (ostart + OBUF_LEN > OBUF_ROOM) {
    std::memmove(obuf.data(), obuf.data() + ostart, static_cast<std::size_t>(obused));
    ostart = 0;
  }
}

inline void copy16(unsigned char* to, const unsigned char* from) {
  std::memcpy(to, from, 16);
}

// Writes a run of up to 64 bytes and then up to 16 bytes of next right after
// it, in fixed-size moves; what they write past those bytes is scratch.
inline void copy_run_then(unsigned char* to, const unsigned char* run, int run_length,
                          const unsigned char* next) {
  copy16(to, run);
  copy16(to + 16, run + 16);
  copy16(to + 32, run + 32);
  copy16(to + 48, run + 48);
  copy16(to + run_length, next);
}

// Queues n bytes. Half of obuf is written only when what is queued would not
// fit, so the writes depend only on the total output, not on how it was queued.
inline void append_output(const unsigned char* bytes, int n) {
  if (obused + n <= OBUF_LEN) {
    if (n <= 16) {
      copy16(held_end(), bytes);
    } else {
      std::memcpy(held_end(), bytes, static_cast<std::size_t>(n));
    }
    obused += n;
    return;
  }
  while (obused + n > OBUF_LEN) {
    const int fits = OBUF_LEN - obused;
    std::memcpy(held_end(), bytes, static_cast<std::size_t>(fits));
    obused = OBUF_LEN;
    bytes += fits;
    n -= fits;
    write_half();
  }
  if (n > 0) std::memcpy(held_end(), bytes, static_cast<std::size_t>(n));
  obused += n;
}

// Returns false after reporting a failed write.
bool flush_output() {
  if (obused == 0) return true;
  const std::size_t result =
      std::fwrite(obuf.data() + ostart, static_cast<std::size_t>(obused), 1, output);
  if (result == 1) return true;
  std::fprintf(stderr, "Nuts, write error (obused=%d, result=%zu, err=%s)!\n", obused, result,
               std::strerror(errno));
  return false;
}

// One byte of the search string under its mask, ready to test 64 input bytes at once.
struct ByteTest {
  unsigned char mask;
  unsigned char value;  // the search byte AND its mask
#if defined(REBYTE_SSE2_SCAN)
  __m128i masks;   // mask in every lane
  __m128i values;  // value in every lane
#endif
};

ByteTest make_byte_test(unsigned char mask, unsigned char value) {
#if defined(REBYTE_SSE2_SCAN)
  return {mask, value, _mm_set1_epi8(static_cast<char>(mask)),
          _mm_set1_epi8(static_cast<char>(value))};
#else
  return {mask, value};
#endif
}

// Bit k is set when from[k] agrees with the tested byte, for k from 0 to 63.
inline std::uint64_t agreement_bits(const ByteTest& test, const unsigned char* from) {
#if defined(REBYTE_SSE2_SCAN)
  const auto agree16 = [&](int k) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k));
    const __m128i agree = _mm_cmpeq_epi8(_mm_and_si128(bytes, test.masks), test.values);
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(agree))) << k;
  };
  return agree16(0) | agree16(16) | agree16(32) | agree16(48);
#else
  std::uint64_t bits = 0;
  for (int k = 0; k < SCAN_WIDTH; ++k) {
    bits |= static_cast<std::uint64_t>((from[k] & test.mask) == test.value) << k;
  }
  return bits;
#endif
}

// The search string and its mask, laid out for comparing many positions at once.
struct ScanTables {
  int s;
  const unsigned char* mask;
  ByteTest first;  // the first search byte
  ByteTest last;   // the last search byte
#if defined(REBYTE_SSE2_SCAN)
  __m128i head_masks;   // the search mask, zero past its end or its 16th byte
  __m128i head_values;  // the search string under its mask, likewise
#endif
};

ScanTables make_scan_tables(const unsigned char* mask, int s) {
  ScanTables tables{};
  tables.s = s;
  tables.mask = mask;
  tables.first = make_byte_test(mask[0], search_masked[0]);
  tables.last = make_byte_test(mask[s - 1], search_masked[s - 1]);
#if defined(REBYTE_SSE2_SCAN)
  std::array<unsigned char, WIDE_SEARCH> head_masks{};
  std::array<unsigned char, WIDE_SEARCH> head_values{};
  for (int j = 0; j < s && j < WIDE_SEARCH; ++j) {
    head_masks[j] = mask[j];
    head_values[j] = search_masked[j];
  }
  tables.head_masks = _mm_loadu_si128(reinterpret_cast<const __m128i*>(head_masks.data()));
  tables.head_values = _mm_loadu_si128(reinterpret_cast<const __m128i*>(head_values.data()));
#endif
  return tables;
}

// The low n bits set, for n from 0 to 64.
inline std::uint64_t low_bits(int n) {
  return n >= SCAN_WIDTH ? ~std::uint64_t{0} : n <= 0 ? 0 : (std::uint64_t{1} << n) - 1;
}

// Bit k is set when an attempt can start at byte base + k (before end).
inline std::uint64_t start_bits(const ScanTables& tables, const unsigned char* block, int base,
                                int end) {
  return agreement_bits(tables.first, block + base) & low_bits(end - base);
}

// Of the start bits, those where the last search byte agrees too and the whole
// string fits before end: the places worth comparing whole.
inline std::uint64_t match_candidates(const ScanTables& tables, const unsigned char* block,
                                      int base, int end, std::uint64_t starts) {
  const std::uint64_t fits = starts & low_bits(end - tables.s + 1 - base);
  return tables.s == 1 ? fits : fits & agreement_bits(tables.last, block + base + tables.s - 1);
}

// How many bytes from at, at most min(s, available), agree with the search string.
inline int agreeing_prefix(const ScanTables& tables, const unsigned char* at, int available) {
  const int limit = std::min(tables.s, available);
  int j = 0;
  while (j < limit && (at[j] & tables.mask[j]) == search_masked[j]) ++j;
  return j;
}

// Whether the first 16 bytes of the search string agree at at: the whole string
// when it is no longer. It reads 16 bytes at most, so it may be asked anywhere
// in the block, and its answer is used only for a candidate.
inline bool matches_at(const ScanTables& tables, const unsigned char* at) {
#if defined(REBYTE_SSE2_SCAN)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  return _mm_movemask_epi8(
             _mm_cmpeq_epi8(_mm_and_si128(bytes, tables.head_masks), tables.head_values)) == 0xFFFF;
#else
  return agreeing_prefix(tables, at, WIDE_SEARCH) == std::min(tables.s, WIDE_SEARCH);
#endif
}

// Queues, for 64 bytes of block from base, the bytes before each match and the
// plain replacement in place of the match, when no attempt starting in the
// first 65 - s bytes can contain another start: those attempts are then
// independent, and the ones that fail leave their bytes to pass through. Moves
// copied past the last match queued. Returns false, having done nothing, when
// the attempts are not independent; otherwise the caller goes on from base + 65 - s.
inline bool queue_independent_matches(const ScanTables& tables, std::uint64_t starts,
                                      std::uint64_t candidates, const unsigned char* block,
                                      int base, int& copied, std::int64_t& matches) {
  const int s = tables.s;
  const std::uint64_t early = starts & low_bits(SCAN_WIDTH + 1 - s);
  // Bit k of starts_within: a start lies 1 to s - 1 bytes after byte base + k.
  std::uint64_t starts_within = starts >> 1;
  int reach = 1;
  for (; reach * 2 <= s - 1; reach *= 2) starts_within |= starts_within >> reach;
  if (reach < s - 1) starts_within |= starts_within >> (s - 1 - reach);
  if (s == 1) starts_within = 0;
  if ((early & starts_within) != 0) return false;
  const unsigned char* const R = replacement.bytes.data();
  const int r = replacement.length == -1 ? 0 : replacement.length;
  for (std::uint64_t found = candidates & early; found != 0; found &= found - 1) {
    const int start = base + __builtin_ctzll(found);
    const int pending = start - copied;
    const int counted = matches_at(tables, block + start) ? 1 : 0;
    if (pending <= SCAN_WIDTH && obused + SCAN_WIDTH + 16 <= OBUF_LEN) {
      // Queued in any case, kept only for a match: no branch on the outcome.
      copy_run_then(held_end(), block + copied, pending, R);
      obused += counted * (pending + r);
    } else if (counted != 0) {
      append_output(block + copied, pending);
      append_output(R, r);
    }
    copied += counted * (start + s - copied);
    matches += counted;
  }
  return true;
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
  ostart = 0;
  obused = 0;

  const int s = search.length;
  const unsigned char* M = search_mask.bytes.data();
  for (int j = 0; j < s; ++j) search_masked[j] = search.bytes[j] & M[j];
  const ScanTables tables = make_scan_tables(M, s);

  // Without reports and without a replace mask a match only queues the replacement.
  const bool plain_matches = settings.verbosity == 0 && replace_mask.length == 0;
  const unsigned char* const plain_replacement = replacement.bytes.data();
  const int plain_length = replacement.length == -1 ? 0 : replacement.length;
  // Short search strings are decided for 64 positions at once; with a short
  // plain replacement too, a match is queued without a branch on the outcome.
  const bool wide_compare = s <= WIDE_SEARCH;
  const bool dense_ready = wide_compare && plain_matches && plain_length <= 16;
  const std::uint64_t near_after_start = low_bits(s - 1);
  const bool exact_first_byte = M[0] == 0xFF;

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
      while (j < s && pos < end && (block[pos] & M[j]) == search_masked[j]) {
        window[j++] = block[pos++];
      }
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

    // For the 64 bytes from base: where attempts can start, and where they may match.
    std::uint64_t starts = 0;
    std::uint64_t candidates = 0;
    int base = pos - SCAN_WIDTH;
    for (;;) {
      if (pos - base >= SCAN_WIDTH) {
        if (pos >= end) break;
        base = pos;
        starts = start_bits(tables, block, base, end);
        if (starts == 0) {
          pos = base + SCAN_WIDTH;
          // Past a stretch without starts, the C library's search for the exact
          // first byte (when the mask keeps all of it) reaches the next one sooner.
          if (exact_first_byte && pos < end) {
            const void* next =
                std::memchr(block + pos, search_masked[0], static_cast<std::size_t>(end - pos));
            pos = next == nullptr
                      ? end
                      : static_cast<int>(static_cast<const unsigned char*>(next) - block);
          }
          continue;
        }
        candidates = wide_compare ? match_candidates(tables, block, base, end, starts) : 0;
        if (dense_ready && base + SCAN_WIDTH <= end &&
            queue_independent_matches(tables, starts, candidates, block, base, copied, matches)) {
          // No start lies inside those matches, so the next 64 bytes can be
          // looked at from the first byte that was not.
          pos = base + SCAN_WIDTH + 1 - s;
          base = pos - SCAN_WIDTH;
          continue;
        }
      }
      const std::uint64_t ahead = starts & (~std::uint64_t{0} << (pos - base));
      if (ahead == 0) {
        pos = base + SCAN_WIDTH;
        continue;
      }
      const int bit = __builtin_ctzll(ahead);
      const int start = base + bit;
      const int pending = start - copied;
      const bool matched = (((candidates >> bit) & 1) != 0) & matches_at(tables, block + start);
      // Where a failed attempt ends matters only if another start may lie inside
      // it; past the 64 bytes at hand that is not known.
      const bool start_inside =
          ((ahead >> bit >> 1) & near_after_start) != 0 || bit + s > SCAN_WIDTH;
      if (dense_ready && start + s <= end && !(start_inside && !matched) && pending <= 48 &&
          obused + 80 <= OBUF_LEN) {
        // Queue the bytes up to the start, then the replacement if it matched or the
        // start byte if not, choosing by arithmetic rather than by a branch on an
        // outcome that dense input makes unpredictable.
        const int counted = matched ? 1 : 0;
        const unsigned char* const next_bytes[2] = {block + start, plain_replacement};
        copy_run_then(held_end(), block + copied, pending, next_bytes[counted]);
        obused += pending + 1 + counted * (plain_length - 1);
        matches += counted;
        pos = copied = start + 1 + counted * (s - 1);
        continue;
      }
      const int j =
          wide_compare && (matched || !start_inside) && start + s <= end
              ? (matched ? s : 1)  // no other start inside: any failing byte gives the same result
              : agreeing_prefix(tables, block + start, end - start);
      if (j == s) {
        append_output(block + copied, pending);
        ++matches;
        if (plain_matches) {
          append_output(plain_replacement, plain_length);
        } else {
          take_match(block + start, block_offset + start + s - 1);
        }
        pos = copied = start + s;
      } else if (start + j == end) {
        // The attempt runs past this block: hold it until the next block decides.
        append_output(block + copied, pending);
        std::memcpy(window.data(), block + start, static_cast<std::size_t>(j));
        carried = j;
        copied = end;
        break;
      } else {
        pos = start + j + 1;  // the failed byte goes through and is not tried again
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
