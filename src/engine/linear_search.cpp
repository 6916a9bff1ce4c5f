#include "engine/linear_search.h"

#include <algorithm>
#include <bit>
#include <cstring>

std::int64_t linear_work = 0;

namespace {

constexpr int NONE = -1;
constexpr std::int16_t NO_MATCH = -1;  // ring: no rule matches at this start
constexpr std::int64_t RING_MASK = LINEAR_RING - 1;
constexpr int FEW_CHILDREN = 5;  // more children are found through a bitmap of their bytes
// Data repeating a unit of up to MAX_PERIOD bytes (a run of one byte, a 16- or
// 32-bit value over and over) is passed whole where the automaton's state repeats
// with it, RUN_STRETCH bytes at a time: with the longest pending start
// (MAX_PATTERN back) that stays within the ring. Longer units take a step a byte.
constexpr int MAX_PERIOD = 4;
constexpr std::int64_t RUN_STRETCH = LINEAR_RING - MAX_PATTERN;
static_assert((LINEAR_RING & RING_MASK) == 0 && LINEAR_RING > MAX_PATTERN);

const RuleTable* linear_rules = nullptr;
const Selection* rule_ranges = nullptr;  // null: every rule may start anywhere
LinearKind kind = LinearKind::None;
constinit std::array<std::int16_t, LINEAR_RING> ring{};  // the best rule of each pending start

// ------------------------------------------------------------ exact ----
// The trie of the rules, state 0 its root, states numbered level by level so
// that a state's children are consecutive (sorted by byte) and every failure
// link points to a lower number. A state's fields share a cache line: one
// step reads one or two of them.
struct State {
  std::int32_t fail;
  std::int32_t parent;
  std::int32_t first_child;
  // The first state z on the failure chain from this one (itself included) whose gap
  // is not empty: the states on the failure chain of parent(z) strictly between
  // parent(z) and parent(fail(z)), which have no child by z's byte. Entering z from
  // its parent ends the prefixes of all of them, which no failure step visits.
  std::int32_t next_gap;
  std::int32_t fanout;  // with more than FEW_CHILDREN children: its bitmap of bytes
  std::int16_t depth;
  // The first rule, in rule order, that is a prefix of this state's bytes; NO_MATCH if none.
  std::int16_t best;
  std::uint16_t child_count;
  unsigned char label;                                   // the byte on the edge from the parent
  std::array<unsigned char, FEW_CHILDREN> child_labels;  // of the first few children
  // The last step from this state that ended no start with a rule prefix: by
  // memo_byte to memo_target. Uniform and periodic data take the same few steps
  // over and over, and then a step is one look-up.
  bool memo_valid;
  unsigned char memo_byte;
  std::int32_t memo_target;
};
static_assert(sizeof(State) <= 40);

// Which bytes a state has children by, a bit each: the child by byte b is the
// first child plus the number of lower bits set.
using ByteSet = std::array<std::uint64_t, 4>;
constexpr int MAX_FANOUTS = EXACT_MAX_STATES / (FEW_CHILDREN + 1) + 1;

struct ExactAutomaton {
  int states = 0;
  int fanouts = 0;
  std::array<std::int32_t, 256> root_goto{};
  std::array<State, EXACT_MAX_STATES> state{};
  std::array<ByteSet, MAX_FANOUTS> fanout{};
};
constinit ExactAutomaton exact;
std::array<std::int32_t, MAX_RULES> sorted_rules;

inline int child(const State& v, unsigned char b) {
  if (v.fanout < 0) {
    for (int k = 0; k < v.child_count; ++k) {
      if (v.child_labels[static_cast<std::size_t>(k)] == b) return v.first_child + k;
    }
    return NONE;
  }
  const ByteSet& set = exact.fanout[static_cast<std::size_t>(v.fanout)];
  const std::size_t word = b / 64;
  const std::uint64_t below = set[word] & ((std::uint64_t{1} << (b % 64)) - 1);
  if ((set[word] >> (b % 64) & 1) == 0) return NONE;
  int rank = std::popcount(below);
  for (std::size_t w = 0; w < word; ++w) rank += std::popcount(set[w]);
  return v.first_child + rank;
}

inline int goto_state(int v, unsigned char b) {
  return v == 0 ? exact.root_goto[b] : child(exact.state[static_cast<std::size_t>(v)], b);
}

inline State& state_at(int v) {
  return exact.state[static_cast<std::size_t>(v)];
}

State fresh_state(int parent, unsigned char label, int depth, std::int16_t best) {
  State made{};
  made.parent = parent;
  made.label = label;
  made.depth = static_cast<std::int16_t>(depth);
  made.best = best;
  made.fanout = -1;
  return made;
}

void build_exact(const RuleTable& rules) {
  const int count = rules.count;
  for (int k = 0; k < count; ++k) sorted_rules[static_cast<std::size_t>(k)] = k;
  const auto rule = [&](int k) -> const Rule& { return rules.rules[static_cast<std::size_t>(k)]; };
  const auto sorted = [&](int i) -> const Rule& {
    return rule(sorted_rules[static_cast<std::size_t>(i)]);
  };
  std::sort(sorted_rules.begin(), sorted_rules.begin() + count, [&](int a, int b) {
    const Rule& x = rule(a);
    const Rule& y = rule(b);
    const int common = std::min(x.length, y.length);
    const auto diff = std::mismatch(x.value, x.value + common, y.value);
    if (diff.first != x.value + common) return *diff.first < *diff.second;
    return x.length != y.length ? x.length < y.length : a < b;
  });
  // Level by level: the rules sharing a state's bytes are a range of the sorted
  // ones, held in fail (first) and next_gap (end) until the links are computed.
  exact.root_goto.fill(NONE);
  exact.states = 1;
  exact.fanouts = 0;
  state_at(0) = fresh_state(0, 0, 0, NO_MATCH);
  state_at(0).next_gap = count;
  for (int level_begin = 0, level_end = 1, d = 0; level_begin < level_end; ++d) {
    for (int v = level_begin; v < level_end; ++v) {
      State& parent = state_at(v);
      int i = parent.fail;
      const int end = parent.next_gap;
      for (; i < end && sorted(i).length == d; ++i) {
        const auto k = static_cast<std::int16_t>(sorted_rules[static_cast<std::size_t>(i)]);
        if (parent.best == NO_MATCH || k < parent.best) parent.best = k;
      }
      parent.first_child = exact.states;
      ByteSet bytes{};
      while (i < end) {
        const unsigned char b = sorted(i).value[d];
        int j = i + 1;
        while (j < end && sorted(j).value[d] == b) ++j;
        const int c = exact.states++;
        State& added = state_at(c);
        added = fresh_state(v, b, d + 1, parent.best);
        added.fail = i;
        added.next_gap = j;
        const int nth = c - parent.first_child;
        if (nth < FEW_CHILDREN) parent.child_labels[static_cast<std::size_t>(nth)] = b;
        bytes[b / 64] |= std::uint64_t{1} << (b % 64);
        if (v == 0) exact.root_goto[b] = c;
        i = j;
      }
      parent.child_count = static_cast<std::uint16_t>(exact.states - parent.first_child);
      if (parent.child_count > FEW_CHILDREN) {
        parent.fanout = exact.fanouts++;
        exact.fanout[static_cast<std::size_t>(parent.fanout)] = bytes;
      }
    }
    level_begin = level_end;
    level_end = exact.states;
  }
  // Failure links, then the gaps, in state order (every link points lower).
  for (int c = 1; c < exact.states; ++c) {
    State& added = state_at(c);
    const int v = added.parent;
    int target = 0;
    if (v != 0) {
      for (int w = state_at(v).fail;; w = state_at(w).fail) {
        const int g = goto_state(w, added.label);
        if (g != NONE) {
          target = g;
          break;
        }
        if (w == 0) break;
      }
    }
    added.fail = target;
    const int v_fail = state_at(v).fail;
    const int stop = state_at(target).parent;
    const bool gap = v != 0 && v_fail != stop && v_fail != 0;
    added.next_gap = gap ? c : target == 0 ? NONE : state_at(target).next_gap;
  }
}

inline int rule_length(int k) {
  return linear_rules->rules[static_cast<std::size_t>(k)].length;
}

// Hands back the decided starts from the cursor up to decided_end; -1 when found fills.
inline int decide_pending(LinearScan& scan, std::int64_t decided_end,
                          std::array<LinearFound, LINEAR_FOUND>& found, int n) {
  std::int64_t cursor = scan.cursor;
  while (cursor < decided_end) {
    const std::int16_t r = ring[static_cast<std::size_t>(cursor & RING_MASK)];
    if (r == NO_MATCH) {
      ++cursor;
      continue;
    }
    if (n == LINEAR_FOUND) {
      n = -1;
      break;
    }
    found[static_cast<std::size_t>(n++)] = {r, cursor};
    cursor += rule_length(r);
  }
  scan.cursor = cursor;
  return n;
}

// A start leaves the automaton: the state's bytes, which end just before offset
// at, are the longest rule prefix that begins there. Returns whether a rule is one.
inline bool leave(const State& u, std::int64_t at) {
  if (u.best == NO_MATCH) return false;
  ring[static_cast<std::size_t>((at - u.depth) & RING_MASK)] = u.best;
  return true;
}

// The step from state v by byte b (at offset at): failure links until a state has
// a child by b, noting every start whose rule prefix ends here, those the failure
// steps pass and those in the gaps of the state entered. Remembered in v when no
// start ended with a rule prefix.
int step(int v, unsigned char b, std::int64_t at, std::int64_t& work, bool& quiet) {
  const int from = v;
  bool ended_a_prefix = false;
  int g = NONE;
  while (v != 0) {
    const State& u = state_at(v);
    g = child(u, b);
    if (g != NONE) break;
    ended_a_prefix |= leave(u, at);
    ++work;
    v = u.fail;
  }
  if (v == 0) g = exact.root_goto[b];
  if (g == NONE) {
    g = 0;
  } else {
    for (int z = state_at(g).next_gap; z != NONE;) {
      const State& gap = state_at(z);
      const int stop = state_at(gap.fail).parent;
      for (int u = state_at(gap.parent).fail; u != stop && u != 0; u = state_at(u).fail) {
        ended_a_prefix |= leave(state_at(u), at);
        ++work;
      }
      z = gap.fail == 0 ? NONE : state_at(gap.fail).next_gap;
      ++work;
    }
  }
  quiet = !ended_a_prefix;
  if (!ended_a_prefix) {
    State& memo = state_at(from);
    memo.memo_valid = true;
    memo.memo_byte = b;
    memo.memo_target = g;
  }
  return g;
}

// Every start before the one where the state's bytes begin has left the
// automaton, so its best rule is known: the cursor goes up to there.
int scan_exact(const unsigned char* window, std::int64_t window_offset, std::int64_t limit,
               bool final, LinearScan& scan, std::array<LinearFound, LINEAR_FOUND>& found) {
  int n = decide_pending(scan, scan.next - state_at(scan.state).depth, found, 0);
  std::int64_t work = 0;
  int v = scan.state;
  const std::int64_t first = scan.next;
  std::int64_t at = first;
  std::int64_t cursor = scan.cursor;  // kept in a register, scan.cursor on deciding
  std::array<int, 8> after{};         // the state after each of the last 8 bytes, by offset & 7
  int quiet = 0;                      // steps in a row (up to 8) that ended no rule prefix
  for (; at < limit && n >= 0; ++at) {
    const unsigned char b = window[at - window_offset];
    ring[static_cast<std::size_t>(at & RING_MASK)] = NO_MATCH;
    // Data that repeats a unit of up to MAX_PERIOD bytes, while the state repeats
    // with it after steps that ended no rule prefix: the same steps follow, ending
    // none either, so the repeating stretch is passed whole, a stretch at a time
    // so that the ring still holds every pending start.
    int period = 0;
    for (int p = 1; quiet == 8 && p <= MAX_PERIOD && period == 0; ++p) {
      if (after[static_cast<std::size_t>((at - 1) & 7)] ==
              after[static_cast<std::size_t>((at - 1 - p) & 7)] &&
          b == window[at - p - window_offset]) {
        period = p;
      }
    }
    if (period > 0) {
      const std::int64_t stretch_end = std::min(limit, at + RUN_STRETCH);
      std::int64_t run_end = at + 1;
      // Eight bytes at a time against the eight a unit earlier, then byte by byte.
      for (std::uint64_t now = 0, unit_before = 0; run_end + 8 <= stretch_end; run_end += 8) {
        std::memcpy(&now, window + (run_end - window_offset), 8);
        std::memcpy(&unit_before, window + (run_end - period - window_offset), 8);
        if (now != unit_before) break;
      }
      while (run_end < stretch_end &&
             window[run_end - window_offset] == window[run_end - period - window_offset]) {
        ++run_end;
      }
      for (std::int64_t p = at + 1; p < run_end;) {  // the ring in at most two pieces
        const std::int64_t piece_end = std::min(run_end, (p | RING_MASK) + 1);
        std::fill(ring.begin() + (p & RING_MASK), ring.begin() + ((piece_end - 1) & RING_MASK) + 1,
                  NO_MATCH);
        p = piece_end;
      }
      const std::array<int, 8> before = after;
      for (std::int64_t p = std::max(at, run_end - 8); p < run_end; ++p) {
        after[static_cast<std::size_t>(p & 7)] =
            before[static_cast<std::size_t>((at - period + (p - at) % period) & 7)];
      }
      v = after[static_cast<std::size_t>((run_end - 1) & 7)];
      at = run_end - 1;
    } else {
      const State& from = state_at(v);
      bool was_quiet = true;
      v = from.memo_valid && from.memo_byte == b ? from.memo_target
                                                 : step(v, b, at, work, was_quiet);
      after[static_cast<std::size_t>(at & 7)] = v;
      quiet = was_quiet ? std::min(quiet + 1, 8) : 0;
    }
    const std::int64_t decided_end = at + 1 - state_at(v).depth;
    // Mostly one start without a match; a start with one goes the long way.
    if (cursor < decided_end && ring[static_cast<std::size_t>(cursor & RING_MASK)] == NO_MATCH) {
      ++cursor;
    }
    if (cursor < decided_end) {
      scan.cursor = cursor;
      n = decide_pending(scan, decided_end, found, n);
      cursor = scan.cursor;
    }
  }
  scan.cursor = cursor;
  work += at - first;
  scan.next = at;
  scan.state = v;
  if (n >= 0 && final && scan.next == limit && !scan.ended) {
    for (int u = v; u != 0; u = state_at(u).fail) {
      leave(state_at(u), limit);
      ++work;
    }
    scan.state = 0;
    scan.ended = true;
  }
  if (n >= 0 && scan.ended) n = decide_pending(scan, scan.next, found, n);
  linear_work += work;
  return n < 0 ? LINEAR_FOUND : n;
}

// ----------------------------------------------------------- masked ----
// Bit j of rule k's positions (they follow one another, rule by rule) is set in
// the state after a byte when the rule's first j + 1 bytes agree with the bytes
// ending there; its last bit set is a match ending there.
constexpr int MASKED_WORDS = MASKED_MAX_BITS / 64;
struct MaskedAutomaton {
  int words = 0;
  int longest = 0;
  std::array<std::uint64_t, MASKED_WORDS> first_bits{};  // each rule's first position
  std::array<std::uint64_t, MASKED_WORDS> last_bits{};   // each rule's last position
  // The state after each byte, in the buffer of the byte's offset's parity: the
  // one written holds the state two bytes back until then.
  std::array<std::array<std::uint64_t, MASKED_WORDS>, 2> state{};
  std::array<std::int16_t, MASKED_MAX_BITS> rule_of_bit{};
  // [byte * words + w]: the positions that accept the byte.
  std::array<std::uint64_t, 256 * MASKED_WORDS> accepts{};
};
constinit MaskedAutomaton masked;

void build_masked(const RuleTable& rules, int bits) {
  masked.words = (bits + 63) / 64;
  masked.longest = 0;
  const auto words = static_cast<std::size_t>(masked.words);
  std::fill_n(masked.first_bits.begin(), words, 0);
  std::fill_n(masked.last_bits.begin(), words, 0);
  std::fill_n(masked.accepts.begin(), 256 * words, 0);
  int bit = 0;
  for (int k = 0; k < rules.count; ++k) {
    const Rule& rule = rules.rules[static_cast<std::size_t>(k)];
    masked.longest = std::max(masked.longest, rule.length);
    masked.first_bits[static_cast<std::size_t>(bit / 64)] |= std::uint64_t{1} << (bit % 64);
    for (int j = 0; j < rule.length; ++j, ++bit) {
      masked.rule_of_bit[static_cast<std::size_t>(bit)] = static_cast<std::int16_t>(k);
      const std::uint64_t one = std::uint64_t{1} << (bit % 64);
      for (int b = 0; b < 256; ++b) {
        if ((b & rule.mask[j]) == rule.value[j]) {
          masked
              .accepts[static_cast<std::size_t>(b) * words + static_cast<std::size_t>(bit / 64)] |=
              one;
        }
      }
    }
    masked.last_bits[static_cast<std::size_t>((bit - 1) / 64)] |= std::uint64_t{1}
                                                                  << ((bit - 1) % 64);
  }
}

int scan_masked(const unsigned char* window, std::int64_t window_offset, std::int64_t limit,
                bool final, LinearScan& scan, std::array<LinearFound, LINEAR_FOUND>& found) {
  const std::int64_t reach = masked.longest - 1;  // a start is decided this far behind
  int n = decide_pending(scan, scan.ended ? scan.next : scan.next - reach, found, 0);
  const int words = masked.words;
  const std::int64_t first = scan.next;
  std::int64_t at = first;
  int quiet = 0;                  // bytes in a row (up to 2) at which no rule ended
  std::int64_t passed_whole = 0;  // bytes of repeating stretches, a step each
  for (; at < limit && n >= 0; ++at) {
    const unsigned char b = window[at - window_offset];
    ring[static_cast<std::size_t>(at & RING_MASK)] = NO_MATCH;
    const std::uint64_t* accept = masked.accepts.data() + static_cast<std::size_t>(b) * words;
    const std::uint64_t* last = masked.state[static_cast<std::size_t>((at - 1) & 1)].data();
    std::uint64_t* next = masked.state[static_cast<std::size_t>(at & 1)].data();
    std::uint64_t carry = 0;
    std::uint64_t ended = 0;
    std::uint64_t changed_since_last = 0;  // from the state one byte back
    std::uint64_t changed_since_two = 0;   // from the state two bytes back
    for (int w = 0; w < words; ++w) {
      const auto index = static_cast<std::size_t>(w);
      const std::uint64_t before = last[w];
      const std::uint64_t now = ((before << 1) | carry | masked.first_bits[index]) & accept[w];
      carry = before >> 63;
      changed_since_last |= now ^ before;
      changed_since_two |= now ^ next[w];
      next[w] = now;
      ended |= now & masked.last_bits[index];
      for (std::uint64_t ends = now & masked.last_bits[index]; ends != 0; ends &= ends - 1) {
        const int k = masked.rule_of_bit[static_cast<std::size_t>(w * 64 + __builtin_ctzll(ends))];
        const std::int64_t start = at + 1 - rule_length(k);
        if (start < scan.cursor) continue;
        if (rule_ranges != nullptr) {
          const Selection& range = rule_ranges[k];
          if (start < range.range_start || start > range.range_end - rule_length(k) ||
              start % range.align != 0) {
            continue;
          }
        }
        std::int16_t& best = ring[static_cast<std::size_t>(start & RING_MASK)];
        if (best == NO_MATCH || k < best) best = static_cast<std::int16_t>(k);
      }
    }
    quiet = ended == 0 ? std::min(quiet + 1, 2) : 0;
    // The state repeats with a run of one byte, or of a pair, and no rule ended
    // within it: the same steps follow, so the repeating stretch is passed whole
    // (the state of each byte's parity is already in its buffer, for a run of
    // one byte in both).
    const int period = quiet >= 1 && changed_since_last == 0                     ? 1
                       : quiet == 2 && changed_since_two == 0 && at - first >= 2 ? 2
                                                                                 : 0;
    if (period > 0 && at + 1 < limit) {
      const std::int64_t stretch_end = std::min(limit, at + 1 + RUN_STRETCH);
      std::int64_t run_end = at + 1;
      while (run_end < stretch_end &&
             window[run_end - window_offset] == window[run_end - period - window_offset]) {
        ++run_end;
      }
      for (std::int64_t p = at + 1; p < run_end; ++p) {
        ring[static_cast<std::size_t>(p & RING_MASK)] = NO_MATCH;
      }
      passed_whole += run_end - (at + 1);
      at = run_end - 1;
    }
    if (at - reach >= scan.cursor) n = decide_pending(scan, at + 1 - reach, found, n);
  }
  linear_work += (at - first - passed_whole) * words + passed_whole;
  scan.next = at;
  if (n >= 0 && final && scan.next == limit) {
    scan.ended = true;
    n = decide_pending(scan, scan.next, found, n);
  }
  return n < 0 ? LINEAR_FOUND : n;
}

}  // namespace

