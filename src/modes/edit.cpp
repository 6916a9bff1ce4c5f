#include "modes/edit.h"

#include <cstdio>

#include "base/fail.h"
#include "cli/run_options.h"
#include "engine/pass.h"
#include "engine/pattern.h"
#include "files/file_edit.h"
#include "modes/each_file.h"
#include "modes/mode_support.h"
#include "report/report.h"

namespace {

const char* bytes_word(int count) {
  return count == 1 ? "byte" : "bytes";
}

}  // namespace

void refuse_length_changes(const RunOptions& options) {
  const RuleTable& rule_table = options.rules;
  const bool rules_given = options.extended.rules_given;
  for (int k = 0; k < rule_table.count; ++k) {
    const Rule& rule = rule_table.rules[static_cast<std::size_t>(k)];
    const int written = rule.has_replacement ? rule.replacement_length : 0;
    if (rule.find_only || written == rule.length) continue;
    if (!rules_given && !rule.has_replacement) {
      fail("rebyte: --overwrite keeps the file's length, but -s without -r deletes its matches\n");
    }
    if (!rules_given) {
      fail(
          "rebyte: --overwrite keeps the file's length, but the replacement (%d %s) is not as "
          "long as the search string (%d %s)\n",
          written, bytes_word(written), rule.length, bytes_word(rule.length));
    }
    fail("rebyte: --overwrite keeps the file's length, but rule %d (%s) replaces %d %s with %d\n",
         k + 1, rule_shown_name(rule), rule.length, bytes_word(rule.length), written);
  }
}

namespace {

// What edit_file and add_outcome, called for each file, work with.
const ExtendedSettings* each_options = nullptr;
PassSettings each_pass;
bool failed = false;
bool selected = false;
// Workers one large file's --in-place is split among (engine/split_pass.h): --jobs,
// when the run edits one file; with several, the files are what the workers take.
int split_workers = 1;

int edit_file(const char* path) {
  // After a signal, or with a report that cannot be written, nothing more is edited.
  if (edit_interrupted()) return static_cast<int>(EditOutcome::Failed);
  // A worker says what became of its files once all it was given are edited.
  let_replacements_wait(each_file_in_worker());
  const ExtendedSettings& extended = *each_options;
  const EditOutcome outcome =
      extended.action == RunAction::InPlace
          ? edit_in_place(path, extended.backup_suffix, each_pass, extended.expect, split_workers)
          : overwrite_file(path, each_pass, extended.expect);
  return static_cast<int>(outcome);
}

int finish_edit(int outcome) {
  return static_cast<int>(finish_replacement(static_cast<EditOutcome>(outcome)));
}

void add_outcome(int value) {
  const auto outcome = static_cast<EditOutcome>(value);
  failed = failed || outcome == EditOutcome::Failed;
  selected = selected || outcome == EditOutcome::Changed || outcome == EditOutcome::Unchanged;
}

}  // namespace

int run_edits(const RunOptions& options, const PassSettings& pass) {
  refuse_operands_naming_one_file(options);
  each_options = &options.extended;
  each_pass = pass;
  failed = false;
  selected = false;
  bool walk_failed = false;
  EachFile each{edit_file, add_outcome, &walk_failed};
  each.settle = settle_replacements;
  each.finish = finish_edit;
  // --undo needs every record on disk before the patch it describes, and a report
  // that cannot be written must stop an edit before its file is replaced; the
  // records of workers reach the report only after their files are edited, so an
  // edit that reports takes its files one at a time.
  const bool one_at_a_time = report_on();
  const ExtendedSettings& extended = options.extended;
  split_workers = extended.operand_count == 1 && !extended.recursive ? jobs_wanted(options) : 1;
  take_each_file(each, one_at_a_time ? 1 : jobs_wanted(options), options, stdout);
  return !failed && !walk_failed && selected ? 0 : 1;
}
