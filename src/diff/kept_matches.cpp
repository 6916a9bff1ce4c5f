// The matches a pass over OLD or NEW selected, kept per rule in one shared pool.
#include "diff/kept_matches.h"

#include <algorithm>

// Each rule's share of the pool is its own: where the matches of a few fill it,
// the others' first matches are still kept (the 256 MiB image of repeated
// blocks: its 250 rules in the blocks took all of it in round 1, and the unique
// rules, their one match not kept, were searched as if they were not).
void forget_matches(KeptMatches& kept, int rules) {
  kept.pool_used = 0;
  kept.kept_per_rule = std::min(MATCHES_PER_RULE, MATCH_POOL / std::max(1, rules));
  std::fill_n(kept.matches_seen.begin(), rules, 0);
  std::fill_n(kept.matches_kept.begin(), rules, 0);
}

// Where the pass's hook (which takes no state of its own) keeps the matches.
KeptMatches* keeping = nullptr;

void keep_match(int rule, std::int64_t first_offset, const unsigned char*, int,
                const unsigned char*, int) {
  KeptMatches& kept = *keeping;
  const auto index = static_cast<std::size_t>(rule);
  ++kept.matches_seen[index];
  if (kept.matches_kept[index] == kept.kept_per_rule || kept.pool_used == MATCH_POOL) return;
  const int slot = kept.pool_used++;
  kept.kept_offset[static_cast<std::size_t>(slot)] = first_offset;
  kept.next_kept[static_cast<std::size_t>(slot)] = -1;
  if (kept.matches_kept[index]++ == 0) {
    kept.first_kept[index] = slot;
  } else {
    kept.next_kept[static_cast<std::size_t>(kept.last_kept[index])] = slot;
  }
  kept.last_kept[index] = slot;
}

bool all_matches_kept(const KeptMatches& kept, int rule) {
  const auto index = static_cast<std::size_t>(rule);
  return kept.matches_kept[index] == kept.matches_seen[index];
}

// The first kept match of a rule, -1 where none was; the next after `slot`.
int first_kept_of(const KeptMatches& kept, int rule) {
  const auto index = static_cast<std::size_t>(rule);
  return kept.matches_kept[index] > 0 ? kept.first_kept[index] : -1;
}

int next_kept_after(const KeptMatches& kept, int slot) {
  return kept.next_kept[static_cast<std::size_t>(slot)];
}

std::int64_t kept_at(const KeptMatches& kept, int slot) {
  return kept.kept_offset[static_cast<std::size_t>(slot)];
}

// Whether rule `index` was selected exactly once, at start, in the last pass.
bool selected_once_at(const DiffSearch& state, int index, std::int64_t start) {
  const auto k = static_cast<std::size_t>(index);
  const KeptMatches& kept = state.kept;
  return state.pass.selected[k] == 1 && kept.matches_seen[k] == 1 && kept.matches_kept[k] == 1 &&
         kept.kept_offset[static_cast<std::size_t>(kept.first_kept[k])] == start;
}
