/*
 * Surrounds a pass with the checks and stderr messages that several kinds of run need. Before the
 * pass, a run can have repeated operands refused, learn whether its output needs a temporary file,
 * and begin that file; after it, the counts in PassResult are printed. Nothing is kept between
 * calls: each function works from the options, the result or the descriptor it is given. A refusal
 * ends the run through fail or fail_reported, so callers have no error value to test.
 */
#include "modes/mode_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fail.h"
#include "cli/run_options.h"
#include "engine/expectations.h"
#include "engine/pass.h"
#include "engine/pattern.h"
#include "files/file_edit.h"
#include "files/same_file.h"
#include "modes/streams.h"

namespace {

constexpr const char* puke_and_search = "I don't know how to puke and search at the same time.";

struct OperandIdentity {
  struct stat status;
  int index;
};

// Orders by device, then inode, so that names of one file end up side by side. The operand index
// breaks ties because qsort is not stable; without it the two names in the message could come out
// in either order.
int by_identity(const void* a, const void* b) {
  const auto& x = *static_cast<const OperandIdentity*>(a);
  const auto& y = *static_cast<const OperandIdentity*>(b);
  if (x.status.st_dev != y.status.st_dev) return x.status.st_dev < y.status.st_dev ? -1 : 1;
  if (x.status.st_ino != y.status.st_ino) return x.status.st_ino < y.status.st_ino ? -1 : 1;
  return x.index - y.index;
}

}  // namespace

void warn_of_raw_output_with_search(const RunOptions& options) {
  // A length of -1 means no raw output was given; a length of 0 still gets the warning.
  if (options.raw_output.length == -1) return;
  errno = 0;  // so that the warning does not show an error left by some earlier check
  std::perror(puke_and_search);
}

std::int64_t input_size(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return status.st_size;
}

void report_done(const PassResult& result, const RunOptions& options) {
  if (options.settings.verbosity < 1) return;
  const RuleTable& rule_table = options.rules;
  std::fprintf(stderr, " Done: %lld matches.\n", static_cast<long long>(result.total_selected));
  // With a single rule its count would repeat the total just printed.
  if (rule_table.count < 2) return;
  for (int k = 0; k < rule_table.count; ++k) {
    const Rule& rule = rule_table.rules[static_cast<std::size_t>(k)];
    const long long selected = result.selected[static_cast<std::size_t>(k)];
    if (rule.options.label[0] != '\0') {
      std::fprintf(stderr, "  rule %s: %lld matches\n", rule.options.label.data(), selected);
    } else {
      // Rules without a label are numbered from 1, so k = 0 prints as "rule 1".
      std::fprintf(stderr, "  rule %d: %lld matches\n", k + 1, selected);
    }
  }
}

void begin_temporary_output(Replacement& temporary, const Streams& streams, const char* name,
                            bool announce) {
  // The name is checked first, so an output that is also the input ends the run before a temporary
  // file exists.
  check_output_name(streams, name, announce);
  if (!temporary.begin(name)) fail_reported();
}

bool wants_temporary_output(const RunOptions& options) {
  const ExtendedSettings& extended = options.extended;
  struct stat status {};
  // A name that stat cannot find also takes the temporary file, since the output may not exist
  // yet.
  return has_expectations(options.rules, extended.expect) && extended.output_name != nullptr &&
         (stat(extended.output_name, &status) != 0 || S_ISREG(status.st_mode));
}

void refuse_operands_naming_one_file(const RunOptions& options) {
  const ExtendedSettings& extended = options.extended;
  const int count = extended.operand_count;
  if (count < 2) return;
  auto* identities = static_cast<OperandIdentity*>(
      std::malloc(sizeof(OperandIdentity) * static_cast<std::size_t>(count)));
  if (identities == nullptr) fail("rebyte: out of memory for %d operands\n", count);
  int known = 0;
  for (int k = 0; k < count; ++k) {
    struct stat status {};
    // One that cannot be found is reported when its turn comes.
    if (stat(extended.operands[k], &status) != 0) continue;
    // Entries are packed without gaps, so the sort and the scan below cover just the first
    // `known`; k keeps the operand's own position.
    identities[known++] = {status, k};
  }
  std::qsort(identities, static_cast<std::size_t>(known), sizeof(OperandIdentity), by_identity);
  int first = -1, second = -1;
  // After the sort, comparing neighbours is enough. For operands a b a with b's inode the lower,
  // the order is 1, 0, 2: the pair (1, 0) differs, (0, 2) agrees, and the message names operands 0
  // and 2.
  for (int k = 1; k < known && first < 0; ++k) {
    const OperandIdentity& a = identities[k - 1];
    const OperandIdentity& b = identities[k];
    if (same_inode(a.status, b.status)) {
      first = a.index;
      second = b.index;
    }
  }
  std::free(identities);
  if (first >= 0) {
    fail("rebyte: %s and %s are the same file; name it once\n", extended.operands[first],
         extended.operands[second]);
  }
}
