// The matching rules written the plainest way, one byte at a time, as the
// yardstick for the program's pass: masked compare, masked replacement, the
// classic rule that never retries a failed byte and the leftmost-first rule of
// --rule, with selection (skip, max, range) and the listing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

struct RefSelection {
  std::int64_t skip = 0;
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::int64_t range_start = 0;
  std::int64_t range_end = std::numeric_limits<std::int64_t>::max();
  std::int64_t align = 1;  // a match begins only at a multiple of this
};

// What a rule sets for itself (skip=, max=, range=, align=); -1: the run's value.
struct RefOwn {
  std::int64_t skip = -1;
  std::int64_t max = -1;
  std::int64_t range_start = -1;  // with range_end: both set, or neither
  std::int64_t range_end = -1;
  std::int64_t align = -1;
};

struct RefRule {
  Bytes search, mask;
  bool has_replacement = false;  // false: matches are deleted (classic -s without -r)
  Bytes replacement, replace_mask;
  bool find_only = false;
  std::string name;
  RefOwn own;
  std::string label;  // name=: in place of the rule's number in reports and listings
};

// n bytes of unit repeated.
inline Bytes periodic(const Bytes& unit, std::size_t n) {
  Bytes out(n);
  for (std::size_t k = 0; k < n; ++k) out[k] = unit[k % unit.size()];
  return out;
}

// The searches that made verifying quadratic on zeros: one 4096-byte rule
// (4000 x 00, 01, 95 x 00), and 64 rules of 64 bytes (63 x 00, then 01 to 40).
inline Bytes zeros_then_one_late() {
  Bytes search(4000, 0x00);
  search.push_back(0x01);
  search.resize(4096, 0x00);
  return search;
}
inline std::vector<Bytes> sixty_four_zero_searches() {
  std::vector<Bytes> searches;
  for (int k = 1; k <= 64; ++k) {
    searches.emplace_back(63, 0x00);
    searches.back().push_back(static_cast<unsigned char>(k));
  }
  return searches;
}

// An exact rule (every mask byte FF) that replaces its matches.
inline RefRule replacing(const Bytes& search, const Bytes& replacement) {
  RefRule rule;
  rule.search = search;
  rule.mask = Bytes(search.size(), 0xFF);
  rule.has_replacement = true;
  rule.replacement = replacement;
  return rule;
}

inline RefSelection reference_selection(const RefRule& rule, const RefSelection& run) {
  RefSelection selection = run;
  if (rule.own.skip >= 0) selection.skip = rule.own.skip;
  if (rule.own.max >= 0) selection.max = rule.own.max;
  if (rule.own.range_start >= 0) {
    selection.range_start = rule.own.range_start;
    selection.range_end = rule.own.range_end;
  }
  if (rule.own.align >= 0) selection.align = rule.own.align;
  return selection;
}

struct ReferenceResult {
  Bytes output;
  std::int64_t matches = 0;            // selected, all rules
  std::vector<std::int64_t> per_rule;  // selected, per rule
  std::string reports;                 // what the pass prints at the given verbosity
  std::string listing;                 // the --list lines
  // A line a selected match: "rule K at OFFSET out OUTPUT_OFFSET: MATCHED -> WRITTEN".
  std::string records;
};

inline std::string reference_dump(const unsigned char* bytes, std::size_t n) {
  std::string line;
  char cell[4];
  for (std::size_t k = 0; k < n; ++k) {
    std::snprintf(cell, sizeof cell, "%02x ", bytes[k]);
    line += cell;
  }
  return line + "\n";
}

inline std::string reference_record(std::size_t rule, std::int64_t offset,
                                    std::int64_t output_offset, const unsigned char* matched,
                                    std::size_t matched_length, const unsigned char* written,
                                    std::size_t written_length) {
  std::string dump = reference_dump(matched, matched_length);
  dump.back() = ' ';
  return "rule " + std::to_string(rule + 1) + " at " + std::to_string(offset) + " out " +
         std::to_string(output_offset) + ": " + dump + "-> " +
         reference_dump(written, written_length);
}

inline bool reference_agrees(const RefRule& rule, const Bytes& input, std::size_t at) {
  if (at + rule.search.size() > input.size()) return false;
  for (std::size_t j = 0; j < rule.search.size(); ++j) {
    if ((input[at + j] & rule.mask[j]) != (rule.search[j] & rule.mask[j])) return false;
  }
  return true;
}