LinearKind prepare_linear(const RuleTable& rules, const Selection* own_ranges) {
  linear_rules = &rules;
  rule_ranges = own_ranges;
  bool all_exact = own_ranges == nullptr;
  std::int64_t bytes = 0;
  for (int k = 0; k < rules.count; ++k) {
    const Rule& rule = rules.rules[static_cast<std::size_t>(k)];
    bytes += rule.length;
    all_exact = all_exact && std::all_of(rule.mask, rule.mask + rule.length,
                                         [](unsigned char m) { return m == 0xFF; });
  }
  if (all_exact && bytes + 1 <= EXACT_MAX_STATES) {
    build_exact(rules);
    kind = LinearKind::Exact;
  } else if (bytes <= MASKED_MAX_BITS) {
    build_masked(rules, static_cast<int>(bytes));
    kind = LinearKind::Masked;
  } else {
    kind = LinearKind::None;
  }
  return kind;
}

void linear_begin(LinearScan& scan, std::int64_t offset) {
  scan = LinearScan{offset, offset, 0, false};
  if (kind == LinearKind::Masked) {
    for (auto& state : masked.state) std::fill_n(state.begin(), masked.words, 0);
  }
}

int linear_scan(const unsigned char* window, std::int64_t window_offset, std::int64_t limit,
                bool final, LinearScan& scan, std::array<LinearFound, LINEAR_FOUND>& found) {
  if (kind == LinearKind::Exact)
    return scan_exact(window, window_offset, limit, final, scan, found);
  return scan_masked(window, window_offset, limit, final, scan, found);
}
