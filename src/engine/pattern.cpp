#include "engine/pattern.h"

#include <algorithm>

namespace {

unsigned char* take_from_pool(RuleTable& table, const unsigned char* bytes, int n) {
  unsigned char* at = table.pool.data() + table.pool_used;
  std::copy_n(bytes, n, at);
  table.pool_used += n;
  return at;
}

}  // namespace

const char* no_room_for(const RuleTable& table, const Pattern& pattern) {
  static_assert(MAX_RULES == 4096 && POOL_LEN == 16 * 1024 * 1024, "the messages give the limits");
  if (table.count == MAX_RULES) return "more than 4096 rules";
  const int bytes = 2 * pattern.length + pattern.replacement_length + pattern.replace_mask_length;
  if (bytes > POOL_LEN - table.pool_used) {
    return "the rules hold more than 16 MiB of search, mask and replacement bytes";
  }
  return nullptr;
}

void add_pattern(RuleTable& table, const Pattern& pattern) {
  Rule& rule = table.rules[static_cast<std::size_t>(table.count++)];
  rule.length = pattern.length;
  rule.find_only = pattern.find_only;
  rule.has_replacement = pattern.has_replacement;
  rule.replacement_length = pattern.replacement_length;
  rule.replace_mask_length = pattern.replace_mask_length;
  rule.value = take_from_pool(table, pattern.value.data(), pattern.length);
  rule.mask = take_from_pool(table, pattern.mask.data(), pattern.length);
  rule.replacement = take_from_pool(table, pattern.replacement.data(), pattern.replacement_length);
  rule.replace_mask =
      take_from_pool(table, pattern.replace_mask.data(), pattern.replace_mask_length);
  rule.name = pattern.name;
  rule.options = pattern.options;
}

Selection effective_selection(const Rule& rule, const Selection& run_default) {
  const RuleOptions& own = rule.options;
  Selection selection = run_default;
  if (own.skip >= 0) selection.skip = own.skip;
  if (own.max >= 0) selection.max = own.max;
  if (own.range_start >= 0) {
    selection.range_start = own.range_start;
    selection.range_end = own.range_end;
  }
  if (own.align >= 0) selection.align = own.align;
  return selection;
}

std::int64_t effective_expect(const Rule& rule, std::int64_t run_default) {
  const std::int64_t own = rule.options.expect;
  return own >= 0 ? own : run_default;
}
