#include "cli/classic_rule.h"

#include <algorithm>

namespace {

Pattern classic;  // 16 KiB: static, not on the stack

}  // namespace

void compile_classic_rule(const RunOptions& options, RuleTable& table) {
  const ByteString& search = options.search;
  const ByteString& search_mask = options.search_mask;
  const ByteString& replacement = options.replacement;
  const ByteString& replace_mask = options.replace_mask;
  table.count = 0;
  table.pool_used = 0;
  classic.length = search.length;
  for (int j = 0; j < search.length; ++j) {
    classic.mask[j] = search_mask.bytes[j];
    classic.value[j] = search.bytes[j] & search_mask.bytes[j];
  }
  classic.find_only = false;
  classic.has_replacement = replacement.length != -1;
  classic.replacement_length = std::max(replacement.length, 0);
  std::copy_n(replacement.bytes.begin(), classic.replacement_length, classic.replacement.begin());
  classic.replace_mask_length = classic.has_replacement ? replace_mask.length : 0;
  std::copy_n(replace_mask.bytes.begin(), classic.replace_mask_length,
              classic.replace_mask.begin());
  classic.name[0] = '\0';
  classic.options = RuleOptions{};
  add_pattern(table, classic);
}