// What a selected match of rule k at offset at writes, reports and lists.
inline void reference_selected(ReferenceResult& result, const std::vector<RefRule>& rules,
                               std::size_t k, const Bytes& input, std::size_t at, int verbosity) {
  const RefRule& rule = rules[k];
  const std::size_t s = rule.search.size();
  const unsigned char* window = input.data() + at;
  char label[96];
  const auto last = static_cast<unsigned long long>(at + s - 1);
  ++result.matches;
  ++result.per_rule[k];
  const auto output_offset = static_cast<std::int64_t>(result.output.size());
  if (verbosity >= 1) {
    if (!rule.label.empty()) {
      std::snprintf(label, sizeof label, "match: 0x%08llx: rule %s: ", last, rule.label.c_str());
    } else if (rules.size() > 1) {
      std::snprintf(label, sizeof label, "match: 0x%08llx: rule %zu: ", last, k + 1);
    } else {
      std::snprintf(label, sizeof label, "match: 0x%08llx: ", last);
    }
    result.reports += label + reference_dump(window, s);
  }
  std::snprintf(label, sizeof label, "0x%08llx: ", static_cast<unsigned long long>(at));
  result.listing += label;
  if (!rule.label.empty()) {
    result.listing += "rule " + rule.label + ": ";
  } else if (rules.size() > 1) {
    result.listing += "rule " + std::to_string(k + 1) + ": ";
  }
  std::string dump = reference_dump(window, s);
  dump.erase(dump.size() - 2, 1);  // no space before the newline
  result.listing += dump;
  const auto offset = static_cast<std::int64_t>(at);
  if (rule.find_only) {
    result.records += reference_record(k, offset, output_offset, window, s, window, s);
    result.output.insert(result.output.end(), window, window + s);
    return;
  }
  if (!rule.has_replacement) {
    result.records += reference_record(k, offset, output_offset, window, s, window, 0);
    return;
  }
  const Bytes& r = rule.replacement;
  const std::size_t q = rule.replace_mask.size();
  Bytes masked(q);
  for (std::size_t j = 0; j < q; ++j) {
    masked[j] = static_cast<unsigned char>((rule.replace_mask[j] & r[j]) |
                                           (~rule.replace_mask[j] & window[j]));
  }
  if (verbosity >= 4 && q > 0) {
    result.reports += "source string:  " + reference_dump(window, s);
    result.reports += "replace string: " + reference_dump(r.data(), r.size());
    result.reports += "replace mask:   " + reference_dump(rule.replace_mask.data(), q);
    result.reports += "result:         " + reference_dump(masked.data(), q);
  }
  result.output.insert(result.output.end(), masked.begin(), masked.end());
  result.output.insert(result.output.end(), r.begin() + static_cast<std::ptrdiff_t>(q), r.end());
  result.records += reference_record(k, offset, output_offset, window, s,
                                     result.output.data() + output_offset, r.size());
  if (verbosity >= 3) {
    std::snprintf(label, sizeof label, "replacement (mask): 0x%08llx: ", last);
    result.reports += label + reference_dump(masked.data(), q);
    std::snprintf(label, sizeof label, "replacement (nonmask): 0x%08llx: ", last);
    result.reports += label + reference_dump(r.data() + q, r.size() - q);
  }
}

// Whether rule matches at at, all of it inside its range, at a multiple of its alignment.
inline bool reference_may_start(const RefRule& rule, const RefSelection& selection,
                                const Bytes& input, std::size_t at) {
  const auto first = static_cast<std::int64_t>(at);
  const auto length = static_cast<std::int64_t>(rule.search.size());
  return first >= selection.range_start && first <= selection.range_end - length &&
         first % selection.align == 0 && reference_agrees(rule, input, at);
}

