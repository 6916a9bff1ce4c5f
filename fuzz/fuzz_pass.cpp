// Fuzz target for the pass: its output, counts, reports and listing must equal
// those of the byte-at-a-time reference for any rules, matching, selection,
// reads and input, in every scanner variant the machine runs.
//
// Input layout: 1 byte of flags, 1 byte of rule count (1 to 12, or with its top
// bit 17 to 64), then per rule 1 byte of
// search length, 1 byte of replacement length and kind, 1 byte of replace mask
// length (its bit 6: a signature, masked in its first byte with an exact stretch of 2 to
// 4 bytes late, as the scanner finds by that stretch), then its search, mask,
// replacement and replace mask bytes; then 4 bytes
// of selection (the skip byte also holds the run's alignment) and 2 bytes of read
// sizes; for rules (not the classic one), per rule 1 byte of its own options, 1 of
// its alignment and, with its range, 2 more (a range about the rule's length, or a
// wide one); then 1 byte whose bit 0 asks for --overlapping (every rule find-only,
// listed with flag 0x40, else counted) and bit 1 for segments of 64 bytes (where rules'
// ranges begin and end); the rest is the input.
// Missing bytes read as 00.
//
// Periodic (flag 0x20), the data that is costly to verify: right after the flags
// a byte of unit length (1 to 4) and the unit, which every search repeats (its own
// bytes are XORed in, so a short or missing search is the unit itself); the input
// is the unit repeated (a byte of length, in 256-byte steps), the rest of it pairs
// of a 2-byte position and a byte written there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/scan_variant.h"
#include "pass_harness.h"
#include "reference_pass.h"

