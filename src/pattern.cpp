#include "pattern.h"

#include <algorithm>

#include "run_state.h"

constinit RuleTable rule_table;

void compile_classic_rule(RuleTable& table) {
  Pattern& rule = table.rules[0];
  table.count = 1;
  rule.length = search.length;
  for (int j = 0; j < search.length; ++j) {
    rule.mask[j] = search_mask.bytes[j];
    rule.value[j] = search.bytes[j] & search_mask.bytes[j];
  }
  rule.find_only = false;
  rule.has_replacement = replacement.length != -1;
  rule.replacement_length = std::max(replacement.length, 0);
  std::copy_n(replacement.bytes.begin(), rule.replacement_length, rule.replacement.begin());
  rule.replace_mask_length = rule.has_replacement ? replace_mask.length : 0;
  std::copy_n(replace_mask.bytes.begin(), rule.replace_mask_length, rule.replace_mask.begin());
  rule.name[0] = '\0';
}