// no_retry: the classic rule (one rule): an attempt is begun at each byte that is
// not inside an earlier attempt (and is at a multiple of the alignment), and a
// failed attempt ends after the byte that failed it. Otherwise leftmost-first: at each offset the
// first rule that matches.
inline ReferenceResult reference_run(const Bytes& input, const std::vector<RefRule>& rules,
                                     bool no_retry, const RefSelection& selection = {},
                                     int verbosity = 0) {
  ReferenceResult result;
  result.per_rule.assign(rules.size(), 0);
  std::vector<std::int64_t> found(rules.size(), 0);
  const auto size = static_cast<std::int64_t>(input.size());
  // The classic rule searches the run's range only; a rule of --rule may start
  // wherever all of it lies inside its own range.
  std::vector<RefSelection> selections;
  for (const RefRule& rule : rules) selections.push_back(reference_selection(rule, selection));
  const RefSelection whole{.range_start = 0, .range_end = size};
  const RefSelection& searched_range = no_retry ? selection : whole;
  const std::size_t from = static_cast<std::size_t>(std::min(searched_range.range_start, size));
  const std::size_t to = static_cast<std::size_t>(
      std::clamp(searched_range.range_end, searched_range.range_start, size));
  result.output.assign(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(from));
  std::size_t at = from;
  while (at < to) {
    std::size_t winner = rules.size();
    std::size_t advance = 1;
    if (no_retry && static_cast<std::int64_t>(at) % selections[0].align != 0) {
      // no attempt begins here
    } else if (no_retry) {
      const RefRule& rule = rules[0];
      std::size_t j = 0;
      while (at + j < to && j < rule.search.size() &&
             (input[at + j] & rule.mask[j]) == (rule.search[j] & rule.mask[j])) {
        ++j;
      }
      if (j == rule.search.size()) {
        winner = 0;
      } else {
        advance = std::min(j + 1, to - at);  // the failed byte goes through too
      }
    } else {
      for (std::size_t k = 0; k < rules.size() && winner == rules.size(); ++k) {
        if (reference_may_start(rules[k], selections[k], input, at)) winner = k;
      }
    }
    if (winner == rules.size()) {
      result.output.insert(result.output.end(), input.begin() + static_cast<std::ptrdiff_t>(at),
                           input.begin() + static_cast<std::ptrdiff_t>(at + advance));
      at += advance;
      continue;
    }
    const std::size_t s = rules[winner].search.size();
    const std::int64_t nth = ++found[winner];
    if (nth > selections[winner].skip && nth - selections[winner].skip <= selections[winner].max) {
      reference_selected(result, rules, winner, input, at, verbosity);
    } else {
      result.output.insert(result.output.end(), input.begin() + static_cast<std::ptrdiff_t>(at),
                           input.begin() + static_cast<std::ptrdiff_t>(at + s));
    }
    at += s;
  }
  result.output.insert(result.output.end(), input.begin() + static_cast<std::ptrdiff_t>(to),
                       input.end());
  return result;
}

// The classic run: one rule, no retry. replacement == nullptr: matches are removed.
inline ReferenceResult reference_pass(const Bytes& input, const Bytes& search, const Bytes& mask,
                                      const Bytes* replacement, const Bytes& replace_mask,
                                      int verbosity = 0) {
  RefRule rule;
  rule.search = search;
  rule.mask = mask;
  rule.has_replacement = replacement != nullptr;
  if (replacement != nullptr) {
    rule.replacement = *replacement;
    rule.replace_mask = replace_mask;
  }
  return reference_run(input, {rule}, true, {}, verbosity);
}

// --overlapping: at each offset every rule that matches there, in rule order, each
// rule on its own (its skip and max count its own hits). Nothing is written: the
// listing, the records and the counts only.
inline ReferenceResult reference_overlapping(const Bytes& input, const std::vector<RefRule>& rules,
                                             const RefSelection& selection = {},
                                             int verbosity = 0) {
  ReferenceResult result;
  result.per_rule.assign(rules.size(), 0);
  std::vector<std::int64_t> found(rules.size(), 0);
  std::vector<RefSelection> selections;
  for (const RefRule& rule : rules) selections.push_back(reference_selection(rule, selection));
  for (std::size_t at = 0; at < input.size(); ++at) {
    for (std::size_t k = 0; k < rules.size(); ++k) {
      if (!reference_may_start(rules[k], selections[k], input, at)) continue;
      const std::int64_t nth = ++found[k];
      if (nth > selections[k].skip && nth - selections[k].skip <= selections[k].max) {
        result.output.resize(at);  // nothing is written, so a record's output offset is its own
        reference_selected(result, rules, k, input, at, verbosity);
      }
    }
  }
  result.output.clear();
  return result;
}
