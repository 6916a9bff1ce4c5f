#include "modes/edit.h"

#include "base/fail.h"
#include "cli/command_line.h"
#include "cli/run_state.h"
#include "engine/pass.h"
#include "engine/pattern.h"
#include "files/file_edit.h"
#include "modes/mode_support.h"

namespace {

const char* bytes_word(int count) {
  return count == 1 ? "byte" : "bytes";
}

}  // namespace

void refuse_length_changes() {
  for (int k = 0; k < rule_table.count; ++k) {
    const Rule& rule = rule_table.rules[static_cast<std::size_t>(k)];
    const int written = rule.has_replacement ? rule.replacement_length : 0;
    if (rule.find_only || written == rule.length) continue;
    if (!extended.rules_given && !rule.has_replacement) {
      fail("rebyte: --overwrite keeps the file's length, but -s without -r deletes its matches\n");
    }
    if (!extended.rules_given) {
      fail(
          "rebyte: --overwrite keeps the file's length, but the replacement (%d %s) is not as "
          "long as the search string (%d %s)\n",
          written, bytes_word(written), rule.length, bytes_word(rule.length));
    }
    fail("rebyte: --overwrite keeps the file's length, but rule %d (%s) replaces %d %s with %d\n",
         k + 1, rule_shown_name(rule), rule.length, bytes_word(rule.length), written);
  }
}

int run_edits(const PassSettings& pass) {
  refuse_operands_naming_one_file();
  bool failed = false;
  bool selected = false;
  for (int k = 0; k < extended.operand_count; ++k) {
    const char* path = extended.operands[k];
    const EditOutcome outcome =
        extended.action == RunAction::InPlace
            ? edit_in_place(path, extended.backup_suffix, pass, extended.expect)
            : overwrite_file(path, pass, extended.expect);
    failed = failed || outcome == EditOutcome::Failed;
    selected = selected || outcome == EditOutcome::Changed || outcome == EditOutcome::Unchanged;
  }
  return !failed && selected ? 0 : 1;
}
