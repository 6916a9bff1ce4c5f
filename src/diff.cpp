// --diff: finding the changed regions in one read of both files, growing every
// unsettled region's context together (one counting pass over OLD a round:
// doubling, then narrowing by halves), and checking the result by applying it.
#include "diff.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "fail.h"
#include "file_edit.h"
#include "pass.h"
#include "sha256.h"

namespace {

constexpr int NONE = INT_MAX;  // no context known yet to make a region unique
// A longer run of changed bytes is cut into rules of this many: with the
// largest --context on both sides a rule still fits a pattern.
constexpr int CHUNK_LEN = MAX_PATTERN / 2;
// Both files are compared and hashed in blocks of this size; as the pass's reads.
constexpr int BLOCK_LEN = 128 * 1024;
// Rounds that grow the regions an applied check found wrong; each at least
// doubles them, so a few suffice unless the pass itself is at fault.
constexpr int MAX_REPAIRS = 16;

alignas(64) std::array<unsigned char, BLOCK_LEN> old_block;
alignas(64) std::array<unsigned char, BLOCK_LEN> new_block;
Pattern pattern;         // 16 KiB: static, not on the stack
PassResult pass_result;  // 32 KiB of counts

// The search state of each region beside what diff.h shows.
struct Search {
  int lo = -1;    // the largest extra context known not to make it unique (-1: none tried)
  int hi = NONE;  // the smallest known to
  int extra = 0;  // this round's candidate
};
std::array<Search, MAX_RULES> searches;

// Reads exactly n bytes at offset, or fails naming the file.
void read_at(int fd, unsigned char* to, std::int64_t n, std::int64_t offset, const char* what) {
  while (n > 0) {
    const ssize_t got = pread(fd, to, static_cast<std::size_t>(n), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("rebyte: --diff: cannot read %s (%s)\n", what, std::strerror(errno));
    if (got == 0) fail("rebyte: --diff: %s became shorter while it was read\n", what);
    to += got;
    n -= got;
    offset += got;
  }
}

bool settled(const DiffRegion& region, const Search& search) {
  return region.pin != DiffRegion::Pin::None || (search.hi != NONE && search.hi - search.lo <= 1);
}

std::int64_t changed_span(const DiffRegion& region) {
  return region.end - region.first;
}

// The most extra context a region can take: the pattern limit and the file's ends.
int max_extra(const DiffRegion& region, const DiffInputs& inputs) {
  const std::int64_t room = std::min<std::int64_t>(region.first + (inputs.size - region.end),
                                                   MAX_PATTERN - changed_span(region));
  return static_cast<int>(std::max<std::int64_t>(0, room - 2 * inputs.context));
}

// The rule's bytes for extra context beyond the least: split evenly, what one
// side cannot take (at an end of the file) goes to the other.
void place(DiffRegion& region, int extra, const DiffInputs& inputs) {
  std::int64_t before = inputs.context + extra / 2;
  std::int64_t after = inputs.context + extra - extra / 2;
  const std::int64_t room_before = region.first;
  const std::int64_t room_after = inputs.size - region.end;
  if (before > room_before) {
    after += before - room_before;
    before = room_before;
  }
  if (after > room_after) {
    before = std::min(room_before, before + after - room_after);
    after = room_after;
  }
  region.start = region.first - before;
  region.stop = region.end + after;
}

// Where this round's search goes: the first guess, doubling the pattern, or
// halfway between what is known. A first guess of as many bytes as a random
// string needs to be expected once in a file this size settles most regions
// of real images in the first round; the halving then finds where less does.
int candidate(const DiffRegion& region, const Search& search, const DiffInputs& inputs) {
  const int most = max_extra(region, inputs);
  if (settled(region, search)) return search.hi == NONE ? 0 : search.hi;
  if (search.hi != NONE) return search.lo + (search.hi - search.lo) / 2;
  const auto base = static_cast<int>(changed_span(region)) + 2 * inputs.context;
  if (search.lo < 0) {
    const int bits = 64 - std::countl_zero(static_cast<std::uint64_t>(inputs.size));
    const int first_guess = (bits + 7) / 8 + 1;
    return std::clamp(first_guess - base, 0, most);
  }
  return std::min(most, search.lo + std::max(1, base + search.lo));
}

// A pinned region keeps the least context, cut where it would pass halfway to a
// neighbour's change, so that pinned neighbours never overlap.
void place_pinned(DiffResult& result, int k, const DiffInputs& inputs) {
  DiffRegion& region = result.regions[static_cast<std::size_t>(k)];
  place(region, 0, inputs);
  if (k > 0) {
    const std::int64_t halfway = (result.regions[k - 1].end + region.first) / 2;
    region.start = std::clamp(region.start, halfway, region.first);
  }
  if (k + 1 < result.count) {
    const std::int64_t halfway = (region.end + result.regions[k + 1].first + 1) / 2;
    region.stop = std::clamp(region.stop, region.end, halfway);
  }
}

void place_one(DiffResult& result, int k, const DiffInputs& inputs) {
  DiffRegion& region = result.regions[static_cast<std::size_t>(k)];
  Search& search = searches[static_cast<std::size_t>(k)];
  if (region.pin != DiffRegion::Pin::None) {
    place_pinned(result, k, inputs);
    return;
  }
  search.extra = candidate(region, search, inputs);
  place(region, search.extra, inputs);
}

// Regions whose rules would overlap become one, whose search starts afresh;
// where that one would pass the pattern limit, both are pinned instead.
// Repeats until no two overlap.
void merge_overlapping(DiffResult& result, const DiffInputs& inputs) {
  for (bool changed = true; changed;) {
    changed = false;
    for (int k = 0; k < result.count; ++k) place_one(result, k, inputs);
    int kept = 0;
    for (int k = 0; k < result.count; ++k) {
      const DiffRegion next = result.regions[static_cast<std::size_t>(k)];
      const Search next_search = searches[static_cast<std::size_t>(k)];
      if (kept > 0) {
        DiffRegion& last = result.regions[static_cast<std::size_t>(kept - 1)];
        if (last.stop > next.start) {
          changed = true;
          if (next.end - last.first + 2 * inputs.context <= MAX_PATTERN) {
            last.end = next.end;
            last.changed += next.changed;
            last.pin = DiffRegion::Pin::None;
            searches[static_cast<std::size_t>(kept - 1)] = Search{};
            place_one(result, kept - 1, inputs);
            continue;
          }
          if (last.pin == DiffRegion::Pin::None) last.pin = DiffRegion::Pin::NeighbourTooClose;
          result.regions[static_cast<std::size_t>(kept)] = next;
          if (next.pin == DiffRegion::Pin::None) {
            result.regions[static_cast<std::size_t>(kept)].pin = DiffRegion::Pin::NeighbourTooClose;
          }
          searches[static_cast<std::size_t>(kept)] = next_search;
          ++kept;
          continue;
        }
      }
      result.regions[static_cast<std::size_t>(kept)] = next;
      searches[static_cast<std::size_t>(kept)] = next_search;
      ++kept;
    }
    result.count = kept;
  }
}

std::array<int, MAX_RULES> rule_of_region;  // in a search round's rules; -1: not among them

// The rules for the regions as placed, in offset order: every region's, or in a
// search round only the unsettled ones' (rule_of_region says which is which).
void build_rules(const DiffResult& result, const DiffInputs& inputs, RuleTable& rules,
                 bool unsettled_only) {
  rules.count = 0;
  rules.pool_used = 0;
  for (int k = 0; k < result.count; ++k) {
    const DiffRegion& region = result.regions[static_cast<std::size_t>(k)];
    rule_of_region[static_cast<std::size_t>(k)] = -1;
    if (unsettled_only && settled(region, searches[static_cast<std::size_t>(k)])) continue;
    rule_of_region[static_cast<std::size_t>(k)] = rules.count;
    const auto length = static_cast<int>(region.stop - region.start);
    read_at(inputs.old_fd, pattern.value.data(), length, region.start, "OLD");
    read_at(inputs.new_fd, pattern.replacement.data(), length, region.start, "NEW");
    pattern.length = length;
    std::fill_n(pattern.mask.begin(), length, 0xFF);
    pattern.find_only = false;
    pattern.has_replacement = true;
    pattern.replacement_length = length;
    pattern.replace_mask_length = 0;
    std::snprintf(pattern.name.data(), pattern.name.size(), "site-%d", k + 1);
    pattern.options = RuleOptions{};
    pattern.options.expect = 1;
    std::snprintf(pattern.options.label.data(), pattern.options.label.size(), "site-%d", k + 1);
    if (region.pin != DiffRegion::Pin::None) {
      pattern.options.range_start = region.start;
      pattern.options.range_end = region.stop;
    }
    if (const char* full = no_room_for(rules, pattern)) fail("rebyte: --diff: %s\n", full);
    add_pattern(rules, pattern);
  }
}

std::array<int, MAX_PATTERN + 1> borders;  // KMP failure function of one rule

// Whether the rule's bytes also occur starting 1 to length - 1 bytes before its
// own place, where leftmost-first would match them first and miss its own.
// Such an occurrence shifted by d means the pattern has period d, so only the
// periods (from the border chain) are tried, each compared from its end.
bool occurs_overlapping_before(const Rule& rule, std::int64_t start, const DiffInputs& inputs) {
  const int n = rule.length;
  const unsigned char* p = rule.value;
  borders[0] = -1;
  for (int i = 0, k = -1; i < n;) {
    while (k >= 0 && p[k] != p[i]) k = borders[static_cast<std::size_t>(k)];
    borders[static_cast<std::size_t>(++i)] = ++k;
  }
  const auto reach = static_cast<int>(std::min<std::int64_t>(start, n - 1));
  if (reach == 0) return false;
  read_at(inputs.old_fd, old_block.data(), reach, start - reach, "OLD");
  const unsigned char* before = old_block.data() + reach;  // before[-d]: the byte d before start
  for (int border = borders[static_cast<std::size_t>(n)]; border > 0;
       border = borders[static_cast<std::size_t>(border)]) {
    const int period = n - border;
    if (period > reach) continue;
    int j = period - 1;
    while (j >= 0 && before[j - period] == p[j]) --j;
    if (j < 0) return true;
  }
  return false;
}

[[noreturn]] void fail_reading_old(int error) {
  fail("rebyte: --diff: cannot read OLD (%s)\n", std::strerror(error));
}

// The rules applied to OLD from its start, as --rules applies them, into pass_result;
// output_fd is used by Copy only. A read error is the caller's to report.
void pass_over_old(const DiffInputs& inputs, const RuleTable& rules, PassOutput output,
                   int output_fd) {
  if (lseek(inputs.old_fd, 0, SEEK_SET) < 0) fail_reading_old(errno);
  PassSettings pass;
  pass.rules = &rules;
  pass.matching = Matching::LeftmostFirst;
  pass.output = output;
  pass.input_fd = inputs.old_fd;
  pass.output_fd = output_fd;
  run_pass(pass, pass_result);
}

void count_pass(const DiffInputs& inputs, const RuleTable& rules) {
  pass_over_old(inputs, rules, PassOutput::Count, -1);
  if (pass_result.read_errno != 0) fail_reading_old(pass_result.read_errno);
}

// One round: every unsettled region's candidate counted, with every other rule in place.
// The candidates are counted among themselves: a settled rule that one of them
// would disturb, or that would disturb one, is found by the check and searched again.
// Leaving the settled ones out makes the later rounds' passes, with fewer rules, faster.
void search_round(DiffResult& result, const DiffInputs& inputs, RuleTable& rules) {
  build_rules(result, inputs, rules, true);
  count_pass(inputs, rules);
  ++result.rounds;
  int unsettled = 0;
  for (int k = 0; k < result.count; ++k) {
    DiffRegion& region = result.regions[static_cast<std::size_t>(k)];
    Search& search = searches[static_cast<std::size_t>(k)];
    if (settled(region, search)) continue;
    const auto index = static_cast<std::size_t>(rule_of_region[static_cast<std::size_t>(k)]);
    const Rule& rule = rules.rules[index];
    const bool unique =
        pass_result.selected[index] == 1 && !occurs_overlapping_before(rule, region.start, inputs);
    if (unique) {
      search.hi = search.extra;
    } else {
      search.lo = search.extra;
      if (search.hi == NONE && search.lo >= max_extra(region, inputs)) {
        region.pin = DiffRegion::Pin::NotUnique;
      }
    }
    if (!settled(region, search)) ++unsettled;
  }
  if (inputs.verbosity >= 1) {
    std::fprintf(stderr, "rebyte: --diff: round %d: %d rules, %d not yet unique\n", result.rounds,
                 rules.count, unsettled);
  }
}

bool any_unsettled(const DiffResult& result) {
  for (int k = 0; k < result.count; ++k) {
    if (!settled(result.regions[static_cast<std::size_t>(k)],
                 searches[static_cast<std::size_t>(k)]))
      return true;
  }
  return false;
}

// The region's search goes on from a context at least its present one.
void grow(DiffResult& result, int k, const DiffInputs& inputs) {
  DiffRegion& region = result.regions[static_cast<std::size_t>(k)];
  Search& search = searches[static_cast<std::size_t>(k)];
  if (region.pin != DiffRegion::Pin::None) return;
  search.lo = std::max(search.lo, search.hi == NONE ? search.extra : search.hi);
  search.hi = NONE;
  if (search.lo >= max_extra(region, inputs)) region.pin = DiffRegion::Pin::NotUnique;
}

// --- The check: the rules applied to OLD by the pass, its output compared with
// NEW by a child process reading the other end of a pipe.

struct Comparison {
  bool equal = false;
  std::int64_t first_difference = 0;
  // NEW's digest, taken as it is compared: the child reads it anyway, and hashing it
  // there, beside the pass, saves the collecting read a second digest.
  Sha256 new_hash;
};

// The child: reads what the pass wrote and NEW side by side. After a difference
// it reads on to the end, so that the pass runs to the end and counts every rule.
[[noreturn]] void compare_with_new(int from, const DiffInputs& inputs, Comparison* outcome) {
  std::int64_t offset = 0;
  bool differs = false;
  for (;;) {
    const ssize_t got = read(from, old_block.data(), BLOCK_LEN);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const std::int64_t expected = std::min<std::int64_t>(got, inputs.size - offset);
    if (!differs && expected > 0) {
      std::int64_t done = 0;
      while (done < expected) {
        const ssize_t n = pread(inputs.new_fd, new_block.data() + done,
                                static_cast<std::size_t>(expected - done), offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(2);
        done += n;
      }
      sha256_update(outcome->new_hash, new_block.data(), static_cast<std::size_t>(expected));
    }
    const bool same_block =
        !differs && expected == got &&
        std::memcmp(old_block.data(), new_block.data(), static_cast<std::size_t>(got)) == 0;
    for (std::int64_t j = 0; j < got && !differs && !same_block; ++j) {
      if (j >= expected || old_block[j] != new_block[j]) {
        outcome->first_difference = offset + j;
        differs = true;
      }
    }
    offset += got;
  }
  if (!differs) outcome->first_difference = offset;
  outcome->equal = !differs && offset == inputs.size;
  _exit(0);
}

// Applies the rules to OLD; true when the output is NEW and every rule matched once.
bool check_rules(const DiffInputs& inputs, const RuleTable& rules, Comparison& comparison) {
  void* shared =
      mmap(nullptr, sizeof(Comparison), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  int ends[2];
  if (shared == MAP_FAILED || pipe2(ends, O_CLOEXEC) != 0) {
    fail("rebyte: --diff: cannot check the rules (%s)\n", std::strerror(errno));
  }
  auto* outcome = new (shared) Comparison{};
  fcntl(ends[1], F_SETPIPE_SZ, 1024 * 1024);  // fewer switches between the two; not needed
  const pid_t child = fork();
  if (child < 0) fail("rebyte: --diff: cannot check the rules (%s)\n", std::strerror(errno));
  if (child == 0) {
    close(ends[1]);
    compare_with_new(ends[0], inputs, outcome);
  }
  close(ends[0]);
  // A child that has seen a difference stops reading: the pass then gets EPIPE, not a signal.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  pass_over_old(inputs, rules, PassOutput::Copy, ends[1]);
  close(ends[1]);
  sigaction(SIGPIPE, &previous, nullptr);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  comparison = *outcome;
  munmap(shared, sizeof(Comparison));
  if (pass_result.read_errno != 0) fail_reading_old(pass_result.read_errno);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("rebyte: --diff: cannot check the rules: reading NEW failed\n");
  }
  if (pass_result.write_errno != 0) {
    fail("rebyte: --diff: cannot check the rules (%s)\n", std::strerror(pass_result.write_errno));
  }
  bool once = true;
  for (int k = 0; k < rules.count; ++k) once = once && pass_result.selected[k] == 1;
  return comparison.equal && once;
}

void report_failed_check(const RuleTable& rules, const Comparison& comparison) {
  int missed = 0;
  for (int k = 0; k < rules.count; ++k) missed += pass_result.selected[k] == 1 ? 0 : 1;
  std::fprintf(stderr, "rebyte: --diff: check: %d rules did not match once", missed);
  if (!comparison.equal) {
    std::fprintf(stderr, "; the output first differs from new at 0x%08llx",
                 static_cast<unsigned long long>(comparison.first_difference));
  }
  std::fputc('\n', stderr);
}

// After a failed check: the regions to search further. Those whose rule did not
// match once; where all did, the region whose change was missed at the first
// difference and every rule whose bytes occur over that offset elsewhere than
// at its own place. False when there is none, which would be a fault.
bool grow_what_failed(DiffResult& result, const DiffInputs& inputs, const RuleTable& rules,
                      const Comparison& comparison) {
  bool grown = false;
  for (int k = 0; k < rules.count; ++k) {
    if (pass_result.selected[k] == 1 || result.regions[k].pin != DiffRegion::Pin::None) continue;
    grow(result, k, inputs);
    grown = true;
  }
  if (grown || comparison.equal) return grown;
  const std::int64_t at = comparison.first_difference;
  const std::int64_t from = std::max<std::int64_t>(0, at - (MAX_PATTERN - 1));
  const std::int64_t to = std::min<std::int64_t>(inputs.size, at + MAX_PATTERN);
  read_at(inputs.old_fd, new_block.data(), to - from, from, "OLD");
  for (int k = 0; k < rules.count; ++k) {
    const DiffRegion& region = result.regions[static_cast<std::size_t>(k)];
    const Rule& rule = rules.rules[static_cast<std::size_t>(k)];
    if (region.pin != DiffRegion::Pin::None) continue;
    bool involved = region.start <= at && at < region.stop;
    for (std::int64_t p = std::max(from, at - rule.length + 1); !involved && p <= at; ++p) {
      involved = p != region.start && p + rule.length <= to &&
                 std::memcmp(new_block.data() + (p - from), rule.value,
                             static_cast<std::size_t>(rule.length)) == 0;
    }
    if (!involved) continue;
    grow(result, k, inputs);
    grown = true;
  }
  return grown;
}

// One read of both files: OLD's digest, and the runs of differing bytes as regions.
void collect_regions(const DiffInputs& inputs, Sha256& old_hash, DiffResult& result) {
  result.count = 0;
  bool open_run = false;
  for (std::int64_t offset = 0; offset < inputs.size;) {
    const auto n = static_cast<int>(std::min<std::int64_t>(BLOCK_LEN, inputs.size - offset));
    read_at(inputs.old_fd, old_block.data(), n, offset, "OLD");
    read_at(inputs.new_fd, new_block.data(), n, offset, "NEW");
    sha256_update(old_hash, old_block.data(), static_cast<std::size_t>(n));
    constexpr int STRIDE = 64;  // equal stretches are passed over this many bytes a compare
    for (int j = 0; j < n;) {
      if (!open_run && j + STRIDE <= n &&
          std::memcmp(old_block.data() + j, new_block.data() + j, STRIDE) == 0) {
        j += STRIDE;
        continue;
      }
      const bool differs = old_block[j] != new_block[j];
      const std::int64_t at = offset + j;
      ++j;
      if (!differs) {
        open_run = false;
        continue;
      }
      DiffRegion* region = open_run ? &result.regions[result.count - 1] : nullptr;
      if (region != nullptr && changed_span(*region) == CHUNK_LEN) region = nullptr;
      if (region == nullptr) {
        if (result.count == MAX_RULES) {
          fail(
              "rebyte: --diff: OLD and NEW differ in more than %d places; a rules file holds "
              "at most %d rules\n",
              MAX_RULES, MAX_RULES);
        }
        region = &result.regions[static_cast<std::size_t>(result.count++)];
        *region = DiffRegion{at, at, 0};
        open_run = true;
      }
      region->end = at + 1;
      ++region->changed;
    }
    offset += n;
  }
  std::fill_n(searches.begin(), result.count, Search{});
}

}  // namespace

void find_diff_rules(const DiffInputs& inputs, Sha256& old_hash, Sha256& new_hash,
                     DiffResult& result, RuleTable& rules) {
  result.rounds = 0;
  collect_regions(inputs, old_hash, result);
  rules.count = 0;
  rules.pool_used = 0;
  if (result.count == 0) {
    new_hash = old_hash;  // the same bytes
    return;
  }
  for (int repairs = 0;; ++repairs) {
    for (;;) {
      merge_overlapping(result, inputs);
      if (!any_unsettled(result)) break;
      search_round(result, inputs, rules);
    }
    build_rules(result, inputs, rules, false);
    Comparison comparison;
    if (check_rules(inputs, rules, comparison)) {
      new_hash = comparison.new_hash;
      return;
    }
    if (inputs.verbosity >= 1) report_failed_check(rules, comparison);
    if (repairs == MAX_REPAIRS || !grow_what_failed(result, inputs, rules, comparison)) {
      fail(
          "rebyte: --diff: fault: the rules made do not turn OLD into NEW (first difference at "
          "0x%08llx); nothing written\n",
          static_cast<unsigned long long>(comparison.first_difference));
    }
  }
}

namespace {

std::int64_t file_size(int fd, const char* name) {
  struct stat status {};
  if (fstat(fd, &status) != 0) fail("rebyte: --diff: %s: %s\n", name, std::strerror(errno));
  if (S_ISREG(status.st_mode)) return status.st_size;
  const off_t end = S_ISBLK(status.st_mode) ? lseek(fd, 0, SEEK_END) : -1;
  if (end < 0) {
    fail("rebyte: --diff: %s is not a file or a disk: --diff reads OLD several times\n", name);
  }
  return end;
}

int open_for_diff(const char* name) {
  const int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("rebyte: --diff: cannot open %s (%s)\n", name, std::strerror(errno));
  return fd;
}

// A file name in a comment line: control bytes as \xHH, so the comment stays one line.
void write_name(std::FILE* out, const char* name) {
  for (const char* c = name; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte < 0x20 || byte == 0x7F) {
      std::fprintf(out, "\\x%02x", byte);
    } else {
      std::fputc(byte, out);
    }
  }
}

void write_hex(std::FILE* out, const unsigned char* bytes, int n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::array<char, 3 * 256> line{};  // "hh " for 256 bytes at a time
  for (int start = 0; start < n; start += 256) {
    int used = 0;
    for (int k = start; k < n && k < start + 256; ++k) {
      if (k > 0) line[static_cast<std::size_t>(used++)] = ' ';
      line[static_cast<std::size_t>(used++)] = digits[bytes[k] >> 4];
      line[static_cast<std::size_t>(used++)] = digits[bytes[k] & 15];
    }
    std::fwrite(line.data(), 1, static_cast<std::size_t>(used), out);
  }
}

void write_file_line(std::FILE* out, const char* which, const char* name, std::int64_t size,
                     Sha256& hash) {
  std::array<char, 65> hex{};
  sha256_hex(hash, hex);
  std::fprintf(out, "# %s: ", which);
  write_name(out, name);
  std::fprintf(out, ", %lld bytes, sha256 %s\n", static_cast<long long>(size), hex.data());
}

void write_rules(std::FILE* out, const char* old_name, const char* new_name, std::int64_t size,
                 Sha256& old_hash, Sha256& new_hash, const DiffResult& result,
                 const RuleTable& rules) {
  std::fputs("# rebyte " REBYTE_VERSION " --diff: the rules that turn old into new\n", out);
  write_file_line(out, "old", old_name, size, old_hash);
  write_file_line(out, "new", new_name, size, new_hash);
  if (result.count == 0) std::fputs("# old and new are the same: no rule\n", out);
  for (int k = 0; k < result.count; ++k) {
    const DiffRegion& region = result.regions[static_cast<std::size_t>(k)];
    const Rule& rule = rules.rules[static_cast<std::size_t>(k)];
    std::fprintf(out, "# 0x%08llx: %lld %s changed\n",
                 static_cast<unsigned long long>(region.first),
                 static_cast<long long>(region.changed), region.changed == 1 ? "byte" : "bytes");
    if (region.pin == DiffRegion::Pin::NotUnique) {
      std::fputs(
          "# pinned to its offset: these bytes occur elsewhere in old even with 4096 bytes of "
          "context\n",
          out);
    } else if (region.pin == DiffRegion::Pin::NeighbourTooClose) {
      std::fputs(
          "# pinned to its offset: one rule for it and the change beside it would pass 4096 "
          "bytes\n",
          out);
    }
    write_hex(out, rule.value, rule.length);
    std::fputs(" => ", out);
    write_hex(out, rule.replacement, rule.replacement_length);
    std::fprintf(out, " expect=1 name=site-%d", k + 1);
    if (region.pin != DiffRegion::Pin::None) {
      std::fprintf(out, " range=0x%llx:0x%llx", static_cast<unsigned long long>(region.start),
                   static_cast<unsigned long long>(region.stop));
    }
    std::fputc('\n', out);
  }
}

bool same_file(int fd, const char* name) {
  struct stat a {
  }, b{};
  return fstat(fd, &a) == 0 && stat(name, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

DiffResult diff_result;  // 200 KiB of regions: static

}  // namespace

int run_diff(const char* old_name, const char* new_name, const char* output_name, int context,
             int verbosity) {
  DiffInputs inputs;
  inputs.old_fd = open_for_diff(old_name);
  inputs.new_fd = open_for_diff(new_name);
  inputs.size = file_size(inputs.old_fd, old_name);
  const std::int64_t new_size = file_size(inputs.new_fd, new_name);
  if (inputs.size != new_size) {
    fail(
        "rebyte: --diff: %s is %lld bytes long and %s %lld: --diff needs files of the same "
        "length\n",
        old_name, static_cast<long long>(inputs.size), new_name, static_cast<long long>(new_size));
  }
  if (output_name != nullptr &&
      (same_file(inputs.old_fd, output_name) || same_file(inputs.new_fd, output_name))) {
    fail("rebyte: --diff: -o %s is one of the files compared\n", output_name);
  }
  inputs.context = context;
  inputs.verbosity = verbosity;
  Sha256 old_hash, new_hash;
  find_diff_rules(inputs, old_hash, new_hash, diff_result, rule_table);

  // -o FILE: written beside it and renamed over it (its target when it is a link),
  // by the one way this program replaces a file; through a stream of its own.
  std::FILE* out = stdout;
  if (output_name != nullptr) {
    const int fd = begin_replacing(output_name);
    if (fd < 0) std::exit(1);  // already reported
    const int stream_fd = dup(fd);
    if (stream_fd < 0 || (out = fdopen(stream_fd, "w")) == nullptr) {
      const int open_errno = errno;
      if (stream_fd >= 0) close(stream_fd);
      abandon_replacing();
      fail("rebyte: --diff: cannot write %s (%s)\n", output_name, std::strerror(open_errno));
    }
  }
  write_rules(out, old_name, new_name, inputs.size, old_hash, new_hash, diff_result, rule_table);
  errno = 0;
  bool written = std::fflush(out) == 0 && std::ferror(out) == 0;
  int write_errno = errno != 0 ? errno : EIO;
  if (output_name == nullptr) {
    if (!written) fail("Nuts, write error (%s)!\n", std::strerror(write_errno));
    return 0;
  }
  if (std::fclose(out) != 0 && written) {
    written = false;
    write_errno = errno;
  }
  if (!written) {
    abandon_replacing();
    fail("rebyte: --diff: cannot write %s (%s)\n", output_name, std::strerror(write_errno));
  }
  if (!finish_replacing(output_name)) std::exit(1);  // already reported, the file as it was
  return 0;
}
