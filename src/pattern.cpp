/*
 * Fills a rule table, either by appending a compiled pattern or by compiling the classic search
 * and replacement options into its single rule. A pattern holds its bytes in fixed-size arrays;
 * appending copies just the used part into the table's pool and points the rule there. Compiling
 * the classic rule empties the table first, so rules added earlier are lost.
 */
#include "pattern.h"

#include <algorithm>

#include "run_state.h"

constinit RuleTable rule_table;

namespace {

Pattern classic;  // 16 KiB: static, not on the stack

// Checks no bounds: the pool has room for MAX_RULES rules of four full-length arrays each.
unsigned char* take_from_pool(RuleTable& table, const unsigned char* bytes, int n) {
  unsigned char* at = table.pool.data() + table.pool_used;
  std::copy_n(bytes, n, at);
  table.pool_used += n;
  return at;
}

}  // namespace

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

void compile_classic_rule(RuleTable& table) {
  table.count = 0;
  table.pool_used = 0;
  classic.length = search.length;
  for (int j = 0; j < search.length; ++j) {
    classic.mask[j] = search_mask.bytes[j];
    // Bits outside the mask are cleared here, so a masked input byte can equal the value: 0x4A
    // under mask 0xF0 is kept as 0x40.
    classic.value[j] = search.bytes[j] & search_mask.bytes[j];
  }
  classic.find_only = false;
  // A length of -1 means no replacement was given, while 0 is an empty one; the copy length is 0
  // for both.
  classic.has_replacement = replacement.length != -1;
  classic.replacement_length = std::max(replacement.length, 0);
  std::copy_n(replacement.bytes.begin(), classic.replacement_length, classic.replacement.begin());
  classic.replace_mask_length = classic.has_replacement ? replace_mask.length : 0;
  std::copy_n(replace_mask.bytes.begin(), classic.replace_mask_length,
              classic.replace_mask.begin());
  classic.name[0] = '\0';
  add_pattern(table, classic);
}
