#include "linear_search.h"

#include <algorithm>

std::int64_t linear_work = 0;
bool (*linear_may_start)(int rule, std::int64_t offset) = nullptr;

namespace {

constexpr int NONE = -1;
constexpr std::int16_t NO_MATCH = -1;  // ring: no rule matches at this start
constexpr std::int16_t PENDING = -2;   // ring: the start is not decided yet
constexpr std::int64_t RING_MASK = LINEAR_RING - 1;
static_assert((LINEAR_RING & RING_MASK) == 0 && LINEAR_RING > MAX_PATTERN);

const RuleTable* linear_rules = nullptr;
LinearKind kind = LinearKind::None;
std::array<std::int16_t, LINEAR_RING> ring;  // the best rule of each pending start

// ------------------------------------------------------------ exact ----
// The trie of the rules, state 0 its root, states numbered level by level so
// that a state's children are consecutive (sorted by byte) and every failure
// link points to a lower number.
struct ExactAutomaton {
  int states = 0;
  std::array<std::int32_t, 256> root_goto;
  std::array<std::int32_t, EXACT_MAX_STATES> fail;
  std::array<std::int32_t, EXACT_MAX_STATES> parent;
  std::array<std::int32_t, EXACT_MAX_STATES> first_child;
  // The first state z on the failure chain from this one (itself included) whose gap
  // is not empty: the states on the failure chain of parent(z) strictly between
  // parent(z) and parent(fail(z)), which have no child by z's byte. Entering z from
  // its parent ends the prefixes of all of them, which no failure step visits.
  std::array<std::int32_t, EXACT_MAX_STATES> next_gap;
  std::array<std::uint16_t, EXACT_MAX_STATES> child_count;
  std::array<std::int16_t, EXACT_MAX_STATES> depth;
  // The first rule, in rule order, that is a prefix of this state's bytes; NO_MATCH if none.
  std::array<std::int16_t, EXACT_MAX_STATES> best;
  std::array<unsigned char, EXACT_MAX_STATES> label;  // the byte on the edge from the parent
};
ExactAutomaton exact;
std::array<std::int32_t, MAX_RULES> sorted_rules;

// Children are found by a scan when few, by halving when many (at most 256).
inline int child(int v, unsigned char b) {
  const int first = exact.first_child[v];
  const int count = exact.child_count[v];
  if (count <= 8) {
    for (int k = first; k < first + count; ++k) {
      if (exact.label[k] == b) return k;
    }
    return NONE;
  }
  int lo = first;
  int hi = first + count;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (exact.label[mid] < b) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < first + count && exact.label[lo] == b ? lo : NONE;
}

inline int goto_state(int v, unsigned char b) {
  return v == 0 ? exact.root_goto[b] : child(v, b);
}

void build_exact(const RuleTable& rules) {
  const int count = rules.count;
  for (int k = 0; k < count; ++k) sorted_rules[static_cast<std::size_t>(k)] = k;
  const auto rule = [&](int k) -> const Rule& { return rules.rules[static_cast<std::size_t>(k)]; };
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
  exact.parent[0] = 0;
  exact.depth[0] = 0;
  exact.best[0] = NO_MATCH;
  exact.fail[0] = 0;
  exact.next_gap[0] = count;
  for (int level_begin = 0, level_end = 1, d = 0; level_begin < level_end; ++d) {
    for (int v = level_begin; v < level_end; ++v) {
      int i = exact.fail[v];
      const int end = exact.next_gap[v];
      for (; i < end && rule(sorted_rules[static_cast<std::size_t>(i)]).length == d; ++i) {
        const auto k = static_cast<std::int16_t>(sorted_rules[static_cast<std::size_t>(i)]);
        if (exact.best[v] == NO_MATCH || k < exact.best[v]) exact.best[v] = k;
      }
      exact.first_child[v] = exact.states;
      while (i < end) {
        const unsigned char b = rule(sorted_rules[static_cast<std::size_t>(i)]).value[d];
        int j = i + 1;
        while (j < end && rule(sorted_rules[static_cast<std::size_t>(j)]).value[d] == b) ++j;
        const int c = exact.states++;
        exact.parent[c] = v;
        exact.label[c] = b;
        exact.depth[c] = static_cast<std::int16_t>(d + 1);
        exact.best[c] = exact.best[v];
        exact.fail[c] = i;
        exact.next_gap[c] = j;
        if (v == 0) exact.root_goto[b] = c;
        i = j;
      }
      exact.child_count[v] = static_cast<std::uint16_t>(exact.states - exact.first_child[v]);
    }
    level_begin = level_end;
    level_end = exact.states;
  }
  // Failure links, then the gaps, in state order (every link points lower).
  for (int c = 1; c < exact.states; ++c) {
    const int v = exact.parent[c];
    int target = 0;
    if (v != 0) {
      for (int w = exact.fail[v];; w = exact.fail[w]) {
        const int g = goto_state(w, exact.label[c]);
        if (g != NONE) {
          target = g;
          break;
        }
        if (w == 0) break;
      }
    }
    exact.fail[c] = target;
    const int v_fail = exact.fail[v];
    const int stop = exact.parent[target];
    const bool gap = v != 0 && v_fail != stop && v_fail != 0;
    exact.next_gap[c] = gap ? c : target == 0 ? NONE : exact.next_gap[target];
  }
}

// The start of state u's bytes, which end just before offset at.
inline std::int64_t start_of(int u, std::int64_t at) {
  return at - exact.depth[u];
}

int decide_pending(LinearScan& scan, std::int64_t decided_end,
                   std::array<LinearFound, LINEAR_FOUND>& found, int n) {
  while (scan.cursor < decided_end) {
    const std::int16_t r = ring[static_cast<std::size_t>(scan.cursor & RING_MASK)];
    if (r == PENDING) break;
    if (r == NO_MATCH) {
      ++scan.cursor;
      continue;
    }
    if (n == LINEAR_FOUND) return -1;
    found[static_cast<std::size_t>(n++)] = {r, scan.cursor};
    scan.cursor += linear_rules->rules[static_cast<std::size_t>(r)].length;
  }
  return n;
}

int scan_exact(const unsigned char* window, std::int64_t window_offset, std::int64_t limit,
               bool final, LinearScan& scan, std::array<LinearFound, LINEAR_FOUND>& found) {
  int n = decide_pending(scan, scan.next, found, 0);
  std::int64_t work = 0;
  int v = scan.state;
  for (std::int64_t at = scan.next; at < limit && n >= 0; ++at) {
    const unsigned char b = window[at - window_offset];
    ring[static_cast<std::size_t>(at & RING_MASK)] =
        exact.root_goto[b] == NONE ? NO_MATCH : PENDING;
    int g = NONE;
    for (;;) {
      if (v == 0) {
        g = exact.root_goto[b];
        break;
      }
      g = child(v, b);
      if (g != NONE) break;
      ring[static_cast<std::size_t>(start_of(v, at) & RING_MASK)] = exact.best[v];
      ++work;
      v = exact.fail[v];
    }
    if (g == NONE) {
      v = 0;
    } else {
      for (int z = exact.next_gap[g]; z != NONE;) {
        const int stop = exact.parent[exact.fail[z]];
        for (int u = exact.fail[exact.parent[z]]; u != stop && u != 0; u = exact.fail[u]) {
          ring[static_cast<std::size_t>(start_of(u, at) & RING_MASK)] = exact.best[u];
          ++work;
        }
        z = exact.fail[z] == 0 ? NONE : exact.next_gap[exact.fail[z]];
        ++work;
      }
      v = g;
    }
    ++work;
    scan.next = at + 1;
    if (ring[static_cast<std::size_t>(scan.cursor & RING_MASK)] != PENDING) {
      n = decide_pending(scan, scan.next, found, n);
    }
  }
  scan.state = v;
  if (n >= 0 && final && scan.next == limit && !scan.ended) {
    for (int u = v; u != 0; u = exact.fail[u]) {
      ring[static_cast<std::size_t>(start_of(u, limit) & RING_MASK)] = exact.best[u];
      ++work;
    }
    scan.state = 0;
    scan.ended = true;
    n = decide_pending(scan, scan.next, found, n);
  }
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
  std::array<std::uint64_t, MASKED_WORDS> first_bits;  // each rule's first position
  std::array<std::uint64_t, MASKED_WORDS> last_bits;   // each rule's last position
  std::array<std::uint64_t, MASKED_WORDS> state;
  std::array<std::int16_t, MASKED_MAX_BITS> rule_of_bit;
  // [byte * words + w]: the positions that accept the byte.
  std::array<std::uint64_t, 256 * MASKED_WORDS> accepts;
};
MaskedAutomaton masked;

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
  for (; at < limit && n >= 0; ++at) {
    const unsigned char b = window[at - window_offset];
    ring[static_cast<std::size_t>(at & RING_MASK)] = NO_MATCH;
    const std::uint64_t* accept = masked.accepts.data() + static_cast<std::size_t>(b) * words;
    std::uint64_t carry = 0;
    for (int w = 0; w < words; ++w) {
      const auto index = static_cast<std::size_t>(w);
      const std::uint64_t before = masked.state[index];
      const std::uint64_t now = ((before << 1) | carry | masked.first_bits[index]) & accept[w];
      carry = before >> 63;
      masked.state[index] = now;
      for (std::uint64_t ends = now & masked.last_bits[index]; ends != 0; ends &= ends - 1) {
        const int k = masked.rule_of_bit[static_cast<std::size_t>(w * 64 + __builtin_ctzll(ends))];
        const std::int64_t start = at + 1 - linear_rules->rules[static_cast<std::size_t>(k)].length;
        if (start < scan.cursor) continue;
        if (linear_may_start != nullptr && !linear_may_start(k, start)) continue;
        std::int16_t& best = ring[static_cast<std::size_t>(start & RING_MASK)];
        if (best == NO_MATCH || k < best) best = static_cast<std::int16_t>(k);
      }
    }
    scan.next = at + 1;
    if (at - reach >= scan.cursor) n = decide_pending(scan, at + 1 - reach, found, n);
  }
  linear_work += (at - first) * words;
  if (n >= 0 && final && scan.next == limit) {
    scan.ended = true;
    n = decide_pending(scan, scan.next, found, n);
  }
  return n < 0 ? LINEAR_FOUND : n;
}

}  // namespace

LinearKind prepare_linear(const RuleTable& rules, bool own_ranges) {
  linear_rules = &rules;
  bool all_exact = !own_ranges;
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
    std::fill_n(masked.state.begin(), static_cast<std::size_t>(masked.words), 0);
  }
}

int linear_scan(const unsigned char* window, std::int64_t window_offset, std::int64_t limit,
                bool final, LinearScan& scan, std::array<LinearFound, LINEAR_FOUND>& found) {
  if (kind == LinearKind::Exact)
    return scan_exact(window, window_offset, limit, final, scan, found);
  return scan_masked(window, window_offset, limit, final, scan, found);
}