namespace {

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  unsigned take_byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  Bytes take(std::size_t n) {
    Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<unsigned char>(take_byte());
    return bytes;
  }
  Bytes rest() { return Bytes(data_ + (pos_ < size_ ? pos_ : size_), data_ + size_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

void check(bool ok) {
  if (!ok) std::abort();
}

// Short patterns mostly, as most are; the top bit of the length picks the long range.
RefRule take_rule(Reader& reader, bool no_retry, bool full_mask, const Bytes& unit) {
  const unsigned s_code = reader.take_byte();
  const std::size_t s = 1 + (s_code & 0x80 ? (s_code * 37) % MAX_PATTERN : s_code % 16);
  const unsigned r_code = reader.take_byte();
  const unsigned kind = r_code >> 6;  // 0, 1: replace; 2: no replacement; 3: find only
  const std::size_t r = r_code % 24;
  const unsigned q_code = reader.take_byte();
  RefRule rule;
  rule.has_replacement = kind < 2;
  rule.find_only = kind == 3 && !no_retry;
  const std::size_t q = rule.has_replacement && (q_code & 0x80) ? q_code % (std::min(s, r) + 1) : 0;
  rule.search = reader.take(s);
  for (std::size_t j = 0; j < s && !unit.empty(); ++j) rule.search[j] ^= unit[j % unit.size()];
  rule.mask = full_mask ? Bytes(s, 0xFF) : reader.take(s);
  if (!full_mask && (q_code & 0x40) && s >= 3) {
    rule.mask[0] &= 0xF0;
    const std::size_t stretch = std::min<std::size_t>(s - 1, 2 + q_code % 3);
    const std::size_t at = s - stretch - (q_code >> 2) % (s - stretch);
    for (std::size_t j = at; j < at + stretch; ++j) rule.mask[j] = 0xFF;
  }
  if (rule.has_replacement) {
    rule.replacement = reader.take(r);
    rule.replace_mask = reader.take(q);
  }
  return rule;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader reader(data, size);
  const unsigned flags = reader.take_byte();
  const bool no_retry = flags & 1;
  const bool full_mask = flags & 2;
  const int verbosity = static_cast<int>((flags >> 2) % 5);
  const bool periodic = flags & 0x20;
  const Bytes unit = periodic ? reader.take(1 + reader.take_byte() % 4) : Bytes{};
  // The top bit of the count asks for more rules than the pair table takes alone.
  const unsigned count_code = reader.take_byte();
  const std::size_t count = no_retry            ? 1
                            : count_code & 0x80 ? 17 + count_code % 48
                                                : 1 + count_code % 12;
  std::vector<RefRule> rules;
  for (std::size_t k = 0; k < count; ++k) {
    rules.push_back(take_rule(reader, no_retry, full_mask, unit));
  }
  RefSelection selection;
  const unsigned skip = reader.take_byte();
  const unsigned max = reader.take_byte();
  const unsigned start = reader.take_byte();
  const unsigned end = reader.take_byte();
  if (flags & 0x80) {
    selection.skip = skip % 4;
    if (skip & 0x40) selection.align = 1 + (skip >> 2) % 8;
    if (max & 0x80) selection.max = max % 4;
    selection.range_start = start * 7;
    if (end & 0x80) selection.range_end = selection.range_start + end % 0x80 * 13;
  }
  const std::size_t read_a = reader.take_byte();
  const std::size_t read_b = reader.take_byte();
  const std::vector<std::size_t> reads =
      read_a == 0 ? std::vector<std::size_t>{} : std::vector<std::size_t>{read_a, 1 + read_b};
  if (!no_retry) {
    for (RefRule& rule : rules) {
      const unsigned own = reader.take_byte();
      const unsigned align = reader.take_byte();
      if (align & 0x80) rule.own.align = 1 + align % 8;
      if (own & 1) rule.own.skip = (own >> 3) % 4;
      if (own & 2) rule.own.max = (own >> 5) % 4;
      if (own & 4) {
        // Bit 3: a range about the rule's length, as --diff pins a rule; else a wide one.
        rule.own.range_start = reader.take_byte() * 5;
        const auto length = static_cast<std::int64_t>(rule.search.size());
        rule.own.range_end = rule.own.range_start + (own & 8 ? length - 1 + reader.take_byte() % 8
                                                             : reader.take_byte() * 7);
      }
      if (own & 0x80) rule.label = "n" + std::to_string(own % 8);
    }
  }
  const unsigned char last_options = reader.take_byte();
  const bool overlapping = last_options & 1;
  const bool short_segments = last_options & 2;
  if (overlapping) {
    for (RefRule& rule : rules) {
      rule.find_only = true;
      rule.has_replacement = false;
      rule.replacement.clear();
      rule.replace_mask.clear();
    }
  }
  Bytes input = reader.rest();
  if (periodic) {
    const Bytes changes = input;
    input.assign(256 * (1 + (changes.empty() ? 0 : changes[0] % 32)), 0);
    for (std::size_t k = 0; k < input.size(); ++k) input[k] = unit[k % unit.size()];
    for (std::size_t k = 1; k + 2 < changes.size(); k += 3) {
      input[(changes[k] | std::size_t{changes[k + 1]} << 8) % input.size()] = changes[k + 2];
    }
  }

  const ReferenceResult want = overlapping
                                   ? reference_overlapping(input, rules, selection, verbosity)
                                   : reference_run(input, rules, no_retry, selection, verbosity);
  static RuleTable table;
  load_rules(rules, table);
  PassSettings settings;
  settings.rules = &table;
  settings.matching = overlapping ? Matching::Overlapping
                      : no_retry  ? Matching::NoRetry
                                  : Matching::LeftmostFirst;
  settings.selection = {selection.skip, selection.max, selection.range_start, selection.range_end,
                        selection.align};
  settings.verbosity = verbosity;
  if (short_segments) settings.least_segment = 64;
  settings.output = flags & 0x40  ? PassOutput::List
                    : overlapping ? PassOutput::Count
                                  : PassOutput::Copy;
  if (settings.output == PassOutput::List) settings.on_match = harness_record;
  // Every scanner variant this machine runs, each against the same reference.
  for (int k = 0; k < SCAN_VARIANT_COUNT; ++k) {
    const auto variant = static_cast<ScanVariant>(k);
    if (!scan_variant_supported(variant)) continue;
    choose_scan_variant(scan_variant_name(variant));
    const HarnessRun run = run_harness(input, settings, reads);
    check(run.result.total_selected == want.matches);
    for (std::size_t j = 0; j < rules.size(); ++j)
      check(run.result.selected[j] == want.per_rule[j]);
    check(run.reports == want.reports);
    if (settings.output == PassOutput::List) {
      check(run.listing == want.listing && run.records == want.records && run.output.empty());
    } else {
      check(run.output == want.output);
    }
  }
  return 0;
}
