// The pass, in parts that meet in run_pass:
//   input   (input.h):   windows of bytes from the input descriptor;
//   scanner (scan_search.h, built by scan_build.h): where in a stretch of bytes a match can start;
//   matcher (here):      decides matches from those starts, by the run's matching rule;
//   sink    (sink.h):    where decided bytes go: the output descriptor, nowhere, or back into the
//   file.
// The way through them is chosen once per pass, in make_plan, and for each segment of the
// pass (Segments) in plan_search.
#include "engine/pass.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "engine/input.h"
#include "engine/linear_search.h"
#include "engine/scan_build.h"
#include "engine/scan_search.h"
#include "engine/sink.h"

namespace REBYTE_SCAN_NS {
namespace {

// ----------------------------------------------------------------- plan ----
// Chosen once per pass from the settings:
//
//   plain          no reports, no listing, no match hook, every match selected, output copied,
//                  no find-only rule and no replace mask: a match only queues its
//                  replacement (every benchmark data set of the README).
//   wide           one rule: positions are decided 64 at a time by the prefilter of
//                  its two rarest bytes (random, dense, text, the two length-changing sets).
//   pairs          several rules: the quad filter and the two-byte table find the
//                  starts (the 16-rule and 64-rule sets, a patch's rules).
//   batched        one rule, plain, with a search string and a replacement of at most
//                  16 bytes: when no start (classic) or match (rules) lies inside another, all
//                  matches of 64 positions are queued together with fixed-size copies
//                  (dense and text; in one run dense went from 4.6 to 2.5 times cat's time).
//   ranged         some rule searched in the segment (see Segments) has a range of its own
//                  that does not hold all of the segment's starts, or an alignment: each
//                  rule is accepted at a position only inside its range and at a multiple
//                  of its alignment.
//   linear         rules (leftmost-first): where verifying candidates costs more than the
//                  budget below, the linear automata of linear_search.h take over for a
//                  while (runs of one byte, repeated patterns). The classic rule needs
//                  none: an attempt never backs up, so its work is linear already.
//   pinned         some rule's own range leaves it at most PINNED_MOST_STARTS starts (what
//                  --diff writes where context cannot make a change unique): it is left out
//                  of the search and checked where the pass reaches those starts, so the
//                  other rules keep the path they would have without it.
//   search_start,  the stretch searched: the union of the rules' ranges.
//   search_end
struct Plan {
  bool plain = false;
  bool wide = false;
  bool pairs = false;
  bool batched = false;
  bool ranged = false;
  bool linear = false;
  bool pinned = false;
  std::int64_t search_start = 0;
  std::int64_t search_end = NO_LIMIT;
};

// -------------------------------------------------------------- matcher ----
// The verification budget of the prefiltered paths for rules. Verifying a
// candidate costs a step for its first 16 bytes (one vector compare) and a step
// for each byte past them, for each rule tried; every byte the search passes
// earns VERIFY_CREDIT_PER_BYTE steps, up to VERIFY_CREDIT_CAP. When the credit
// runs out the linear automaton decides the next LINEAR_STAY bytes, then the
// prefilter is tried again with full credit. Where the automaton steps byte by
// byte it took about 10 cycles a byte, a step of verifying about one, so 8 steps
// a byte is about where verifying stops being the cheaper; the cap lets a few
// matches of the longest rule (4096 bytes) go by on credit; and the stay makes
// a retry that fails at once (about VERIFY_CREDIT_CAP steps) cost a quarter of a
// step a byte of the stay. Ordinary data never comes near: the benchmark's sets
// verify 0.04 steps a byte (dense) and 0.06 (16 text rules). The whole search is
// then O(input + rule bytes) steps for exact rules, whatever the data.
constexpr std::int64_t VERIFY_CREDIT_PER_BYTE = 8;
constexpr std::int64_t VERIFY_CREDIT_CAP = 16 * MAX_PATTERN;
constexpr std::int64_t LINEAR_STAY = 256 * 1024;

// The steps of comparing the first `agreeing` bytes of a rule and the one after them.
inline std::int64_t verify_cost(int agreeing) {
  return 1 + std::max(0, agreeing + 1 - WIDE_SEARCH);
}

// What the matcher works with, handed to each of its functions. The tables are
// static storage: the scanner alone is over 64 KiB.
struct Matcher {
  const PassSettings& settings;
  const RuleTable& rules;  // the rules searched for: all but the pinned ones
  const Plan& plan;
  const Scanner& scanner;
  PassResult& result;
  // Each searched rule's selection, its own options applied, and its index in the run's table.
  const std::array<Selection, MAX_RULES>& selections;
  const std::array<std::uint16_t, MAX_RULES>& original;
  std::array<std::int64_t, MAX_RULES>& found;  // matches found per rule of the run, selected or not
  const unsigned char* readable_end = nullptr;  // of the window being decided
  // The verification budget (see VERIFY_CREDIT_PER_BYTE), and the linear automaton
  // when it has taken over; it goes on across windows.
  std::int64_t credit = VERIFY_CREDIT_CAP;
  LinearKind linear_kind = LinearKind::None;
  bool linear_prepared = false;  // the automaton is built, when first needed
  bool linear_active = false;
  std::int64_t linear_until = 0;  // the offset where the prefilter is tried again
  LinearScan scan{};
  // The classic rule: the attempt a window ended inside, and how many of its bytes
  // agree, so that reads shorter than the pattern do not compare them again.
  std::int64_t attempt_offset = -1;
  int attempt_agreed = 0;
  // PassSettings::start_limit, from the pass's first byte, and what resume_offset is
  // made of: where the last match found ended, and (the classic rule) the first
  // attempt at or past the limit (-1: none yet).
  std::int64_t start_limit = NO_LIMIT;
  std::int64_t last_end = 0;
  std::int64_t first_attempt_past_limit = -1;
  // The classic rule's attempts at starts up to here must all be seen before the pass
  // may stop: the first past start_limit is among them.
  std::int64_t decide_until = 0;
};

Scanner scanner;
// The whole rule table the scanner was made for in run_pass, with atoms or not, under
// PassSettings::rules_fixed; null when it was made for anything else.
const RuleTable* scanner_made_for = nullptr;
bool scanner_atoms = false;
bool scanner_linear = false;                  // that table's Plan::linear
std::array<Selection, MAX_RULES> selections;  // by the run's rule index
std::array<std::int64_t, MAX_RULES> found;

// A rule whose own range leaves it at most this many starts is pinned: checked at
// those starts alone, out of the search (see Plan). --diff pins a rule to the one
// start of its site; a few more keep a hand-widened range as cheap, and past 64
// the rule's starts cost more checked one by one than searched for among the others.
constexpr std::int64_t PINNED_MOST_STARTS = 64;

// The pinned rules, by their first start (and rule order among equal ones): rule
// may begin at the offsets first to last.
struct Pin {
  std::int64_t first;
  std::int64_t last;
  int rule;
};
struct Pins {
  int count = 0;
  int passed = 0;  // the pins before this one end before the decided part of the input
  std::array<Pin, MAX_RULES> at{};
};
Pins pins;

std::array<bool, MAX_RULES> pinned_rule;  // by the run's rule index

// The rules searched for when some are pinned or a segment (below) leaves some out,
// copied from the run's table (their bytes stay in its pool), with their selections
// and their index there.
RuleTable searched_table;
std::array<Selection, MAX_RULES> searched_selections;
std::array<std::uint16_t, MAX_RULES> original_index;

// Segments: the pass is cut where a searched rule's starts begin or end, and each
// segment searches only the rules that may start inside it, so that a rule with a
// range of its own costs nothing outside it and the others keep their unranged path
// (the scanner and the plan are made again at each cut). A cut costs a scanner: 0.1 ms
// for 650 rules, what searching 0.2 MiB of code-like bytes with them takes. Hence no
// segment shorter than LEAST_SEGMENT (the cuts cost at most 5% more): a rule whose
// starts begin or end closer than that to another cut takes part in the longer
// segment, its range checked at each start. MOST_SEGMENTS bounds the rebuilds of a pass.
constexpr std::int64_t LEAST_SEGMENT = 4 * 1024 * 1024;
constexpr int MOST_SEGMENTS = 64;
struct Segments {
  int count = 1;
  int current = 0;
  // Segment k holds the starts [start[k], start[k + 1]); start[count] is where no match
  // may start any more (PassSettings::start_limit, or NO_LIMIT). From the pass's first byte.
  std::array<std::int64_t, MOST_SEGMENTS + 1> start{};
};
Segments segments;
// Where the searched rules' starts begin and end, before the cuts are chosen.
std::array<std::int64_t, 2 * MAX_RULES> boundaries;

// Whether rule may match at first_offset: all of it inside its range, at a multiple
// of its alignment.
inline bool rule_may_start(const Selection& selection, const Rule& rule,
                           std::int64_t first_offset) {
  return first_offset >= selection.range_start &&
         first_offset <= selection.range_end - rule.length && first_offset % selection.align == 0;
}

// Bit k set where offset + k is a multiple of align (all bits for align 1).
inline std::uint64_t aligned_bits(std::int64_t offset, std::int64_t align) {
  if (align == 1) return ~std::uint64_t{0};
  std::uint64_t bits = 0;
  for (std::int64_t k = (align - offset % align) % align; k < SCAN_WIDTH; k += align) {
    bits |= std::uint64_t{1} << k;
  }
  return bits;
}

// How many bytes from at, at most min(rule length, available), agree with the
// rule; the first `known` of them are known to.
inline int agreeing_prefix(const Rule& rule, const unsigned char* at, int available,
                           int known = 0) {
  const int limit = std::min(rule.length, available);
  int j = known;
  while (j < limit && (at[j] & rule.mask[j]) == rule.value[j]) ++j;
  return j;
}

// A match of the run's rule k at `at`: selected ones go to the sink, the others through
// unchanged.
inline bool take_rule(Matcher& m, int k, const Rule& rule, const Selection& selection,
                      const unsigned char* at, std::int64_t first_offset) {
  const auto index = static_cast<std::size_t>(k);
  if (m.plan.plain) {
    ++m.result.selected[index];
    return sink_put(rule.replacement, rule.replacement_length);
  }
  const std::int64_t nth = ++m.found[index];
  m.last_end = first_offset + rule.length;
  if (nth <= selection.skip || nth - selection.skip > selection.max) {
    return sink_copy(at, rule.length);
  }
  ++m.result.selected[index];
  return sink_match(k, at, m.settings.origin + first_offset);
}

// The same for the searched rule k.
inline bool take(Matcher& m, int k, const unsigned char* at, std::int64_t first_offset) {
  const auto index = static_cast<std::size_t>(k);
  return take_rule(m, m.original[index], m.rules.rules[index], m.selections[index], at,
                   first_offset);
}

// What a stretch of the window leaves to the next block: the bytes before
// `undecided` have gone to the sink.
struct Decided {
  int undecided;  // first position not decided (limit when all were)
  bool ok;        // false: a write failed
};

// Room in obuf that one batch may fill after the run before its first match: 64
// input bytes, a replacement for each position, and the scratch of the last copies.
constexpr int BATCH_ROOM = SCAN_WIDTH + SCAN_WIDTH * COPY_SLACK + SCAN_WIDTH + COPY_SLACK;

// Writes a run of up to 64 bytes and then up to 16 bytes of next right after
// it, in fixed-size moves; what they write past those bytes is scratch.
inline void copy_run_then(unsigned char* to, const unsigned char* run, int run_length,
                          const unsigned char* next) {
  std::memcpy(to, run, SCAN_WIDTH);
  std::memcpy(to + run_length, next, COPY_SLACK);
}

enum class Batch { NotIndependent, Queued, WriteFailed };

// Queues, for the 64 positions from base, the bytes before each match and the
// replacement in its place, when no attempt starting in the first 65 - s
// positions contains another start: those attempts are then independent, and
// the ones that fail leave their bytes to pass through. The caller goes on
// from base + 65 - s.
// Bit k: some bit of bits lies 1 to s - 1 positions after position k.
inline std::uint64_t bits_within(std::uint64_t bits, int s) {
  if (s <= 1) return 0;
  std::uint64_t within = bits >> 1;
  int reach = 1;
  for (; reach * 2 <= s - 1; reach *= 2) within |= within >> reach;
  if (reach < s - 1) within |= within >> (s - 1 - reach);
  return within;
}

// The matches of a batch among the candidates `whole` (positions whose first byte
// agrees, for the classic rule; whose offset pair agrees, for a rule), or
// NOT_INDEPENDENT (which 64 matches of a one-byte rule also read as: they then
// go the ordinary way).
constexpr std::uint64_t NOT_INDEPENDENT = ~std::uint64_t{0};
[[gnu::always_inline]] inline std::uint64_t batch_matches(const Matcher& m,
                                                          const unsigned char* window, int base,
                                                          std::uint64_t starts,
                                                          std::uint64_t whole) {
  const Rule& rule = m.rules.rules[0];
  const Scanner& scanner = m.scanner;
  const int s = rule.length;
  const std::uint64_t early = low_bits(SCAN_WIDTH + 1 - s);
  const bool no_retry = m.settings.matching == Matching::NoRetry;
  // The classic rule: no start inside an attempt, which would end it early.
  if (no_retry && (starts & early & bits_within(starts, s)) != 0) return NOT_INDEPENDENT;
  std::uint64_t matched = 0;
  if (scanner.tested_bytes > 0) {
    matched = match_bits_past_first(scanner, window + base) & whole;
    if (!no_retry && scanner.offset_pair[0] != 0) matched &= start_bits(scanner, window + base);
  } else {
    for (std::uint64_t rest = whole & early; rest != 0; rest &= rest - 1) {
      const int bit = __builtin_ctzll(rest);
      matched |= std::uint64_t{rule_agrees(scanner, rule, 0, window + base + bit)} << bit;
    }
  }
  // Leftmost-first: no match inside another, which the first would take.
  if (!no_retry && (matched & early & bits_within(matched, s)) != 0) return NOT_INDEPENDENT;
  return matched & early;
}

// Queues the bytes before each match of the batch and the replacement in its place.
// Short runs are copied in fixed-size moves; the first few matches without a
// branch on how many there are: a step without a match copies into scratch and
// keeps nothing (dense input has 2 to 4 a batch). The write position, the bytes
// sent and the count are kept in locals and stored once at the end: a byte store
// into obuf may alias any object the compiler can see, so it reloaded and stored
// all three around every move (96 MiB dense, -s DEADBEEF -r BEEF to /dev/null:
// user instructions 631M -> 606M).
[[gnu::always_inline]] inline bool queue_batch(Matcher& m, const unsigned char* window, int base,
                                               std::uint64_t matched, int& copied) {
  const Rule& rule = m.rules.rules[0];
  const int s = rule.length;
  const unsigned char* const R = rule.replacement;
  const int r = rule.replacement_length;
  if (!sink_reserve(BATCH_ROOM + DIRECT_SPAN)) return false;
  int done = copied;
  // A long run before the first match: written straight from the window when it is
  // long enough, otherwise moved 64 bytes at a time until what is left is short.
  const int first_start = base + __builtin_ctzll(matched);
  if (first_start - done >= DIRECT_SPAN) {
    if (!sink_copy(window + done, first_start - done)) return false;
    copied = done = first_start;
  }
  unsigned char* out = sink_cursor();
  for (; first_start - done > SCAN_WIDTH; done += SCAN_WIDTH) {
    std::memcpy(out, window + done, SCAN_WIDTH);
    out += SCAN_WIDTH;
  }
  // Past this, fewer than BATCH_ROOM bytes of room are left.
  const unsigned char* const roomy_until = sink_cursor() + sink_room() - BATCH_ROOM;
  std::int64_t taken = 0;
  constexpr int UNROLLED = 4;
  if (out + UNROLLED * (SCAN_WIDTH + COPY_SLACK) <= roomy_until) {
    for (int step = 0; step < UNROLLED; ++step) {
      const int keep = matched != 0 ? -1 : 0;  // all bits, or none: masks, not multiplies
      const int start = base + __builtin_ctzll(matched | (std::uint64_t{1} << 63));
      const int pending = (start - done) & keep;
      copy_run_then(out, window + done, pending, R);
      out += (pending + r) & keep;
      done += (start + s - done) & keep;
      taken -= keep;
      matched &= matched - 1;
    }
  }
  for (; matched != 0; matched &= matched - 1) {
    ++taken;
    const int start = base + __builtin_ctzll(matched);
    const int pending = start - done;
    if (pending <= SCAN_WIDTH && out <= roomy_until) {
      copy_run_then(out, window + done, pending, R);
      out += pending + r;
    } else {
      // The ordinary way, which may flush: what is queued so far is kept first.
      sink_commit(static_cast<int>(out - sink_cursor()));
      m.result.selected[m.original[0]] += taken;
      taken = 0;
      copied = done;
      if (!sink_copy(window + done, pending) || !sink_put(R, r)) return false;
      out = sink_cursor();
    }
    done = start + s;
  }
  sink_commit(static_cast<int>(out - sink_cursor()));
  m.result.selected[m.original[0]] += taken;
  copied = done;
  return true;
}

inline Batch queue_independent_matches(Matcher& m, const unsigned char* window, int base,
                                       std::uint64_t starts, std::uint64_t whole, int& copied) {
  const std::uint64_t matched = batch_matches(m, window, base, starts, whole);
  if (matched == NOT_INDEPENDENT) return Batch::NotIndependent;
  if (matched == 0) return Batch::Queued;
  return queue_batch(m, window, base, matched, copied) ? Batch::Queued : Batch::WriteFailed;
}

// Batches of a short rule in a row, for dense data: from pos, for each block whose
// every byte is readable and before limit (pos at most last_base), while it is
// independent (no_retry: its starts, the classic rule; else its matches, for
// leftmost-first) and holds a match, its matches are queued and the next block
// begins where queue_independent_matches' caller would go on. Returns where it
// stopped, the ordinary way to take that block; false in ok when a write failed.
// The same decisions as one block at a time, without the tests the rest of the
// matcher makes for every block (96 MiB dense, -s DEADBEEF -r BEEF to /dev/null,
// perf stat, 10 runs: user instructions 606M -> 437M, cycles 198M -> 161M).
template <bool no_retry>
inline int queue_matching_blocks(Matcher& m, const unsigned char* window, int pos, int last_base,
                                 int& copied, bool& ok) {
  const Scanner& scanner = m.scanner;
  const int s = scanner.length;
  const std::uint64_t early = low_bits(SCAN_WIDTH + 1 - s);
  while (pos <= last_base) {
    const unsigned char* const at = window + pos;
    const std::uint64_t starts = start_bits(scanner, at);
    if (no_retry && (starts & early & bits_within(starts, s)) != 0) break;
    std::uint64_t matched = starts & match_bits_past_first(scanner, at);
    if (!no_retry && (matched & early & bits_within(matched, s)) != 0) break;
    matched &= early;
    if (matched == 0) break;
    ok = queue_batch(m, window, pos, matched, copied);
    if (!ok) return pos;
    pos = std::max(copied, pos + SCAN_WIDTH + 1 - s);
  }
  return pos;
}

// Past 64 positions without a start: when the first byte is exact, the C
// library's memchr reaches the next one sooner than 64-byte steps.
inline int skip_past_no_starts(const Scanner& scanner, const unsigned char* window, int pos,
                               int limit) {
  if (!scanner.exact_first || pos >= limit) return pos;
  const void* next =
      std::memchr(window + pos, scanner.first.value, static_cast<std::size_t>(limit - pos));
  return next == nullptr ? limit
                         : static_cast<int>(static_cast<const unsigned char*>(next) - window);
}

// Past 64 positions without a candidate of one rule: when the rarer of its offset
// pair is exact, memchr finds the next position where that one agrees. limit:
// the first position the rule does not fit before the end of what is searched.
inline int skip_past_no_candidates(const Scanner& scanner, const unsigned char* window, int pos,
                                   int limit) {
  if (scanner.rare_anchor < 0 || pos >= limit) return pos;
  const auto which = static_cast<std::size_t>(scanner.rare_anchor);
  const int offset = scanner.offset_pair[which];
  const void* next = std::memchr(window + pos + offset, scanner.pair_tests[which].value,
                                 static_cast<std::size_t>(limit - pos));
  return next == nullptr
             ? limit
             : static_cast<int>(static_cast<const unsigned char*>(next) - window) - offset;
}

// Whether the offset pair of one rule may agree at `at`, of which `available`
// bytes are there: a byte of the pair that is there agrees.
inline bool pair_may_agree(const Scanner& scanner, const unsigned char* at, int available) {
  for (std::size_t k = 0; k < 2; ++k) {
    const int offset = scanner.offset_pair[k];
    const ByteTest& test = scanner.pair_tests[k];
    if (offset < available && (at[offset] & test.mask) != test.value) return false;
  }
  return true;
}

// The classic rule's 64 positions from base: where an attempt begins (starts), those whose
// whole pattern fits and whose last byte agrees (whole), and whether the 64-byte tests
// were made there (tested: what they read is readable).
struct NoRetryBlock {
  int base;
  std::uint64_t starts;
  std::uint64_t whole;
  bool tested;
};

// What one attempt of the classic rule came to: matching goes on from pos, the data
// ended inside it, the window did (its bytes wait for the next), or a write failed.
enum class Attempt { Going, Ended, Carried, Failed };

// The classic rule's attempt at start, one of block's starts and not inside an earlier
// attempt: pos moves past what it decided, copied past what it sent.
[[gnu::always_inline]] inline Attempt attempt_at(Matcher& m, const unsigned char* window,
                                                 const NoRetryBlock& block, int start, int limit,
                                                 bool final, std::int64_t window_offset, int& pos,
                                                 int& copied) {
  const Rule& rule = m.rules.rules[0];
  const int s = rule.length;
  const int bit = start - block.base;
  if (window_offset + start >= m.start_limit && m.first_attempt_past_limit < 0) {
    m.first_attempt_past_limit = window_offset + start;
  }
  const bool candidate = ((block.whole >> bit) & 1) != 0;
  const bool fits = start + s <= limit;
  // No other start within the attempt: known only when it ends in these 64 bytes.
  const bool alone = bit + s <= SCAN_WIDTH && ((block.starts >> bit >> 1) & low_bits(s - 1)) == 0;
  if (block.tested && fits && !candidate && alone) return Attempt::Going;
  // An attempt the last window ended inside goes on from where it was.
  const int known = window_offset + start == m.attempt_offset ? m.attempt_agreed : 0;
  // A short rule is decided by one compare of its head; a longer one compared
  // once, 16 bytes at a time, rather than whole and then again up to where it fails.
  const bool whole_test = candidate && known == 0 && s <= WIDE_SEARCH;
  const int j = whole_test && rule_agrees(m.scanner, rule, 0, window + start)
                    ? s
                    : agreeing_prefix_wide(rule, window + start, limit - start, known);
  // The bytes compared; the whole-pattern test before them compared no more.
  m.result.search_work += j + 1 - known;
  if (j == s) {
    if (!sink_copy(window + copied, start - copied) ||
        !take(m, 0, window + start, window_offset + start)) {
      return Attempt::Failed;
    }
    pos = copied = start + s;
  } else if (start + j == limit) {
    if (!final) {
      m.attempt_offset = window_offset + start;
      m.attempt_agreed = j;
      return Attempt::Carried;
    }
    pos = limit;  // the attempt ends with the data: its bytes go through
    return Attempt::Ended;
  } else {
    pos = start + j + 1;  // the failed byte goes through and is not tried again
  }
  return Attempt::Going;
}

// The classic rule: an attempt that fails copies its bytes and the failed byte
// through, and the next attempt starts after the failed byte. 64 positions
// are looked at together; a start whose last byte disagrees fails
// somewhere before its end, and when no other start lies inside it, where it
// fails makes no difference: its bytes all go through.
Decided decide_no_retry(Matcher& m, const unsigned char* window, int pos, int limit, bool final,
                        std::int64_t window_offset) {
  const Rule& rule = m.rules.rules[0];
  const Scanner& scanner = m.scanner;
  const Plan& plan = m.plan;
  const int s = rule.length;
  // Whether the 64-byte test of the last byte at base stays inside what may be read.
  const unsigned char* const last_test_end = m.readable_end - SCAN_WIDTH - s + 1;
  // Blocks are tested whole while they lie before limit and what they read is readable.
  const int quiet_end =
      static_cast<int>(std::min<std::ptrdiff_t>(limit, last_test_end - window + SCAN_WIDTH));
  int copied = pos;
  // The last block queue_matching_blocks may take: all 64 positions before limit, and
  // what match_bits_past_first reads readable.
  const bool in_a_row = plan.batched && scanner.tested_bytes > 0;
  const int last_base =
      static_cast<int>(std::min<std::ptrdiff_t>(limit - SCAN_WIDTH, last_test_end - window));
  while (pos < limit) {
    pos = skip_quiet_blocks(scanner, window, pos, quiet_end);
    if (in_a_row) {
      bool ok = true;
      pos = queue_matching_blocks<true>(m, window, pos, last_base, copied, ok);
      if (!ok) return {pos, false};
    }
    if (pos >= limit) break;
    const int base = pos;
    const std::uint64_t starts = start_bits(scanner, window + base) & low_bits(limit - base) &
                                 aligned_bits(window_offset + base, m.selections[0].align);
    if (starts == 0) {
      pos = skip_past_no_starts(scanner, window, base + SCAN_WIDTH, limit);
      continue;
    }
    // Starts whose whole pattern fits before limit and whose last byte agrees.
    std::uint64_t whole = starts & low_bits(limit - s + 1 - base);
    const bool tested = window + base <= last_test_end;
    // A batch of a short pattern tests its every byte, the last one included.
    const bool batch = plan.batched && tested && base + SCAN_WIDTH <= limit;
    if (tested && s > 1 && !(batch && scanner.tested_bytes > 0)) {
      whole &= end_bits(scanner, window + base);
    }
    if (batch) {
      const Batch queued = queue_independent_matches(m, window, base, starts, whole, copied);
      if (queued == Batch::WriteFailed) return {base, false};
      if (queued == Batch::Queued) {
        pos = std::max(copied, base + SCAN_WIDTH + 1 - s);
        continue;
      }
      if (s > 1 && scanner.tested_bytes > 0) whole &= end_bits(scanner, window + base);
    }
    const NoRetryBlock block{base, starts, whole, tested};
    for (std::uint64_t rest = starts; rest != 0; rest &= rest - 1) {
      const int start = base + __builtin_ctzll(rest);
      if (start < pos) continue;  // inside an earlier attempt or match
      const Attempt attempt =
          attempt_at(m, window, block, start, limit, final, window_offset, pos, copied);
      if (attempt == Attempt::Ended) break;
      if (attempt == Attempt::Failed) return {start, false};
      if (attempt == Attempt::Carried) return {start, sink_copy(window + copied, start - copied)};
    }
    pos = std::max(pos, base + SCAN_WIDTH);
  }
  return {limit, sink_copy(window + copied, limit - copied)};
}

// Whether rule k agrees whole at `at` (all of whose bytes are there), adding the
// steps it took to cost.
inline bool verify(const Scanner& scanner, const Rule& rule, int k, const unsigned char* at,
                   std::int64_t& cost) {
  const int agreeing = agreeing_length(scanner, rule, k, at);
  if (agreeing == rule.length) {
    cost += verify_cost(rule.length - 1);
    return true;
  }
  cost += verify_cost(agreeing);
  return false;
}

// The first rule found by its atom, below `before` in rule order, that wins at `at` (all
// of every rule there): at each offset some atom has, only the rules whose atom is the
// bytes there, at that offset, are tried. before if none. counting: a step an offset.
// Not inlined: it would keep first_rule_at from being inlined where no rule has an atom.
template <bool counting>
[[gnu::noinline]] int first_atom_rule(const Matcher& m, const unsigned char* at, int available,
                                      std::int64_t first_offset, int before, std::int64_t& cost) {
  const Scanner& scanner = m.scanner;
  const auto wins = [&](int k) {
    const auto index = static_cast<std::size_t>(k);
    const Rule& rule = m.rules.rules[index];
    const bool agrees =
        counting ? verify(scanner, rule, k, at, cost) : rule_agrees(scanner, rule, k, at);
    return agrees && (!m.plan.ranged || rule_may_start(m.selections[index], rule, first_offset));
  };
  int best = before;
  for (int n = 0; n < scanner.atom_offset_count; ++n) {
    const int offset = scanner.atom_offsets[static_cast<std::size_t>(n)];
    const unsigned char* const there = at + offset;
    const unsigned found = atom_kinds(scanner, there);
    for (int length = 2; length <= 3; ++length) {
      if ((found & static_cast<unsigned>(length - 1)) == 0 || offset + length > available) continue;
      const AtomGroup group = atom_group(scanner, atom_key(there, length));
      for (int i = group.first; i < group.end; ++i) {
        const Scanner::AtomEntry entry = scanner.atom_entries[static_cast<std::size_t>(i)];
        if (entry.offset < offset) continue;
        if (entry.offset > offset || entry.rule >= best) break;
        if (wins(entry.rule)) {
          best = entry.rule;
          break;
        }
      }
    }
  }
  if (counting) cost += scanner.atom_offset_count;
  return best;
}

// Tries the rules in order at start (first_offset in the input); returns the
// winner, -1 for none, or -2 when an earlier rule may still match once more
// bytes arrive. A rule outside its own range does not take part. counting: adds
// the verification steps it took to cost (only the budget needs them). quads:
// some rules are quad rules (group_found: their group, when the caller knows it).
// atoms: the rules found by their atoms may begin here.
template <bool counting, bool quads>
inline int first_rule_at(const Matcher& m, const unsigned char* at, int available, bool final,
                         std::int64_t first_offset, const QuadGroup* group_found, bool atoms,
                         std::int64_t& cost) {
  const RuleTable& rules = m.rules;
  const Scanner& scanner = m.scanner;
  const auto in_range = [&](int k) {
    const auto index = static_cast<std::size_t>(k);
    return !m.plan.ranged || rule_may_start(m.selections[index], rules.rules[index], first_offset);
  };
  const auto wins = [&](int k) {
    const Rule& rule = rules.rules[static_cast<std::size_t>(k)];
    const bool agrees =
        counting ? verify(scanner, rule, k, at, cost) : rule_agrees(scanner, rule, k, at);
    return agrees && in_range(k);
  };
  if (available >= scanner.longest && rules.count > 1) {
    // All of every rule is there: only the quad rules that begin with these 4 bytes,
    // the other rules that accept the first byte and those whose atom is there are
    // tried, each in rule order.
    int winner = -1;
    if constexpr (quads) {
      const QuadGroup group = group_found != nullptr ? *group_found : quad_group(scanner, at);
      for (int i = group.first; i < group.end; ++i) {
        const int k = scanner.quad_rules[static_cast<std::size_t>(i)];
        if (wins(k)) {
          winner = k;
          break;
        }
      }
      if (!scanner.other_rules && !atoms) return winner;
    } else {
      (void)group_found;
    }
    const int before = winner < 0 ? rules.count : winner;  // only an earlier rule can win
    const auto other_winner = [&]() __attribute__((always_inline)) {
      const auto& candidates = scanner.rules_by_first[at[0]];
      for (int word = 0; word * 64 < before; ++word) {
        for (std::uint64_t rest = candidates[static_cast<std::size_t>(word)]; rest != 0;
             rest &= rest - 1) {
          const int k = word * 64 + __builtin_ctzll(rest);
          if (quads && k >= before) return winner;
          if (wins(k)) return k;
        }
      }
      return winner;
    };
    if (!atoms) return other_winner();
    if (scanner.other_rules) winner = other_winner();
    const int atom = first_atom_rule<counting>(m, at, available, first_offset,
                                               winner < 0 ? rules.count : winner, cost);
    return atom < rules.count ? atom : winner;
  }
  for (int k = 0; k < rules.count; ++k) {
    if (!in_range(k)) continue;
    const Rule& rule = rules.rules[static_cast<std::size_t>(k)];
    const int j = agreeing_prefix(rule, at, available);
    if (counting) cost += verify_cost(j);
    if (j == rule.length) return k;
    if (j == available && !final) return -2;
  }
  return -1;
}

// What the linear automaton decided of a window.
struct LinearStep {
  bool ok;           // false: a write failed
  bool window_done;  // the window is decided up to pos, the rest left for the next one
  int pos;           // else: where the prefilter goes on
};

// Decides from pos by the linear automaton (going on with the one from the
// last window when it stopped there), until the window ends or it has decided
// LINEAR_STAY bytes, or reaches starts_end (a pinned rule's start: the automaton
// stops before it, undecided starts and all, for the prefilter to go on from).
// The bytes from copied to pos are decided and not yet sent.
LinearStep decide_linear(Matcher& m, const unsigned char* window, int pos, int starts_end,
                         int limit, bool final, std::int64_t window_offset, int& copied) {
  static std::array<LinearFound, LINEAR_FOUND> matches;
  if (!m.linear_active) {
    linear_begin(m.scan, window_offset + pos);
    m.linear_active = true;
    m.linear_until = window_offset + pos + LINEAR_STAY;
  }
  const std::int64_t end = window_offset + limit;
  const std::int64_t stop = std::min({end, m.linear_until, window_offset + starts_end});
  const bool ends = final && stop == end;
  const std::int64_t work_before = linear_work;
  for (;;) {
    const int n = linear_scan(window, window_offset, stop, ends, m.scan, matches);
    for (int k = 0; k < n; ++k) {
      const LinearFound& match = matches[static_cast<std::size_t>(k)];
      const auto at = static_cast<int>(match.start - window_offset);
      if (!sink_copy(window + copied, at - copied) ||
          !take(m, match.rule, window + at, match.start)) {
        return {false, true, at};
      }
      copied = at + m.rules.rules[static_cast<std::size_t>(match.rule)].length;
    }
    if (n < LINEAR_FOUND) break;
  }
  m.result.search_work += linear_work - work_before;
  const auto cursor = static_cast<int>(m.scan.cursor - window_offset);
  if (stop == end) return {true, true, cursor};
  m.linear_active = false;
  m.credit = VERIFY_CREDIT_CAP;
  return {true, false, cursor};
}

// Takes verification steps from the credit, which the bytes since mark have
// earned; false when it has run out and the linear automaton is to take over.
inline bool within_budget(Matcher& m, int& mark, int pos, std::int64_t cost) {
  m.credit = std::min(VERIFY_CREDIT_CAP, m.credit + (pos - mark) * VERIFY_CREDIT_PER_BYTE) - cost;
  m.result.search_work += cost;
  mark = pos;
  if (m.credit >= 0) return true;
  if (!m.linear_prepared) {
    m.linear_kind = prepare_linear(m.rules, m.plan.ranged ? m.selections.data() : nullptr);
    m.linear_prepared = true;
  }
  return m.linear_kind == LinearKind::None;
}

// The kinds of rules the rule-set scanner finds, read once a call: stores through the
// sink could alias them for the compiler.
struct SetKinds {
  bool quads;        // some quad rules
  bool apart;        // more than one kind (quad rules, others, atoms), each found its own way
  bool quads_alone;  // quad rules and no other kind
  bool atoms;        // some rules found by their atoms
  bool run_keys;     // some quad rule begins with one byte four times
};

inline SetKinds set_kinds(const Scanner& scanner) {
  const bool quads = scanner.quad_count > 0;
  const bool atoms = scanner.atom_count > 0;
  return {quads, (quads && scanner.other_rules) || atoms, quads && !scanner.other_rules && !atoms,
          atoms, scanner.run_keys};
}

// Where decide_leftmost_first finds the rules' next start, kept across the starts of
// one call: the scanner's queues, whose addresses its functions are given, and apart from
// them, so that the compiler can keep them in registers across the sink's stores, where
// each kind's next start is.
struct StartQueues {
  QueuedStarts queued;
  QueuedStarts others_queued;  // Teddy's, for the others where they are few
  // The run of one byte last found.
  KnownRun run;
  QuadGroup quad_rules_there;  // the quad rules that begin at next_quad
};
struct StartCursor {
  // Whether pos is a start inside the known run where one of its key's rules may begin,
  // which the scanner need not find again.
  bool run_begin = false;
  // With more than one kind: the next start of each kind from where they were last
  // looked for (past every start: a kind the rules do not have).
  int next_quad = -1;
  int next_other = -1;
  int next_atom = -1;
};

// The candidate starts of the rules found by atoms (static storage: 1 KiB).
AtomStarts atom_starts;

// What a way of finding the next start came to: a start to try (at, with the quad
// rules that begin with its 4 bytes where they are known, else null), a place to go on
// from without one, nothing more before starts_end, a start to leave with the rest of the
// window for the next one, or a failed write (at: where).
enum class Next { Try, GoOn, Stop, Carry, Failed };
struct NextStart {
  Next what;
  int at;
  const QuadGroup* group;
  bool atoms = false;  // the rules found by their atoms may begin at it
};

inline const QuadGroup NO_QUAD_RULES{};

// One rule, whole 64-position steps while the pattern fits before fit_end: the first
// candidate of the offset pair, or past a block without one, or past a batch of
// independent matches queued at once.
[[gnu::always_inline]] inline NextStart next_in_blocks(Matcher& m, const unsigned char* window,
                                                       int pos, int fit_end, int starts_end,
                                                       int& copied) {
  const Scanner& scanner = m.scanner;
  const std::uint64_t fit = low_bits(fit_end - pos);
  const std::uint64_t candidates = candidate_bits(scanner, window + pos) & fit;
  if (candidates == 0) {
    pos += std::min(SCAN_WIDTH, fit_end - pos);
    return {Next::GoOn, skip_past_no_candidates(scanner, window, pos, fit_end), nullptr};
  }
  if (m.plan.batched && pos + SCAN_WIDTH <= starts_end) {
    const Batch batch = queue_independent_matches(m, window, pos, 0, candidates, copied);
    if (batch == Batch::WriteFailed) return {Next::Failed, pos, nullptr};
    if (batch == Batch::Queued) {
      return {Next::GoOn, std::max(copied, pos + SCAN_WIDTH + 1 - m.scanner.length), nullptr};
    }
  }
  return {Next::Try, pos + __builtin_ctzll(candidates), nullptr};
}

// Several rules: a start inside the known run where its key's rules may begin, or the
// rule-set scanner's next start (with quad rules and others, each kind found its own
// way and the nearer tried first: the others' starts are not tried against the quad
// rules' filters, nor theirs by the pair table), or past a run of one byte in which no
// rule may begin.
[[gnu::always_inline]] inline NextStart next_of_rules(const Scanner& scanner, SetKinds kinds,
                                                      const unsigned char* window, int pos,
                                                      int starts_end, int scan_end, int limit,
                                                      bool final, StartQueues& queues,
                                                      StartCursor& cursor) {
  if (cursor.run_begin) {
    cursor.run_begin = false;
    const KnownRun& run = queues.run;
    return {Next::Try, pos,
            run.count >= 0 ? &run.rules_at[static_cast<std::size_t>(run.next)] : &run.group};
  }
  int start = 0;
  const QuadGroup* group = nullptr;
  bool atoms = false;
  if (kinds.apart) {
    if (cursor.next_quad < pos) {
      cursor.next_quad = next_quad_start(scanner, window, pos, scan_end, queues.queued);
      queues.quad_rules_there = queues.queued.group;
    }
    if (cursor.next_other < pos) {
      cursor.next_other =
          scanner.nibble_bytes > 0
              ? next_nibble_start(scanner, window, pos, scan_end, queues.others_queued)
              : next_pair_start(scanner, window, pos, scan_end);
    }
    if (cursor.next_atom < pos) {
      cursor.next_atom =
          next_atom_start(scanner, window, pos, starts_end, limit, final, atom_starts);
    }
    start = std::min({cursor.next_quad, cursor.next_other, cursor.next_atom});
    group = start == cursor.next_quad ? &queues.quad_rules_there : &NO_QUAD_RULES;
    atoms = start == cursor.next_atom;
    // Where a rule found by its atom may not fit, the next window decides (its atom may be
    // past limit, and every rule would be tried there with the bytes there are).
    if (atoms && !final && start < starts_end && start > limit - scanner.atom_longest) {
      return {Next::Carry, start, nullptr};
    }
  } else {
    start = next_rules_start(scanner, window, pos, scan_end, queues.queued);
    if (kinds.quads_alone) group = &queues.queued.group;
  }
  if (start >= starts_end) return {Next::Stop, start, nullptr};
  if (kinds.run_keys) {
    const int past = past_run_without_starts(scanner, window, start, scan_end, queues.run);
    if (past > start) {
      cursor.run_begin = in_known_run(queues.run, past);
      return {Next::GoOn, past, nullptr};
    }
  }
  return {Next::Try, start, group, atoms};
}

// Rules: at each position the first rule that matches there wins; where none
// does, the byte goes through and matching goes on at the next byte. With one
// rule only positions where its offset pair agrees are tried; with several,
// positions whose first two bytes can begin one; where that costs more than the
// budget, the linear automaton decides. Only the starts before starts_end are
// decided (the bytes to limit are there to match); the result is where deciding
// goes on: starts_end, or past it the end of a match that began before it.
Decided decide_leftmost_first(Matcher& m, const unsigned char* window, int pos, int starts_end,
                              int limit, bool final, std::int64_t window_offset) {
  const RuleTable& rules = m.rules;
  const Scanner& scanner = m.scanner;
  const Plan& plan = m.plan;
  const int s = rules.rules[0].length;
  const unsigned char* const last_test_end = m.readable_end - SCAN_WIDTH - s + 1;
  // The first start at which the one rule does not fit before limit, or past starts_end.
  const int fit_end = std::min(limit - s + 1, starts_end);
  // Blocks of positions at which the whole pattern fits before limit, and readable.
  const int quiet_end =
      static_cast<int>(std::min<std::ptrdiff_t>(fit_end, last_test_end - window + SCAN_WIDTH));
  int copied = pos;
  int mark = pos;  // where the credit was last earned up to
  StartQueues queues;
  StartCursor cursor;
  const SetKinds kinds = set_kinds(scanner);
  // A kind the rules do not have never comes first.
  if (kinds.apart) {
    constexpr int NEVER = 1 << 30;
    if (!kinds.quads) cursor.next_quad = NEVER;
    if (!scanner.other_rules) cursor.next_other = NEVER;
    if (!kinds.atoms) cursor.next_atom = NEVER;
    atom_starts.scanned = -NEVER;
  }
  // The automaton stopped at the end of the last window: it goes on where it was.
  if (m.linear_active && m.scan.cursor != window_offset + pos) m.linear_active = false;
  bool linear = m.linear_active;
  // As in decide_no_retry: the blocks queue_matching_blocks may take.
  const bool in_a_row = plan.batched && scanner.tested_bytes > 0;
  const int last_base =
      static_cast<int>(std::min<std::ptrdiff_t>(starts_end - SCAN_WIDTH, last_test_end - window));
  // Where the scanner looks for the rules' starts: to limit, or far enough past
  // starts_end for every start before it to have its first 4 bytes there, which the
  // quad rules are found by.
  const int scan_end = std::min(limit, starts_end + QUAD - 1);
  while (pos < starts_end) {
    if (linear) {
      const LinearStep step =
          decide_linear(m, window, pos, starts_end, limit, final, window_offset, copied);
      if (!step.ok) return {step.pos, false};
      if (step.window_done) {
        return {step.pos, sink_copy(window + copied, step.pos - copied)};
      }
      pos = mark = step.pos;
      linear = false;
      cursor.run_begin = false;
      continue;
    }
    if (plan.wide) pos = skip_blocks_without_candidates(scanner, window, pos, quiet_end);
    if (in_a_row) {
      bool ok = true;
      pos = queue_matching_blocks<false>(m, window, pos, last_base, copied, ok);
      if (!ok) return {pos, false};
      if (pos >= starts_end) break;
    }
    NextStart next{Next::Try, pos, nullptr};
    if (plan.wide && pos < fit_end && window + pos <= last_test_end) {
      next = next_in_blocks(m, window, pos, fit_end, starts_end, copied);
    } else if (plan.pairs) {
      next = next_of_rules(scanner, kinds, window, pos, starts_end, scan_end, limit, final, queues,
                           cursor);
    } else if (plan.wide && !pair_may_agree(scanner, window + pos, limit - pos)) {
      next = {Next::GoOn, pos + 1, nullptr};  // near the end: one position at a time, prefiltered
    }
    if (next.what != Next::Try) [[unlikely]] {
      if (next.what == Next::GoOn) {
        pos = next.at;
        continue;
      }
      if (next.what == Next::Stop) break;
      if (next.what == Next::Carry) {
        return {next.at, sink_copy(window + copied, next.at - copied)};
      }
      return {next.at, false};
    }
    const int start = next.at;
    // Where not all of every rule is there, each would be tried with the bytes there are;
    // the next window has them all, and decides this start as the one after it would.
    if (plan.pairs && !final && limit - start < scanner.longest) {
      return {start, sink_copy(window + copied, start - copied)};
    }
    const QuadGroup* const group_found = next.group;
    const bool atoms_here = next.atoms;
    std::int64_t cost = 0;
    const auto try_rules = [&]<bool counting, bool quads>() {
      return first_rule_at<counting, quads>(m, window + start, limit - start, final,
                                            window_offset + start, group_found, atoms_here, cost);
    };
    const int winner = plan.linear ? (kinds.quads ? try_rules.operator()<true, true>()
                                                  : try_rules.operator()<true, false>())
                                   : (kinds.quads ? try_rules.operator()<false, true>()
                                                  : try_rules.operator()<false, false>());
    ++m.result.search_work;  // the start tried; what its own credit pays for is not counted
    const bool go_on =
        !plan.linear || cost <= VERIFY_CREDIT_PER_BYTE || within_budget(m, mark, start, cost);
    if (winner == -2) return {start, sink_copy(window + copied, start - copied)};
    if (winner == -1) {
      pos = start + 1;
      if (kinds.run_keys && in_known_run(queues.run, pos)) {
        pos = past_run_without_starts(scanner, window, pos, scan_end, queues.run);
        cursor.run_begin = in_known_run(queues.run, pos);
      }
    } else {
      if (!sink_copy(window + copied, start - copied) ||
          !take(m, winner, window + start, window_offset + start)) {
        return {start, false};
      }
      pos = copied = start + rules.rules[static_cast<std::size_t>(winner)].length;
    }
    linear = !go_on;
  }
  const int next = std::max(copied, starts_end);
  return {next, sink_copy(window + copied, next - copied)};
}

// The first offset from `offset` on at which some pinned rule may begin; NO_LIMIT if
// none. offset is decided up to: the pins that end before it are passed for good.
constexpr int NO_WINNER = MAX_RULES;  // above every rule index

std::int64_t next_pinned_start(std::int64_t offset) {
  while (pins.passed < pins.count &&
         pins.at[static_cast<std::size_t>(pins.passed)].first + PINNED_MOST_STARTS <= offset) {
    ++pins.passed;
  }
  std::int64_t next = NO_LIMIT;
  for (int i = pins.passed; i < pins.count; ++i) {
    const Pin& pin = pins.at[static_cast<std::size_t>(i)];
    if (pin.first >= next) break;
    if (pin.last >= offset) next = std::max(pin.first, offset);
  }
  return next;
}

// The run's rule that wins at q, where some pinned rule may begin: the first in rule
// order that matches there, searched for or pinned; -1 for none, -2 when an earlier
// one may still match once more bytes arrive.
int pinned_winner(Matcher& m, const unsigned char* window, int q, int limit, bool final,
                  std::int64_t window_offset) {
  const std::int64_t offset = window_offset + q;
  const int available = limit - q;
  int winner = NO_WINNER;
  std::int64_t cost = 0;
  if (m.rules.count > 0) {
    const bool atoms = m.scanner.atom_count > 0;
    const int k = m.scanner.quad_count > 0
                      ? first_rule_at<true, true>(m, window + q, available, final, offset, nullptr,
                                                  atoms, cost)
                      : first_rule_at<true, false>(m, window + q, available, final, offset, nullptr,
                                                   atoms, cost);
    if (k == -2) return -2;
    if (k >= 0) winner = m.original[static_cast<std::size_t>(k)];
  }
  int undecided = NO_WINNER;  // the first pinned rule that needs more bytes to tell
  for (int i = pins.passed; i < pins.count; ++i) {
    const Pin& pin = pins.at[static_cast<std::size_t>(i)];
    if (pin.first > offset) break;
    if (pin.last < offset || pin.rule >= winner) continue;
    if (offset % selections[static_cast<std::size_t>(pin.rule)].align != 0) continue;
    const Rule& rule = m.settings.rules->rules[static_cast<std::size_t>(pin.rule)];
    const int agreeing = agreeing_prefix_wide(rule, window + q, available, 0);
    cost += verify_cost(agreeing);
    if (agreeing == rule.length) {
      winner = pin.rule;
    } else if (agreeing == available && !final) {
      undecided = std::min(undecided, pin.rule);
    }
  }
  m.result.search_work += cost;
  if (undecided < winner) return -2;
  return winner == NO_WINNER ? -1 : winner;
}

// --overlapping: for each byte, the rules whose first byte accepts it, a bit each in rule
// order (the scanner's own table leaves out the quad rules); and the longest rule.
std::array<std::array<std::uint64_t, MAX_RULES / 64>, 256> every_rule_by_first;
int overlapping_longest = 0;

void prepare_overlapping(const RuleTable& rules) {
  const auto words = static_cast<std::size_t>((rules.count + 63) / 64);
  for (auto& bits : every_rule_by_first) std::fill_n(bits.begin(), words, 0);
  overlapping_longest = 0;
  for (int k = 0; k < rules.count; ++k) {
    const Rule& rule = rules.rules[static_cast<std::size_t>(k)];
    overlapping_longest = std::max(overlapping_longest, rule.length);
    for (int b = 0; b < 256; ++b) {
      if ((b & rule.mask[0]) != rule.value[0]) continue;
      every_rule_by_first[static_cast<std::size_t>(b)][static_cast<std::size_t>(k / 64)] |=
          std::uint64_t{1} << (k % 64);
    }
  }
}

// Every rule that matches at start, in rule order, each inside its own range and
// alignment; all of every rule's bytes are there or, at the end, as many as there are.
inline bool take_every_rule_at(Matcher& m, const unsigned char* window, int start, int limit,
                               std::int64_t window_offset) {
  const RuleTable& rules = m.rules;
  const unsigned char* const at = window + start;
  const auto& candidates = every_rule_by_first[at[0]];
  for (int word = 0; word * 64 < rules.count; ++word) {
    for (std::uint64_t rest = candidates[static_cast<std::size_t>(word)]; rest != 0;
         rest &= rest - 1) {
      const int k = word * 64 + __builtin_ctzll(rest);
      const auto index = static_cast<std::size_t>(k);
      const Rule& rule = rules.rules[index];
      if (start + rule.length > limit) continue;
      const int agreeing = agreeing_prefix_wide(rule, at, rule.length, 0);
      m.result.search_work += verify_cost(agreeing);
      if (agreeing < rule.length ||
          !rule_may_start(m.selections[index], rule, window_offset + start)) {
        continue;
      }
      if (!take(m, k, at, window_offset + start)) return false;
    }
  }
  return true;
}

// --overlapping: at each position every rule that matches there, in rule order, each
// on its own whatever the others matched, and then the next position. Nothing is
// copied: the pass only lists or counts. Positions are found by the one rule's offset
// pair, or where some rule may begin; the rest of the window is left for the next one
// where the longest rule would not fit in it.
Decided decide_overlapping(Matcher& m, const unsigned char* window, int pos, int limit, bool final,
                           std::int64_t window_offset) {
  const Scanner& scanner = m.scanner;
  const int s = m.rules.rules[0].length;
  const unsigned char* const last_test_end = m.readable_end - SCAN_WIDTH - s + 1;
  QueuedStarts queued;
  while (pos < limit) {
    if (!final && pos + overlapping_longest > limit) return {pos, true};
    if (m.plan.wide) {
      if (pos + s > limit) break;
      if (window + pos <= last_test_end) {
        const int fitting = std::min(SCAN_WIDTH, limit - s + 1 - pos);
        for (std::uint64_t rest = candidate_bits(scanner, window + pos) & low_bits(fitting);
             rest != 0; rest &= rest - 1) {
          const int start = pos + __builtin_ctzll(rest);
          if (!take_every_rule_at(m, window, start, limit, window_offset)) return {start, false};
        }
        pos += fitting;
        continue;
      }
      if (!take_every_rule_at(m, window, pos, limit, window_offset)) return {pos, false};
      ++pos;
      continue;
    }
    const int start = next_rules_start(scanner, window, pos, limit, queued);
    if (start >= limit) break;
    if (!final && start + overlapping_longest > limit) return {start, true};
    if (!take_every_rule_at(m, window, start, limit, window_offset)) return {start, false};
    pos = start + 1;
  }
  return {limit, true};
}

// How many bytes at the end of a window are left undecided for the next one.
struct WindowOutcome {
  int carried;
  bool ok;
};

void enter_segment(Matcher& m, std::int64_t offset);

// Decides the window [0, end) whose first byte is at window_offset; final when
// no byte follows it. Bytes outside the searched stretch go through unchanged.
WindowOutcome decide_window(Matcher& m, const unsigned char* window, int end, bool final,
                            std::int64_t window_offset) {
  const Plan& plan = m.plan;
  const auto from =
      static_cast<int>(std::clamp<std::int64_t>(plan.search_start - window_offset, 0, end));
  const bool range_ends_here = plan.search_end - window_offset <= end;
  const auto limit =
      static_cast<int>(std::clamp<std::int64_t>(plan.search_end - window_offset, from, end));
  if (!sink_copy(window, from)) return {0, false};
  const bool ends = final || range_ends_here;
  if (m.settings.matching != Matching::LeftmostFirst) {
    const auto decide =
        m.settings.matching == Matching::NoRetry ? decide_no_retry : decide_overlapping;
    const Decided decided = decide(m, window, from, limit, ends, window_offset);
    if (!decided.ok) return {0, false};
    if (decided.undecided < limit) return {end - decided.undecided, true};
    return {0, sink_copy(window + limit, end - limit)};
  }
  // The searched rules decide the starts up to the next pinned one or the segment's end;
  // at a pinned one every rule is tried, and so on.
  int pos = from;
  while (pos < limit) {
    if (segments.current == segments.count) break;  // no match starts from here on
    const std::int64_t segment_end = segments.start[static_cast<std::size_t>(segments.current + 1)];
    if (window_offset + pos >= segment_end) {
      enter_segment(m, window_offset + pos);
      continue;
    }
    const auto starts_end =
        static_cast<int>(std::clamp<std::int64_t>(segment_end - window_offset, pos, limit));
    const int q =
        plan.pinned ? static_cast<int>(std::clamp<std::int64_t>(
                          next_pinned_start(window_offset + pos) - window_offset, pos, starts_end))
                    : starts_end;
    if (q > pos) {
      if (m.rules.count == 0) {
        if (!sink_copy(window + pos, q - pos)) return {0, false};
        pos = q;
        continue;
      }
      const Decided decided = decide_leftmost_first(m, window, pos, q, limit, ends, window_offset);
      if (!decided.ok) return {0, false};
      if (decided.undecided < q) return {end - decided.undecided, true};
      pos = decided.undecided;
      continue;
    }
    const int winner = pinned_winner(m, window, q, limit, ends, window_offset);
    if (winner == -2) return {end - q, true};
    if (winner == -1) {
      if (!sink_copy(window + q, 1)) return {0, false};
      pos = q + 1;
      continue;
    }
    const auto index = static_cast<std::size_t>(winner);
    const Rule& rule = m.settings.rules->rules[index];
    if (!take_rule(m, winner, rule, selections[index], window + q, window_offset + q)) {
      return {0, false};
    }
    pos = q + rule.length;
  }
  return {0, sink_copy(window + pos, end - pos)};
}

// Whether some rule can still select a match that starts at next_offset or later.
bool some_rule_can_select(const Matcher& m, std::int64_t next_offset) {
  if (next_offset >= segments.start[static_cast<std::size_t>(segments.count)]) return false;
  const RuleTable& rules = *m.settings.rules;
  for (int k = 0; k < rules.count; ++k) {
    const auto index = static_cast<std::size_t>(k);
    const Selection& selection = selections[index];
    const bool below_max = m.result.selected[index] < selection.max;
    if (below_max && next_offset <= selection.range_end - rules.rules[index].length) return true;
  }
  return false;
}

// The rules' selections, each with its own options in place of the run's (or the
// caller's), their ranges counted from the pass's first byte. The classic rule's and
// --overlapping's ranges end where a match would start at start_limit; leftmost-first
// keeps them whole and stops every start there alike (Segments), so that the limit
// leaves the rules unranged.
void fill_selections(const PassSettings& settings, std::array<Selection, MAX_RULES>& chosen) {
  const std::int64_t origin = settings.origin;
  for (int k = 0; k < settings.rules->count; ++k) {
    const auto index = static_cast<std::size_t>(k);
    const Rule& rule = settings.rules->rules[index];
    Selection& selection = chosen[index];
    selection = settings.rule_selections != nullptr ? (*settings.rule_selections)[index]
                                                    : effective_selection(rule, settings.selection);
    selection.range_start = std::max<std::int64_t>(0, selection.range_start - origin);
    if (selection.range_end != NO_LIMIT) selection.range_end -= origin;
    if (settings.start_limit != NO_LIMIT && settings.matching != Matching::LeftmostFirst) {
      selection.range_end =
          std::min(selection.range_end, settings.start_limit - origin - 1 + rule.length);
    }
  }
}

// The most steps verifying may take at one position: of all the rules that accept
// the same first byte. Where it is within one position's credit the prefilter is
// linear as it is, and needs neither the budget's accounting nor the automaton
// (the 16 text rules: 3 steps, for POST, PUT and PATCH).
std::int64_t most_verifying_at_one_position(const RuleTable& rules) {
  std::array<std::int64_t, 256> steps{};
  for (int k = 0; k < rules.count; ++k) {
    const Rule& rule = rules.rules[static_cast<std::size_t>(k)];
    for (int b = 0; b < 256; ++b) {
      if ((b & rule.mask[0]) == rule.value[0]) {
        steps[static_cast<std::size_t>(b)] += verify_cost(rule.length - 1);
      }
    }
  }
  return *std::max_element(steps.begin(), steps.end());
}

// Leaves the pinned rules out of the search (leftmost-first only: the classic rule
// has no range of its own): fills pins and pinned_rule.
void find_pinned(const PassSettings& settings) {
  const RuleTable& rules = *settings.rules;
  pins.count = 0;
  pins.passed = 0;
  for (int k = 0; k < rules.count; ++k) {
    const auto index = static_cast<std::size_t>(k);
    const Selection& selection = selections[index];
    const std::int64_t last = selection.range_end - rules.rules[index].length;
    pinned_rule[index] = settings.matching == Matching::LeftmostFirst &&
                         selection.range_end != NO_LIMIT &&
                         last - selection.range_start < PINNED_MOST_STARTS;
    // A rule whose range is shorter than it can match nowhere.
    if (pinned_rule[index] && last >= selection.range_start) {
      pins.at[static_cast<std::size_t>(pins.count++)] = {selection.range_start, last, k};
    }
  }
  std::sort(pins.at.begin(), pins.at.begin() + pins.count, [](const Pin& a, const Pin& b) {
    return a.first != b.first ? a.first < b.first : a.rule < b.rule;
  });
}

// Whether the pass maps its input rather than reading it (input.h): where it writes
// unchanged spans straight out of the mapping (a copy not compared), or where every rule
// is pinned, so that only the pages at their offsets are ever touched (the zeros-256
// patch's 1,000 pinned rules: --count 4 ms mapped, 14 ms read). Where every byte is
// searched and none copied out, a read into the pass's buffer, searched while it is in
// the cache, costs less than faulting fresh mapped pages in: a 4 GiB file's --count
// 246 to 182 ms (user time 197 to 41 ms), --overwrite of 1 GiB 96 to 57 ms.
bool maps_input(const PassSettings& settings) {
  if (settings.output == PassOutput::Copy && settings.compare_fd < 0) return true;
  for (int k = 0; k < settings.rules->count; ++k) {
    if (!pinned_rule[static_cast<std::size_t>(k)]) return false;
  }
  return true;
}

// What the plan knows of all the rules: whether the pass is plain, the stretch searched
// and whether some rule is pinned.
Plan make_plan(const PassSettings& settings) {
  const RuleTable& all = *settings.rules;
  Plan plan;
  // A range's pass (start_limit) needs where its last match ended, for resume_offset,
  // which the plain path's matches do not note.
  plan.plain = settings.verbosity == 0 && settings.output == PassOutput::Copy &&
               settings.on_match == nullptr && settings.start_limit == NO_LIMIT;
  plan.search_start = NO_LIMIT;
  plan.search_end = 0;
  for (int k = 0; k < all.count; ++k) {
    const auto index = static_cast<std::size_t>(k);
    const Rule& rule = all.rules[index];
    const Selection& selection = selections[index];
    if (rule.find_only || rule.replace_mask_length > 0) plan.plain = false;
    if (selection.skip != 0 || selection.max != NO_LIMIT || selection.align != 1) {
      plan.plain = false;
    }
    plan.search_start = std::min(plan.search_start, selection.range_start);
    plan.search_end = std::max(plan.search_end, selection.range_end);
    if (pinned_rule[index]) plan.pinned = true;
  }
  return plan;
}

// The first start of a rule past its range (NO_LIMIT: none), from the pass's first byte.
std::int64_t starts_end_of(const Selection& selection, const Rule& rule) {
  return selection.range_end == NO_LIMIT ? NO_LIMIT : selection.range_end - rule.length + 1;
}

// Cuts the pass into segments where the searched rules' starts begin and end (see
// Segments), up to starts_end; leftmost-first only. The stretch searched is in plan.
void make_segments(const PassSettings& settings, const Plan& plan, std::int64_t starts_end) {
  segments.count = 1;
  segments.current = 0;
  segments.start[0] = 0;
  const RuleTable& rules = *settings.rules;
  int n = 0;
  for (int k = 0; k < rules.count && settings.matching == Matching::LeftmostFirst; ++k) {
    const auto index = static_cast<std::size_t>(k);
    if (pinned_rule[index]) continue;
    const Selection& selection = selections[index];
    if (selection.range_start > plan.search_start) {
      boundaries[static_cast<std::size_t>(n++)] = selection.range_start;
    }
    // A range that ends with the stretch searched is kept by the window's limit.
    if (selection.range_end != plan.search_end) {
      boundaries[static_cast<std::size_t>(n++)] = starts_end_of(selection, rules.rules[index]);
    }
  }
  std::sort(boundaries.begin(), boundaries.begin() + n);
  const std::int64_t least = settings.least_segment > 0 ? settings.least_segment : LEAST_SEGMENT;
  std::int64_t last = plan.search_start;  // the last cut, or where searching begins
  for (int i = 0; i < n && segments.count < MOST_SEGMENTS; ++i) {
    const std::int64_t cut = boundaries[static_cast<std::size_t>(i)];
    if (cut - last < least || starts_end - cut < least) continue;
    segments.start[static_cast<std::size_t>(segments.count++)] = cut;
    last = cut;
  }
  segments.start[static_cast<std::size_t>(segments.count)] = starts_end;
}

// The rules searched in segment k: those not pinned that may start inside it (the classic
// rule and --overlapping: every rule, each held to its range as it is tried). They are
// the run's table itself where that is every rule and the pass has one segment.
// ranged: some of them may not start at every start of the segment, or have an alignment.
const RuleTable& choose_searched(const PassSettings& settings, const Plan& plan, int k,
                                 bool& ranged) {
  const RuleTable& rules = *settings.rules;
  const std::int64_t first =
      std::max(plan.search_start, segments.start[static_cast<std::size_t>(k)]);
  const std::int64_t end = segments.start[static_cast<std::size_t>(k + 1)];
  ranged = false;
  int searched = 0;
  for (int j = 0; j < rules.count; ++j) {
    const auto index = static_cast<std::size_t>(j);
    const Selection& selection = selections[index];
    const std::int64_t past = starts_end_of(selection, rules.rules[index]);
    const bool outside = selection.range_start >= end || past <= first;
    if (pinned_rule[index] || (outside && settings.matching == Matching::LeftmostFirst)) continue;
    if (selection.range_start > first || selection.align != 1 ||
        (selection.range_end != plan.search_end && past < end)) {
      ranged = true;
    }
    searched_selections[static_cast<std::size_t>(searched)] = selection;
    original_index[static_cast<std::size_t>(searched++)] = static_cast<std::uint16_t>(j);
  }
  if (searched == rules.count && segments.count == 1) return rules;
  searched_table.count = searched;
  for (int n = 0; n < searched; ++n) {
    searched_table.rules[static_cast<std::size_t>(n)] =
        rules.rules[original_index[static_cast<std::size_t>(n)]];
  }
  return searched_table;
}

// The plan's way of searching the rules chosen.
// known_linear: Plan::linear for these rules, already known (-1: not).
void plan_search(Plan& plan, const PassSettings& settings, const RuleTable& rules, bool ranged,
                 int known_linear = -1) {
  plan.ranged = ranged;
  plan.wide = rules.count == 1;
  plan.pairs = rules.count > 1;
  plan.linear = known_linear >= 0
                    ? known_linear == 1
                    : rules.count > 0 && settings.matching == Matching::LeftmostFirst &&
                          most_verifying_at_one_position(rules) > VERIFY_CREDIT_PER_BYTE;
  // A batch queues matches without a look at ranges: the one rule's is the stretch searched.
  plan.batched = plan.plain && !plan.ranged && rules.count == 1 &&
                 rules.rules[0].length <= WIDE_SEARCH &&
                 rules.rules[0].replacement_length <= COPY_SLACK;
}

Plan pass_plan;

// Makes the segment that holds offset the current one, with its rules, plan and scanner,
// the verification credit full and the automaton to be made again. Past the last
// segment (no match starts there) nothing is searched.
void enter_segment(Matcher& m, std::int64_t offset) {
  int k = segments.current;
  while (k < segments.count && segments.start[static_cast<std::size_t>(k + 1)] <= offset) ++k;
  segments.current = k;
  if (k == segments.count) return;
  bool ranged = false;
  const RuleTable& rules = choose_searched(m.settings, pass_plan, k, ranged);
  plan_search(pass_plan, m.settings, rules, ranged);
  scanner_made_for = nullptr;
  if (rules.count > 0) make_scanner(rules, true, scanner);
  m.credit = VERIFY_CREDIT_CAP;
  m.linear_kind = LinearKind::None;
  m.linear_prepared = false;
  m.linear_active = false;
}

// ---------------------------------------------------------------- holes ---
// A hole of a sparse file is a run of zeros of known length, which the pass steps
// over rather than reads where that is sure to decide it as reading would: where no
// rule can match inside zeros there. A match that starts inside the hole more than
// the longest rule's length before its end lies in zeros whole; so where no rule
// matching zeros may start from the first undecided byte to some offset, nothing
// starts before it either, and the pass goes on there with nothing carried, the
// bytes between going through as zeros. Rules that match zeros (every fixed bit
// zero) bound the step by the first start their own ranges allow; the middle of a
// hole such a rule may match in is read. Leftmost-first and overlapping matching try
// every position, so the pass may go on at any of them. The classic rule tries a
// position only after the byte its last attempt failed at: in zeros its attempts are
// `step` bytes apart (its leading bytes that zeros agree with, and one), so the
// step lands on one of them, counted from the first undecided byte (where an attempt
// begins) or from the start of the searched stretch, whichever is later.
struct HoleSkip {
  bool allowed = false;
  int longest = 1;
  int step = 1;
  int zero_rules = 0;
  std::array<std::uint16_t, MAX_RULES> zero_rule{};
};
HoleSkip hole_skip;

bool matches_zeros(const Rule& rule) {
  for (int j = 0; j < rule.length; ++j) {
    if (rule.value[j] != 0) return false;
  }
  return true;
}

void prepare_hole_skip(const PassSettings& settings) {
  const RuleTable& rules = *settings.rules;
  HoleSkip& h = hole_skip;
  h.allowed = true;
  h.longest = 1;
  h.step = 1;
  h.zero_rules = 0;
  for (int k = 0; k < rules.count; ++k) {
    const Rule& rule = rules.rules[static_cast<std::size_t>(k)];
    h.longest = std::max(h.longest, rule.length);
    if (settings.matching != Matching::NoRetry && matches_zeros(rule)) {
      h.zero_rule[static_cast<std::size_t>(h.zero_rules++)] = static_cast<std::uint16_t>(k);
    }
  }
  if (settings.matching == Matching::NoRetry) {
    const Rule& rule = rules.rules[0];
    int agreeing = 0;
    while (agreeing < rule.length && rule.value[agreeing] == 0) ++agreeing;
    h.step = agreeing + 1;
    // An aligned rule's attempts in zeros are not evenly spaced from any offset.
    h.allowed = agreeing < rule.length && (agreeing == 0 || selections[0].align == 1);
  }
}

// Where the pass may go on past the hole that holds next (its first undecided byte),
// or next itself. searching: some rule may still be selected.
std::int64_t past_hole(const Matcher& m, Input& input, std::int64_t next, bool searching) {
  if (searching && !hole_skip.allowed) return next;
  const std::int64_t hole_end = input_hole_end(input, next);
  if (hole_end < 0) return next;
  std::int64_t to = hole_end - hole_skip.longest;
  // A range's pass ends at its limit, searching or not; the classic rule's tries its first
  // attempt past the limit itself (resume_offset), so it steps no further until then.
  const bool attempt_to_come =
      m.settings.matching == Matching::NoRetry && m.first_attempt_past_limit < 0;
  if (next < m.start_limit || attempt_to_come) to = std::min(to, m.start_limit);
  if (searching) {
    for (int n = 0; n < hole_skip.zero_rules; ++n) {
      const auto k = static_cast<std::size_t>(hole_skip.zero_rule[static_cast<std::size_t>(n)]);
      const Selection& selection = selections[k];
      if (selection.range_end - m.settings.rules->rules[k].length < next) continue;
      to = std::min(to, std::max(selection.range_start, next));
    }
    // Before the stretch searched nothing is tried: the classic rule begins afresh there.
    if (hole_skip.step > 1 && to > m.plan.search_start) {
      const std::int64_t base = std::max(next, m.plan.search_start);
      to = to > base ? base + (to - base) / hole_skip.step * hole_skip.step : next;
    }
  }
  return std::max(to, next);
}

// Whether the pass may come to a point where no rule can select another match:
// some rule has a --max or a range that ends.
bool may_stop_early(const RuleTable& rules, const std::array<Selection, MAX_RULES>& chosen) {
  for (int k = 0; k < rules.count; ++k) {
    const Selection& selection = chosen[static_cast<std::size_t>(k)];
    if (selection.max == NO_LIMIT && selection.range_end == NO_LIMIT) return false;
  }
  return true;
}

// REBYTE_TRACE=1 in the environment: a line a pass on standard error naming the way it
// took, so that a benchmark or a bug report shows what ran. Read once.
// A plain static, not a guarded local one: a guard would pull in the C++ runtime library.
bool tracing() {
  static int wanted = -1;  // -1: not read yet
  if (wanted < 0) {
    const char* value = std::getenv("REBYTE_TRACE");
    wanted = value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0 ? 1 : 0;
  }
  return wanted == 1;
}

// "plan: rules, quads and pairs, pinned 22; input: mapped; output: writev"
void trace_pass(const Matcher& m, bool mapped) {
  std::array<char, 256> line{};
  std::size_t used = 0;
  const auto add = [&](const char* text) {
    const int n = std::snprintf(line.data() + used, line.size() - used, "%s", text);
    if (n > 0) used = std::min(line.size() - 1, used + static_cast<std::size_t>(n));
  };
  const Plan& plan = m.plan;
  const Scanner& scanner = m.scanner;
  add("plan: ");
  if (m.settings.matching == Matching::NoRetry) {
    add("classic rule");
  } else if (m.rules.count == 0) {
    add("no rule searched");
  } else {
    add(plan.wide ? "one rule" : "rules");
  }
  if (plan.wide) add(", wide");
  if (plan.pairs) {
    add(scanner.quad_count == 0    ? (scanner.nibble_bytes > 0 ? ", nibble tables" : ", pair table")
        : !scanner.other_rules     ? ", quads"
        : scanner.nibble_bytes > 0 ? ", quads and nibble tables"
                                   : ", quads and pairs");
  }
  if (plan.pairs && scanner.atom_count > 0) {
    std::array<char, 32> atoms{};
    std::snprintf(atoms.data(), atoms.size(), ", atoms %d", scanner.atom_count);
    add(atoms.data());
  }
  if (plan.batched) add(", batched");
  if (plan.ranged) add(", ranged");
  if (m.linear_prepared && m.linear_kind != LinearKind::None) {
    add(m.linear_kind == LinearKind::Exact ? ", automaton (exact)" : ", automaton (masked)");
  }
  if (plan.pinned) {
    std::array<char, 32> pinned{};
    // Those that may begin where this pass tries starts (a split file's range).
    const std::int64_t starts_end = segments.start[static_cast<std::size_t>(segments.count)];
    int inside = 0;
    for (int i = 0; i < pins.count; ++i) {
      const Pin& pin = pins.at[static_cast<std::size_t>(i)];
      if (pin.last >= 0 && pin.first < starts_end) ++inside;
    }
    std::snprintf(pinned.data(), pinned.size(), ", pinned %d", inside);
    add(pinned.data());
  }
  if (segments.count > 1) {
    std::array<char, 32> cut{};
    std::snprintf(cut.data(), cut.size(), ", segments %d", segments.count);
    add(cut.data());
  }
  add(mapped ? "; input: mapped" : "; input: read");
  if (m.result.hole_bytes > 0) add(", holes stepped over");
  const PassSettings& settings = m.settings;
  switch (settings.output) {
    case PassOutput::Copy:
      add(settings.compare_fd >= 0     ? "; output: compared"
          : m.result.kernel_copied > 0 ? "; output: writev, copy_file_range"
                                       : "; output: writev");
      break;
    case PassOutput::Count:
      add("; output: none");
      break;
    case PassOutput::List:
      add("; output: listing");
      break;
    case PassOutput::Overwrite:
      add("; output: in place");
      break;
  }
  add("\n");
  std::fputs(line.data(), stderr);
}

// A fresh result, but for the counts of rules past the table's: clearing all MAX_RULES of
// them (32 KiB, twice through a temporary) was 2.5% of a --count of 15,105 libraries.
void clear_result(PassResult& result, int rule_count) {
  static_assert(std::is_standard_layout_v<PassResult> && std::is_trivially_copyable_v<PassResult>);
  static_assert(offsetof(PassResult, selected) == 0, "the counts come first");
  static constexpr PassResult fresh{};
  constexpr std::size_t rest = offsetof(PassResult, total_selected);
  std::fill_n(result.selected.begin(), rule_count, 0);
  std::memcpy(reinterpret_cast<char*>(&result) + rest, reinterpret_cast<const char*>(&fresh) + rest,
              sizeof(PassResult) - rest);
}

}  // namespace

// The variant this file was compiled as, from the compiler's target options.
const char* compiled_scan_variant() {
  return REBYTE_SCAN_NAME;
}

int few_rules_most() {
  return FEW_RULES_MOST;
}

void run_pass(const PassSettings& settings, PassResult& result) {
  clear_result(result, settings.rules->count);
  sink_begin(settings, result);
  std::fill_n(found.begin(), settings.rules->count, 0);
  fill_selections(settings, selections);
  find_pinned(settings);
  pass_plan = make_plan(settings);
  const bool limited =
      settings.start_limit != NO_LIMIT && settings.matching == Matching::LeftmostFirst;
  make_segments(settings, pass_plan, limited ? settings.start_limit - settings.origin : NO_LIMIT);
  bool ranged = false;
  const RuleTable& searched = choose_searched(settings, pass_plan, 0, ranged);
  // The same whole table as the pass before, under rules_fixed: its scanner is made
  // already (16 rules over 15,105 libraries: making it again was 19% of the run).
  const bool atoms = settings.matching == Matching::LeftmostFirst;
  const bool made = settings.rules_fixed && &searched == settings.rules &&
                    scanner_made_for == settings.rules && scanner_atoms == atoms;
  plan_search(pass_plan, settings, searched, ranged, made ? int{scanner_linear} : -1);
  if (!made) {
    scanner_made_for = nullptr;
    if (searched.count > 0) make_scanner(searched, atoms, scanner);
    if (settings.rules_fixed && &searched == settings.rules) {
      scanner_made_for = settings.rules;
      scanner_atoms = atoms;
      scanner_linear = pass_plan.linear;
    }
  }
  if (settings.matching == Matching::Overlapping) prepare_overlapping(searched);
  Matcher m{settings,       searched, pass_plan, scanner, result, searched_selections,
            original_index, found};
  if (settings.start_limit != NO_LIMIT) {
    m.start_limit = settings.start_limit - settings.origin;
    if (settings.matching == Matching::NoRetry) {
      m.decide_until = m.start_limit - 1 + settings.rules->rules[0].length;
    }
  }
  const bool may_stop = limited || may_stop_early(*settings.rules, selections);
  prepare_hole_skip(settings);

  Input input;
  input_begin(input, settings.input_fd, maps_input(settings), settings.input_status);
  input_find_holes(input);
  Window& window = input.window;
  bool searching = true;
  std::int64_t copied_until = -1;  // a range's compared copy: where its output stopped
  // Inside a hole, the undecided bytes included: on past it where that decides alike.
  // Where the pass goes on; -1 when writing the zeros failed.
  const auto step_over_hole = [&](std::int64_t next_offset) -> std::int64_t {
    const std::int64_t past = past_hole(m, input, next_offset, searching);
    if (past <= next_offset || !input_skip(input, past, result)) return next_offset;
    result.hole_bytes += past - next_offset;
    m.attempt_offset = -1;
    return sink_zeros(past - next_offset) ? past : -1;
  };
  // A pass may begin inside a hole (a range of a split file).
  for (bool ok = step_over_hole(0) >= 0; ok;) {
    next_window(input, result);
    if (result.input_changed) break;
    if (settings.on_progress != nullptr) settings.on_progress(result.bytes_read);
    const std::int64_t window_offset = result.bytes_read - window.end;
    m.readable_end = window.readable_end;
    sink_window(window.bytes, window_offset);
    const WindowOutcome outcome =
        searching ? decide_window(m, window.bytes, window.end, window.final, window_offset)
                  : WindowOutcome{0, sink_copy(window.bytes, window.end)};
    if (!outcome.ok) break;
    // Gathered bytes can wait for more; an output that fits obuf leaves in one write at the end.
    if ((window.final || sink.direct) && !sink_flush()) {
      result.write_failed_at_end = window.final;
      break;
    }
    window.carried = outcome.carried;
    if (window.final) break;
    if (settings.stop != nullptr && *settings.stop != 0) {
      result.halted = true;
      break;
    }
    const std::int64_t next_offset = step_over_hole(window_offset + window.end - outcome.carried);
    if (next_offset < 0) break;
    if (searching && may_stop && next_offset >= m.decide_until &&
        !some_rule_can_select(m, next_offset)) {
      // Nothing more can change: the rest is copied as it is, or not read at all.
      result.stopped_early = true;
      searching = false;
      if (settings.output != PassOutput::Copy) break;
    }
    if (!searching && settings.start_limit != NO_LIMIT && next_offset >= m.start_limit) {
      // A range's output ends with its matching, at its limit or past it; the rest is the
      // next range's.
      copied_until = next_offset;
      sink_flush();
      break;
    }
  }
  input_end(input, result);
  for (int k = 0; k < settings.rules->count; ++k) {
    result.total_selected += result.selected[static_cast<std::size_t>(k)];
  }
  if (settings.start_limit != NO_LIMIT) {
    // Leftmost-first tries every position not inside a match. The classic rule tries
    // only where an attempt can begin: with none before the last start a match could
    // have (start_limit - 1 + its length), the first one is at or past there alike.
    // Leftmost-first: a pass that stopped early has no match to come before the limit.
    const bool past_every_range =
        result.stopped_early && settings.matching == Matching::LeftmostFirst;
    const std::int64_t limit =
        past_every_range ? m.start_limit : std::min(m.start_limit, result.bytes_read);
    std::int64_t resume = std::max(limit, m.last_end);
    if (settings.matching == Matching::NoRetry) {
      resume = m.first_attempt_past_limit >= 0
                   ? m.first_attempt_past_limit
                   : std::clamp<std::int64_t>(m.start_limit - 1 + settings.rules->rules[0].length,
                                              0, result.bytes_read);
    }
    result.resume_offset = settings.origin + resume;
    if (settings.output == PassOutput::Copy) {
      // Of the output, only what comes before resume is this range's: the bytes after it
      // were copied as they are.
      const std::int64_t copied = copied_until >= 0 ? copied_until : result.bytes_read;
      result.output_bytes -= std::max<std::int64_t>(0, copied - resume);
      if (result.first_difference >= settings.compare_offset + result.output_bytes) {
        result.first_difference = -1;
      }
    }
  }
  if (tracing()) trace_pass(m, input.was_mapped);
}

}  // namespace REBYTE_SCAN_NS
