// Unchanged spans copied by the kernel (copy_file_range) from the input file: the
// output is the reference's whatever the spans, blocks and windows; the kernel is
// really asked where the copy is forced on; and where it refuses, the pass writes
// the bytes itself without a word, while any other error is a write error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <random>

#include "pass_harness.h"
#include "reference_pass.h"

namespace {

// Unchanged runs of every length from none to several blocks, each followed by a
// match of one of the rules or by a first byte alone (a near miss).
Bytes spans_and_matches(std::mt19937& random, const std::vector<RefRule>& rules, std::size_t size) {
  Bytes input;
  std::uniform_int_distribution<int> byte(0x20, 0x7E);  // no rule below begins with these
  while (input.size() < size) {
    const std::size_t run = random() % 3 == 0 ? random() % 64 : random() % 20000;
    for (std::size_t k = 0; k < run; ++k) input.push_back(static_cast<unsigned char>(byte(random)));
    const Bytes& search = rules[random() % rules.size()].search;
    if (random() % 4 == 0) {
      input.push_back(search[0]);
    } else {
      input.insert(input.end(), search.begin(), search.end());
    }
  }
  return input;
}

struct Forced {
  int from;
  int block;
};

PassSettings forced_settings(const RuleTable& table, bool no_retry, Forced forced) {
  PassSettings settings;
  settings.rules = &table;
  settings.matching = no_retry ? Matching::NoRetry : Matching::LeftmostFirst;
  settings.kernel_copy_from = forced.from;
  settings.kernel_copy_block = forced.block;
  return settings;
}

// Rules that change lengths, so that the output drifts against the input's blocks.
const std::vector<RefRule> classic_rule = {replacing({0xDE, 0xAD, 0xBE, 0xEF}, {0x01, 0x02})};
const std::vector<RefRule> rule_set = {
    replacing({0xDE, 0xAD}, {0x01, 0x02, 0x03}), replacing({0xC3, 0xA9}, {}),
    replacing({0xF0, 0x9F, 0x98, 0x80}, {0x04, 0x05, 0x06, 0x07})};

TEST(KernelCopy, ForcedOnTheOutputIsTheReferences) {
  static RuleTable table;
  const Forced choices[] = {{1, 1}, {100, 1}, {1, 7}, {4096, 4096}, {512, 64}};
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 random(seed);
    const bool no_retry = seed % 2 == 1;
    const std::vector<RefRule>& rules = no_retry ? classic_rule : rule_set;
    load_rules(rules, table);
    // Mostly read in blocks; every tenth large enough to be mapped window by window.
    const std::size_t size = seed % 10 == 0 ? 6 * 1024 * 1024 + seed : 1000 + random() % 200000;
    const Bytes input = spans_and_matches(random, rules, size);
    const std::size_t start = seed % 3 == 0 ? random() % 5000 : 0;
    const Bytes from_start(input.begin() + static_cast<long>(start), input.end());
    const ReferenceResult want = reference_run(from_start, rules, no_retry);
    const Forced forced = choices[seed % std::size(choices)];
    const HarnessRun run = run_harness(input, forced_settings(table, no_retry, forced), {}, start);
    ASSERT_TRUE(run.output == want.output) << "seed " << seed;
    ASSERT_EQ(run.result.total_selected, want.matches) << "seed " << seed;
    // With blocks, where output and input offsets drift apart, nothing may qualify.
    if (forced.block == 1) {
      ASSERT_GT(run.result.kernel_copied, 0) << "seed " << seed;
    }
    ASSERT_EQ(run.result.write_errno, 0);
  }
}

