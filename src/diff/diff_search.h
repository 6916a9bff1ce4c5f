// The state of one --diff search, as one value handed by reference to each of its
// mechanisms: the inputs, the regions (each with its own search state), the
// matches the last pass over OLD kept, the memo of the rounds and the short
// candidates waiting for their scan. Nothing of it lives between two searches.
#pragma once

#include <array>
#include <cstdint>

#include "diff/diff.h"
#include "engine/pass.h"

constexpr int NONE = RegionSearch::NONE;  // no context known yet to make a region unique
// A longer run of changed bytes is cut into rules of this many: with the
// largest --context on both sides a rule still fits a pattern.
constexpr int CHUNK_LEN = MAX_PATTERN / 2;
// Both files are compared and hashed in blocks of this size; as the pass's reads.
constexpr int BLOCK_LEN = 128 * 1024;

// Where each rule's selected matches were in the last pass, in one pool of
// offsets that all rules share, each chained to the next of its rule. A region's
// bytes that match elsewhere only this often have their context found from
// those places (set_jump) rather than by more rounds. A rule keeps at most
// MATCHES_PER_RULE, so that the few that match everywhere (zeros) leave room for
// the others: 2048 is what one of the recurring short sequences of an image
// matches in 256 MiB with a few bytes of context.
constexpr int MATCH_POOL = 64 * 1024;  // 768 KiB with the links
constexpr int MATCHES_PER_RULE = 2048;
struct KeptMatches {
  std::array<std::int64_t, MATCH_POOL> kept_offset{};
  std::array<int, MATCH_POOL> next_kept{};  // the rule's next kept match, -1 after its last
  int pool_used = 0;
  std::array<int, MAX_RULES> first_kept{};
  std::array<int, MAX_RULES> last_kept{};
  std::array<std::int64_t, MAX_RULES> matches_seen{};
  std::array<std::int64_t, MAX_RULES> matches_kept{};
  int kept_per_rule = MATCHES_PER_RULE;
};

// What the rounds remember between passes.
struct RoundMemo {
  // The regions as the rules last built had them, when those were every region's
  // (-1: only some): where they are the final rules, the pass that counted them
  // was the check.
  std::array<DiffRegion, MAX_RULES> built{};
  int built_count = -1;
  std::array<int, MAX_RULES> rule_of_region{};  // in the rules last built; -1: not among them
  // The regions of the last pass with every region's rule that passed the check
  // (their output was NEW and each rule was selected once, at its place; -1: none).
  // A round that tried less context and found it not unique goes back to these.
  std::array<DiffRegion, MAX_RULES> checked{};
  int checked_count = -1;
  // Whether the last pass with every region's rule gave NEW byte for byte: its
  // output, compared with NEW as it was made, the same and as long.
  bool applied_gives_new = false;
  std::array<bool, MAX_RULES> searched_this_round{};
  // Candidates that matched nowhere, their place taken by another rule (search_round).
  std::array<bool, MAX_RULES> blocked{};
};

// The shorter candidates of 3 bytes noted in a round, settled by one scan of OLD
// (settle_short_candidates).
constexpr int SHORT_CANDIDATE = 3;
constexpr int SHORT_TABLE_BITS = 1 << 18;  // 32 KiB: under 2% set with 4096 candidates
struct ShortCandidate {
  std::uint32_t bytes = 0;   // the 3 bytes, the first lowest
  int region = 0;            // -1 once found
  int owner = 0;             // the region, found or not
  bool other_split = false;  // the other split's candidate of the same context
  bool elsewhere = false;    // seen at an offset not its own
  std::int64_t start = 0;    // its own offset
};
struct ShortCandidates {
  // Up to two a region: its candidate, and where its context is even and splits
  // two ways one byte shorter, the other split's.
  std::array<ShortCandidate, 2 * MAX_RULES> candidates{};
  int count = 0;
  // Per region, what the scan found of its candidates (the bits in short_candidates.cpp).
  std::array<unsigned char, MAX_RULES> found{};
  std::array<std::uint64_t, SHORT_TABLE_BITS / 64> table{};
  // A bit per first two bytes of those candidates: 8 KiB, tested before the table.
  std::array<std::uint64_t, 65536 / 64> first_two{};
};

struct DiffSearch {
  DiffInputs inputs;
  DiffResult result;  // the regions in offset order, each with its search state
  KeptMatches kept;
  RoundMemo memo;
  ShortCandidates shorts;
  // What is left for looking through OLD for far-away candidates (occurs_far_away):
  // a quarter of OLD for the run.
  std::int64_t look_budget = 0;
  PassResult pass{};  // the last pass's counts
  // Reading room for OLD and NEW (no state between calls).
  alignas(64) std::array<unsigned char, BLOCK_LEN> old_block{};
  alignas(64) std::array<unsigned char, BLOCK_LEN> new_block{};
};

// Compares OLD and NEW (search.inputs: they have the same size) and finds the
// rules into `rules`, the regions into search.result, then checks them: applied
// to OLD by the pass, every rule matches once, at the place it was made from,
// which gives NEW byte for byte. The hashes receive both files' bytes, as the
// comparison reads them. Ends the run with a message (status 1) on a read error
// or too many regions; false when the check fails (result.first_wrong says
// where), which the caller words.
struct Sha256;
bool find_diff_rules(DiffSearch& search, Sha256& old_hash, Sha256& new_hash, RuleTable& rules);
