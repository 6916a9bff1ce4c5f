// The matches a pass over OLD or NEW selected, kept per rule in one shared pool.
#include "diff/kept_matches.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/full_io.h"
#include "engine/split_pass.h"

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

namespace {

// A pass split among workers: each worker sends the places of its range's matches that
// the pool could keep, each rule's first kept_per_rule and at most MATCH_POOL in all
// (a later one would find its rule's share, or the pool, full whatever came before its
// range), to places_fd; the parent keeps them in range order, as one pass meets them,
// and takes each rule's matches seen from the joined counts.
struct KeptPlace {
  std::int64_t rule;
  std::int64_t offset;
};
int places_fd = -1;  // a descriptor number, where each worker puts its file of places
bool keeping_in_worker = false;
std::array<KeptPlace, 4096> worker_places;  // 64 KiB, written out when full
int worker_places_used = 0;
int worker_places_sent = 0;
bool worker_places_failed = false;
std::array<int, MAX_RULES> worker_kept;

bool send_worker_places() {
  if (!write_all(places_fd, worker_places.data(),
                 sizeof(KeptPlace) * static_cast<std::size_t>(worker_places_used))) {
    return false;
  }
  worker_places_used = 0;
  return true;
}

void keep_in_worker(int rule, std::int64_t first_offset) {
  const auto index = static_cast<std::size_t>(rule);
  if (worker_kept[index] == keeping->kept_per_rule || worker_places_sent == MATCH_POOL) return;
  ++worker_kept[index];
  ++worker_places_sent;
  worker_places[static_cast<std::size_t>(worker_places_used++)] = {rule, first_offset};
  if (worker_places_used == static_cast<int>(worker_places.size()) && !send_worker_places()) {
    worker_places_failed = true;
  }
}

void places_begin(std::int64_t) {
  keeping_in_worker = true;
  worker_places_used = 0;
  worker_places_sent = 0;
  worker_places_failed = false;
  std::fill(worker_kept.begin(), worker_kept.end(), 0);
}

bool places_end() {
  return !worker_places_failed && send_worker_places();
}

std::int64_t places_shift(const std::int64_t*) {
  return 0;  // a place is its match's own offset
}

// In the parent: a worker's places, in their turn; one may come in two pieces.
std::array<char, sizeof(KeptPlace)> place_part;
std::size_t place_part_used = 0;
void keep_places(const char* bytes, std::size_t length) {
  while (length > 0) {
    const std::size_t n = std::min(length, place_part.size() - place_part_used);
    std::memcpy(place_part.data() + place_part_used, bytes, n);
    place_part_used += n;
    bytes += n;
    length -= n;
    if (place_part_used < place_part.size()) return;
    place_part_used = 0;
    KeptPlace place{};
    std::memcpy(&place, place_part.data(), sizeof place);
    keep_match(static_cast<int>(place.rule), place.offset, nullptr, 0, nullptr, 0);
  }
}

}  // namespace

bool keeping_pass(DiffSearch& state, PassSettings& pass) {
  pass.on_match = keep_match;
  forget_matches(state.kept, pass.rules->count);
  keeping = &state.kept;
  if (state.inputs.jobs > 1 && places_fd < 0) places_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const SplitHooks places{places_fd, places_shift, places_begin, places_end, keep_places, true};
  place_part_used = 0;
  if (state.inputs.jobs > 1 && places_fd >= 0 &&
      run_split_pass(pass, state.inputs.jobs, state.pass, &places)) {
    // Every match is selected (no --skip or --max): the counts are the matches seen.
    std::copy_n(state.pass.selected.begin(), pass.rules->count, state.kept.matches_seen.begin());
    return true;
  }
  run_pass(pass, state.pass);
  return false;
}

void keep_match(int rule, std::int64_t first_offset, const unsigned char*, int,
                const unsigned char*, int) {
  if (keeping_in_worker) {
    keep_in_worker(rule, first_offset);
    return;
  }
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
