// The pass, in parts that meet in run_pass:
//   input   (input.h):   windows of bytes from the input descriptor;
//   scanner (scanner.h): where in a stretch of bytes a match can start;
//   matcher (here):      decides matches from those starts, by the run's matching rule;
//   sink    (sink.h):    where decided bytes go: the output descriptor, nowhere, or back into the
//   file.
// The way through them is chosen once per pass, in make_plan.
#include "pass.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "input.h"
#include "scanner.h"
#include "sink.h"

namespace REBYTE_SCAN_NS {
namespace {

// ----------------------------------------------------------------- plan ----
// Chosen once per pass from the settings:
//
//   plain          no reports, no listing, no match hook, every match selected, output copied,
//                  no find-only rule and no replace mask: a match only queues its
//                  replacement (every benchmark data set of the README).
//   wide           one rule: positions are decided 64 at a time by the first/last
//                  byte prefilter (random, dense, text, the two length-changing sets).
//   pairs          several rules: the two-byte table finds the starts (the 16-rule
//                  and 64-rule sets).
//   batched        one rule, plain, with a search string and a replacement of at most
//                  16 bytes: when no start (classic) or match (rules) lies inside another, all
//                  matches of 64 positions are queued together with fixed-size copies
//                  (dense and text; in one run dense went from 4.6 to 2.5 times cat's time).
//   ranged         some rule has a range of its own, narrower than the stretch searched:
//                  each rule is accepted at a position only inside its range.
//   search_start,  the stretch searched: the union of the rules' ranges.
//   search_end
struct Plan {
  bool plain = false;
  bool wide = false;
  bool pairs = false;
  bool batched = false;
  bool ranged = false;
  std::int64_t search_start = 0;
  std::int64_t search_end = NO_LIMIT;
};

// -------------------------------------------------------------- matcher ----
// What the matcher works with, handed to each of its functions. The tables are
// static storage: the scanner alone is over 64 KiB.
struct Matcher {
  const PassSettings& settings;
  const RuleTable& rules;
  const Plan& plan;
  const Scanner& scanner;
  PassResult& result;
  std::array<Selection, MAX_RULES>& selections;  // each rule's, its own options applied
  std::array<std::int64_t, MAX_RULES>& found;    // matches found per rule, selected or not
  const unsigned char* readable_end = nullptr;   // of the window being decided
};

Scanner scanner;
std::array<Selection, MAX_RULES> selections;
std::array<std::int64_t, MAX_RULES> found;

// Whether rule may match at first_offset: all of it inside its range.
inline bool rule_may_start(const Selection& selection, const Rule& rule,
                           std::int64_t first_offset) {
  return first_offset >= selection.range_start && first_offset <= selection.range_end - rule.length;
}

// How many bytes from at, at most min(rule length, available), agree with the rule.
inline int agreeing_prefix(const Rule& rule, const unsigned char* at, int available) {
  const int limit = std::min(rule.length, available);
  int j = 0;
  while (j < limit && (at[j] & rule.mask[j]) == rule.value[j]) ++j;
  return j;
}

// A match of rule k at `at`: selected ones go to the sink, the others through unchanged.
inline bool take(Matcher& m, int k, const unsigned char* at, std::int64_t first_offset) {
  const auto index = static_cast<std::size_t>(k);
  const Rule& rule = m.rules.rules[index];
  if (m.plan.plain) {
    ++m.result.selected[index];
    return sink_put(rule.replacement, rule.replacement_length);
  }
  const Selection& selection = m.selections[index];
  const std::int64_t nth = ++m.found[index];
  if (nth <= selection.skip || nth - selection.skip > selection.max) {
    return sink_copy(at, rule.length);
  }
  ++m.result.selected[index];
  return sink_match(k, at, first_offset);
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
// agrees, at least), or NOT_INDEPENDENT (which
// 64 matches of a one-byte rule also read as: they then go the ordinary way).
constexpr std::uint64_t NOT_INDEPENDENT = ~std::uint64_t{0};
inline std::uint64_t batch_matches(const Matcher& m, const unsigned char* window, int base,
                                   std::uint64_t starts, std::uint64_t whole) {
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
// keeps nothing (dense input has 2 to 4 a batch).
inline bool queue_batch(Matcher& m, const unsigned char* window, int base, std::uint64_t matched,
                        int& copied) {
  const Rule& rule = m.rules.rules[0];
  const int s = rule.length;
  const unsigned char* const R = rule.replacement;
  const int r = rule.replacement_length;
  std::int64_t& selected = m.result.selected[0];
  if (!sink_reserve(BATCH_ROOM + DIRECT_SPAN)) return false;
  // A long run before the first match: written straight from the window when it is
  // long enough, otherwise moved 64 bytes at a time until what is left is short.
  const int first_start = base + __builtin_ctzll(matched);
  if (first_start - copied >= DIRECT_SPAN) {
    if (!sink_copy(window + copied, first_start - copied)) return false;
    copied = first_start;
  }
  for (; first_start - copied > SCAN_WIDTH; copied += SCAN_WIDTH) {
    std::memcpy(sink_cursor(), window + copied, SCAN_WIDTH);
    sink_commit(SCAN_WIDTH);
  }
  constexpr int UNROLLED = 4;
  if (sink_room() >= BATCH_ROOM + UNROLLED * (SCAN_WIDTH + COPY_SLACK)) {
    for (int step = 0; step < UNROLLED; ++step) {
      const int keep = matched != 0 ? -1 : 0;  // all bits, or none: masks, not multiplies
      const int start = base + __builtin_ctzll(matched | (std::uint64_t{1} << 63));
      const int pending = (start - copied) & keep;
      copy_run_then(sink_cursor(), window + copied, pending, R);
      sink_commit((pending + r) & keep);
      copied += (start + s - copied) & keep;
      selected -= keep;
      matched &= matched - 1;
    }
  }
  for (; matched != 0; matched &= matched - 1) {
    ++selected;
    const int start = base + __builtin_ctzll(matched);
    const int pending = start - copied;
    if (pending <= SCAN_WIDTH && sink_room() >= BATCH_ROOM) {
      copy_run_then(sink_cursor(), window + copied, pending, R);
      sink_commit(pending + r);
    } else if (!sink_copy(window + copied, pending) || !sink_put(R, r)) {
      return false;
    }
    copied = start + s;
  }
  return true;
}

inline Batch queue_independent_matches(Matcher& m, const unsigned char* window, int base,
                                       std::uint64_t starts, std::uint64_t whole, int& copied) {
  const std::uint64_t matched = batch_matches(m, window, base, starts, whole);
  if (matched == NOT_INDEPENDENT) return Batch::NotIndependent;
  if (matched == 0) return Batch::Queued;
  return queue_batch(m, window, base, matched, copied) ? Batch::Queued : Batch::WriteFailed;
}

// Past 64 positions without a start (or, for rules, a candidate): when the first
// byte is exact, the C library's memchr reaches the next one sooner than 64-byte steps.
inline int skip_past_no_starts(const Scanner& scanner, const unsigned char* window, int pos,
                               int limit) {
  if (!scanner.exact_first || pos >= limit) return pos;
  const void* next =
      std::memchr(window + pos, scanner.first.value, static_cast<std::size_t>(limit - pos));
  return next == nullptr ? limit
                         : static_cast<int>(static_cast<const unsigned char*>(next) - window);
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
  while (pos < limit) {
    pos = skip_quiet_blocks(scanner, window, pos, quiet_end, scanner.tail);
    if (pos >= limit) break;
    const int base = pos;
    const std::uint64_t starts = start_bits(scanner, window + base) & low_bits(limit - base);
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
    for (std::uint64_t rest = starts; rest != 0; rest &= rest - 1) {
      const int bit = __builtin_ctzll(rest);
      const int start = base + bit;
      if (start < pos) continue;  // inside an earlier attempt or match
      const bool candidate = ((whole >> bit) & 1) != 0;
      const bool fits = start + s <= limit;
      // No other start within the attempt: known only when it ends in these 64 bytes.
      const bool alone = bit + s <= SCAN_WIDTH && ((starts >> bit >> 1) & low_bits(s - 1)) == 0;
      if (tested && fits && !candidate && alone) continue;
      const int j = candidate && rule_agrees(scanner, rule, 0, window + start)
                        ? s
                        : agreeing_prefix(rule, window + start, limit - start);
      if (j == s) {
        if (!sink_copy(window + copied, start - copied) ||
            !take(m, 0, window + start, window_offset + start)) {
          return {start, false};
        }
        pos = copied = start + s;
      } else if (start + j == limit) {
        if (!final) return {start, sink_copy(window + copied, start - copied)};
        pos = limit;  // the attempt ends with the data: its bytes go through
        break;
      } else {
        pos = start + j + 1;  // the failed byte goes through and is not tried again
      }
    }
    pos = std::max(pos, base + SCAN_WIDTH);
  }
  return {limit, sink_copy(window + copied, limit - copied)};
}

// Tries the rules in order at start (first_offset in the input); returns the
// winner, -1 for none, or -2 when an earlier rule may still match once more
// bytes arrive. A rule outside its own range does not take part.
inline int first_rule_at(const Matcher& m, const unsigned char* at, int available, bool final,
                         std::int64_t first_offset) {
  const RuleTable& rules = m.rules;
  const Scanner& scanner = m.scanner;
  const auto in_range = [&](int k) {
    const auto index = static_cast<std::size_t>(k);
    return !m.plan.ranged || rule_may_start(m.selections[index], rules.rules[index], first_offset);
  };
  if (available >= scanner.longest && rules.count > 1) {
    // All of every rule is there: only the rules that accept the first byte are tried.
    const auto& candidates = scanner.rules_by_first[at[0]];
    for (int word = 0; word * 64 < rules.count; ++word) {
      for (std::uint64_t rest = candidates[static_cast<std::size_t>(word)]; rest != 0;
           rest &= rest - 1) {
        const int k = word * 64 + __builtin_ctzll(rest);
        if (rule_agrees(scanner, rules.rules[static_cast<std::size_t>(k)], k, at) && in_range(k)) {
          return k;
        }
      }
    }
    return -1;
  }
  for (int k = 0; k < rules.count; ++k) {
    if (!in_range(k)) continue;
    const Rule& rule = rules.rules[static_cast<std::size_t>(k)];
    const int j = agreeing_prefix(rule, at, available);
    if (j == rule.length) return k;
    if (j == available && !final) return -2;
  }
  return -1;
}

// Rules: at each position the first rule that matches there wins; where none
// does, the byte goes through and matching goes on at the next byte. With one
// rule only positions where its first and last bytes agree are tried; with
// several, positions whose first two bytes can begin one.
Decided decide_leftmost_first(Matcher& m, const unsigned char* window, int pos, int limit,
                              bool final, std::int64_t window_offset) {
  const RuleTable& rules = m.rules;
  const Scanner& scanner = m.scanner;
  const Plan& plan = m.plan;
  const int s = rules.rules[0].length;
  const unsigned char* const last_test_end = m.readable_end - SCAN_WIDTH - s + 1;
  // Blocks of positions at which the whole pattern fits before limit, and readable.
  const int quiet_end = static_cast<int>(
      std::min<std::ptrdiff_t>(limit - s + 1, last_test_end - window + SCAN_WIDTH));
  int copied = pos;
  while (pos < limit) {
    if (plan.wide) pos = skip_quiet_blocks(scanner, window, pos, quiet_end, 0);
    int start = pos;
    if (plan.wide && pos + s <= limit && window + pos <= last_test_end) {
      // Whole 64-position steps while the pattern fits before limit.
      const std::uint64_t fit = low_bits(limit - s + 1 - pos);
      const std::uint64_t candidates = candidate_bits(scanner, window + pos) & fit;
      if (candidates == 0) {
        pos += std::min(SCAN_WIDTH, limit - s + 1 - pos);
        pos = skip_past_no_starts(scanner, window, pos, limit - s + 1);
        continue;
      }
      if (plan.batched && pos + SCAN_WIDTH <= limit) {
        const int base = pos;
        const Batch batch = queue_independent_matches(m, window, base, 0, candidates, copied);
        if (batch == Batch::WriteFailed) return {base, false};
        if (batch == Batch::Queued) {
          pos = std::max(copied, base + SCAN_WIDTH + 1 - s);
          continue;
        }
      }
      start = pos + __builtin_ctzll(candidates);
    } else if (plan.pairs) {
      start = next_pair_start(scanner, window, pos, limit);
      if (start >= limit) break;
    }
    const int winner =
        first_rule_at(m, window + start, limit - start, final, window_offset + start);
    if (winner == -2) return {start, sink_copy(window + copied, start - copied)};
    if (winner == -1) {
      pos = start + 1;
      continue;
    }
    if (!sink_copy(window + copied, start - copied) ||
        !take(m, winner, window + start, window_offset + start)) {
      return {start, false};
    }
    pos = copied = start + rules.rules[static_cast<std::size_t>(winner)].length;
  }
  return {limit, sink_copy(window + copied, limit - copied)};
}

// How many bytes at the end of a window are left undecided for the next one.
struct WindowOutcome {
  int carried;
  bool ok;
};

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
  const auto decide =
      m.settings.matching == Matching::NoRetry ? decide_no_retry : decide_leftmost_first;
  const Decided decided = decide(m, window, from, limit, final || range_ends_here, window_offset);
  if (!decided.ok) return {0, false};
  if (decided.undecided < limit) return {end - decided.undecided, true};
  return {0, sink_copy(window + limit, end - limit)};
}

// Whether some rule can still select a match that starts at next_offset or later.
bool some_rule_can_select(const Matcher& m, std::int64_t next_offset) {
  for (int k = 0; k < m.rules.count; ++k) {
    const auto index = static_cast<std::size_t>(k);
    const Selection& selection = m.selections[index];
    const bool below_max = m.result.selected[index] < selection.max;
    if (below_max && next_offset <= selection.range_end - m.rules.rules[index].length) return true;
  }
  return false;
}

// The rules' selections, each with its own options in place of the run's.
void fill_selections(const PassSettings& settings, std::array<Selection, MAX_RULES>& chosen) {
  for (int k = 0; k < settings.rules->count; ++k) {
    const auto index = static_cast<std::size_t>(k);
    chosen[index] = effective_selection(settings.rules->rules[index], settings.selection);
  }
}

Plan make_plan(const PassSettings& settings, const std::array<Selection, MAX_RULES>& chosen) {
  const Rule& first = settings.rules->rules[0];
  const RuleTable& rules = *settings.rules;
  Plan plan;
  plan.plain = settings.verbosity == 0 && settings.output == PassOutput::Copy &&
               settings.on_match == nullptr;
  plan.search_start = NO_LIMIT;
  plan.search_end = 0;
  for (int k = 0; k < rules.count; ++k) {
    const auto index = static_cast<std::size_t>(k);
    const Rule& rule = rules.rules[index];
    const Selection& selection = chosen[index];
    if (rule.find_only || rule.replace_mask_length > 0) plan.plain = false;
    if (selection.skip != 0 || selection.max != NO_LIMIT) plan.plain = false;
    plan.search_start = std::min(plan.search_start, selection.range_start);
    plan.search_end = std::max(plan.search_end, selection.range_end);
  }
  for (int k = 0; k < rules.count; ++k) {
    const Selection& selection = chosen[static_cast<std::size_t>(k)];
    if (selection.range_start != plan.search_start || selection.range_end != plan.search_end) {
      plan.ranged = true;
    }
  }
  plan.wide = rules.count == 1;
  plan.pairs = rules.count > 1;
  plan.batched = plan.plain && rules.count == 1 && first.length <= WIDE_SEARCH &&
                 first.replacement_length <= COPY_SLACK;
  return plan;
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

}  // namespace

// The variant this file was compiled as, from the compiler's target options.
const char* compiled_scan_variant() {
  return REBYTE_SCAN_NAME;
}

void run_pass(const PassSettings& settings, PassResult& result) {
  result = PassResult{};
  sink_begin(settings, result);
  found.fill(0);
  fill_selections(settings, selections);
  const Plan plan = make_plan(settings, selections);
  make_scanner(*settings.rules, scanner);
  Matcher m{settings, *settings.rules, plan, scanner, result, selections, found};
  const bool may_stop = may_stop_early(*settings.rules, selections);

  Input input;
  input_begin(input, settings.input_fd);
  Window& window = input.window;
  bool searching = true;
  for (;;) {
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
    if (searching && may_stop &&
        !some_rule_can_select(m, window_offset + window.end - outcome.carried)) {
      // Nothing more can change: the rest is copied as it is, or not read at all.
      result.stopped_early = true;
      searching = false;
      if (settings.output != PassOutput::Copy) break;
    }
  }
  input_end(input, result);
  for (int k = 0; k < settings.rules->count; ++k) {
    result.total_selected += result.selected[static_cast<std::size_t>(k)];
  }
}

}  // namespace REBYTE_SCAN_NS
