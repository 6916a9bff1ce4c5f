// The checks of the rules: applied to OLD (their failures searched further), and to NEW.
#include "diff/check.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "diff/context.h"
#include "diff/kept_matches.h"
#include "diff/uniqueness.h"

namespace {

// The region's search goes on from a context at least its present one.
void grow(DiffRegion& region, const DiffInputs& inputs) {
  RegionSearch& search = region.search;
  if (region.pin != DiffRegion::Pin::None) return;
  search.lo = std::max(search.lo, search.hi == NONE ? search.extra : search.hi);
  search.hi = NONE;
  search.jump = -1;
  if (search.lo >= max_extra(region, inputs)) region.pin = DiffRegion::Pin::NotUnique;
}

// --- The check: the rules applied to OLD by the pass, its output compared with
// NEW byte for byte as it is made (count_pass), and every rule selected once, at
// the place it was made from (its expectation, and where a failed check is
// searched further). Every rule is its region's OLD bytes with NEW's in their
// place and OLD and NEW are the same outside the regions (collect_regions), so
// the second holds where the first does, unless this program is at fault.

}  // namespace

// The first rule not selected once at its own place, or -1; `first_wrong` gets
// the offset where the output would first differ from NEW.
int first_faulty_rule(const DiffSearch& state, const RuleTable& rules, std::int64_t& first_wrong) {
  int faulty = -1;
  first_wrong = INT64_MAX;
  for (int k = 0; k < rules.count; ++k) {
    const DiffRegion& region = state.result.regions[static_cast<std::size_t>(k)];
    if (selected_once_at(state, k, region.start)) continue;
    if (faulty < 0) faulty = k;
    // Its own change missing, or its replacement written where it was matched instead.
    std::int64_t wrong = region.first;
    for (int slot = first_kept_of(state.kept, k); slot >= 0;
         slot = next_kept_after(state.kept, slot)) {
      const std::int64_t at = kept_at(state.kept, slot);
      if (at != region.start) wrong = std::min(wrong, at + (region.first - region.start));
    }
    first_wrong = std::min(first_wrong, wrong);
  }
  return faulty;
}

void report_failed_check(const DiffSearch& state, const RuleTable& rules) {
  int missed = 0;
  for (int k = 0; k < rules.count; ++k) {
    missed +=
        selected_once_at(state, k, state.result.regions[static_cast<std::size_t>(k)].start) ? 0 : 1;
  }
  std::int64_t first_wrong = 0;
  first_faulty_rule(state, rules, first_wrong);
  std::fprintf(stderr,
               "rebyte: --diff: check: %d rules did not match once at their place; the output "
               "first differs from new at 0x%08llx\n",
               missed, static_cast<unsigned long long>(first_wrong));
}

// After a failed check: the regions whose rules did not match once at their
// own place are searched further. False when none of them can be, which would
// be a fault.
bool grow_what_failed(DiffSearch& state, const RuleTable& rules) {
  bool grown = false;
  for (int k = 0; k < rules.count; ++k) {
    DiffRegion& region = state.result.regions[static_cast<std::size_t>(k)];
    if (selected_once_at(state, k, region.start) || region.pin != DiffRegion::Pin::None) continue;
    grow(region, state.inputs);
    if (region.pin == DiffRegion::Pin::None && all_matches_kept(state.kept, k)) {
      set_jump(state, k, k);
    }
    grown = true;
  }
  return grown;
}

// --- The patch refuses NEW: applied to the file it makes, at least one of its
// expectations fails. Where two changes swap bytes (74 at one site, 75 at
// another, and the other way round in NEW), each rule occurs once in NEW too,
// and the patch would turn NEW back into OLD with every expect=1 held.

// The rules, which passed the check, applied to NEW as --rules applies them.
// True where an expectation fails there: at once where a rule is pinned (its
// range holds only its own place, where NEW differs). Where every rule is
// selected once, the one that needs the fewest more bytes of context to stop
// matching in NEW has its search go on from that context; where none can, or
// at the `last` try, the first region is pinned instead. False then: the
// rules are to be searched and checked again.
bool refuses_new(DiffSearch& state, const RuleTable& rules, bool last) {
  DiffResult& result = state.result;
  const DiffInputs& inputs = state.inputs;
  PassResult& pass_result = state.pass;
  for (int k = 0; k < result.count; ++k) {
    if (result.regions[static_cast<std::size_t>(k)].pin != DiffRegion::Pin::None) return true;
  }
  if (lseek(inputs.new_fd, 0, SEEK_SET) < 0) {
    fail_reading(inputs.new_name, errno);
  }
  PassSettings pass;
  pass.rules = &rules;
  pass.matching = Matching::LeftmostFirst;
  pass.output = PassOutput::Count;
  pass.input_fd = inputs.new_fd;
  keeping_pass(state, pass);
  if (pass_result.read_errno != 0) {
    fail_reading(inputs.new_name, pass_result.read_errno);
  }
  if (pass_result.input_changed) {
    fail_shorter(inputs.new_name);
  }
  for (int k = 0; k < rules.count; ++k) {
    if (pass_result.selected[static_cast<std::size_t>(k)] != 1) return true;
  }
  int grown = -1;
  int grown_by = 0;
  int grown_to = 0;
  for (int k = 0; k < result.count && !last; ++k) {
    const std::int64_t at = kept_at(state.kept, state.kept.first_kept[static_cast<std::size_t>(k)]);
    const int e = least_extra_missing_in_new(state, k, at);
    const int by = e - result.regions[static_cast<std::size_t>(k)].search.hi;
    if (e <= max_extra(result.regions[static_cast<std::size_t>(k)], inputs) &&
        (grown < 0 || by < grown_by)) {
      grown = k;
      grown_by = by;
      grown_to = e;
    }
  }
  if (grown < 0) {
    result.regions[0].pin = DiffRegion::Pin::AppliesToNew;
    if (inputs.verbosity >= 1) {
      std::fputs("rebyte: --diff: the rules would apply to NEW too; site-1 is pinned\n", stderr);
    }
    return false;
  }
  RegionSearch& search = result.regions[static_cast<std::size_t>(grown)].search;
  search.floor = grown_to;
  search.lo = grown_to - 1;
  search.hi = NONE;
  search.jump = grown_to;
  if (inputs.verbosity >= 1) {
    std::fprintf(stderr,
                 "rebyte: --diff: the rules would apply to NEW too; site-%d takes %d more "
                 "%s of context\n",
                 grown + 1, grown_by, grown_by == 1 ? "byte" : "bytes");
  }
  return false;
}