// Same-length replacements keep both files' blocks in step: whole blocks only, and
// the bytes around them written as usual.
TEST(KernelCopy, WholeBlocksWhereBothFilesAgree) {
  static RuleTable table;
  const std::vector<RefRule> same_length = {replacing({0xDE, 0xAD, 0xBE, 0xEF}, {1, 2, 3, 4})};
  load_rules(same_length, table);
  std::mt19937 random(3);
  for (const std::size_t size : {std::size_t{150000}, std::size_t{5 * 1024 * 1024}}) {
    const Bytes input = spans_and_matches(random, same_length, size);
    const ReferenceResult want = reference_run(input, same_length, true);
    const HarnessRun run = run_harness(input, forced_settings(table, true, {4096, 4096}));
    EXPECT_TRUE(run.output == want.output) << size;
    EXPECT_GT(run.result.kernel_copied, 0) << size;
    EXPECT_EQ(run.result.kernel_copied % 4096, 0) << size;
  }
}

// Not from a socket, not to an appending output: the bytes are written as always.
TEST(KernelCopy, NotAskedOfSocketsOrAppendingOutputs) {
  static RuleTable table;
  load_rules(classic_rule, table);
  std::mt19937 random(5);
  const Bytes input = spans_and_matches(random, classic_rule, 300000);
  const ReferenceResult want = reference_run(input, classic_rule, true);
  const PassSettings settings = forced_settings(table, true, {1, 1});
  const HarnessRun from_socket = run_harness(input, settings, {65536});
  EXPECT_TRUE(from_socket.output == want.output);
  EXPECT_EQ(from_socket.result.kernel_copied, 0);

  const int in = memfd_create("kernel-copy-in", 0);
  const int out = memfd_create("kernel-copy-out", 0);
  ASSERT_TRUE(in >= 0 && out >= 0);
  ASSERT_EQ(write(in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ASSERT_EQ(lseek(in, 0, SEEK_SET), 0);
  ASSERT_EQ(write(out, "old", 3), 3);
  ASSERT_EQ(fcntl(out, F_SETFL, O_APPEND), 0);
  PassSettings appending = settings;
  appending.input_fd = in;
  appending.output_fd = out;
  PassResult result;
  run_pass(appending, result);
  EXPECT_EQ(result.kernel_copied, 0);
  EXPECT_EQ(result.write_errno, 0);
  Bytes written(want.output.size() + 3);
  EXPECT_EQ(pread(out, written.data(), written.size() + 1, 0),
            static_cast<ssize_t>(written.size()));
  const Bytes old{'o', 'l', 'd'};
  EXPECT_TRUE(std::equal(old.begin(), old.end(), written.begin()));
  EXPECT_TRUE(std::equal(want.output.begin(), want.output.end(), written.begin() + 3));
  close(in);
  close(out);
}

// In a child whose copy_file_range fails with `error` (a seccomp filter), the pass
// over a file with the copy forced on; the child's status says what went wrong.
enum ChildStatus { ALL_WELL = 0, WRONG_OUTPUT = 10, KERNEL_USED, WRONG_ERROR, NO_FILTER };

int run_with_copy_failing(int error) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_copy_file_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & 0xFFFF)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      _exit(NO_FILTER);
    }
    static RuleTable table;
    load_rules(rule_set, table);
    std::mt19937 random(9);
    const Bytes input = spans_and_matches(random, rule_set, 3 * 1024 * 1024);
    const ReferenceResult want = reference_run(input, rule_set, false);
    const HarnessRun run = run_harness(input, forced_settings(table, false, {1, 1}));
    if (run.result.kernel_copied != 0) _exit(KERNEL_USED);
    if (error == ENOSPC) {
      _exit(run.result.write_errno == ENOSPC && run.result.unwritten > 0 ? ALL_WELL : WRONG_ERROR);
    }
    if (run.result.write_errno != 0) _exit(WRONG_ERROR);
    _exit(run.output == want.output ? ALL_WELL : WRONG_OUTPUT);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(KernelCopy, RefusedCopiesFallBackSilentlyOtherErrorsAreWriteErrors) {
  for (const int error : {EXDEV, EINVAL, ENOSYS, EOPNOTSUPP, EBADF, ENOSPC}) {
    const int status = run_with_copy_failing(error);
    if (status == NO_FILTER) GTEST_SKIP() << "no seccomp filters here";
    EXPECT_EQ(status, ALL_WELL) << "copy_file_range failing with " << std::strerror(error);
  }
}

}  // namespace
