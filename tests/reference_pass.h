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

struct RefRule {
  Bytes search, mask;
  bool has_replacement = false;  // false: matches are deleted (classic -s without -r)
  Bytes replacement, replace_mask;
  bool find_only = false;
  std::string name;
};

struct RefSelection {
  std::int64_t skip = 0;
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::int64_t range_start = 0;
  std::int64_t range_end = std::numeric_limits<std::int64_t>::max();
};

struct ReferenceResult {
  Bytes output;
  std::int64_t matches = 0;            // selected, all rules
  std::vector<std::int64_t> per_rule;  // selected, per rule
  std::string reports;                 // what the pass prints at the given verbosity
  std::string listing;                 // the --list lines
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
  if (verbosity >= 1) {
    if (rules.size() > 1) {
      std::snprintf(label, sizeof label, "match: 0x%08llx: rule %zu: ", last, k + 1);
    } else {
      std::snprintf(label, sizeof label, "match: 0x%08llx: ", last);
    }
    result.reports += label + reference_dump(window, s);
  }
  std::snprintf(label, sizeof label, "0x%08llx: ", static_cast<unsigned long long>(at));
  result.listing += label;
  if (rules.size() > 1) result.listing += "rule " + std::to_string(k + 1) + ": ";
  std::string dump = reference_dump(window, s);
  dump.erase(dump.size() - 2, 1);  // no space before the newline
  result.listing += dump;
  if (rule.find_only) {
    result.output.insert(result.output.end(), window, window + s);
    return;
  }
  if (!rule.has_replacement) return;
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
  if (verbosity >= 3) {
    std::snprintf(label, sizeof label, "replacement (mask): 0x%08llx: ", last);
    result.reports += label + reference_dump(masked.data(), q);
    std::snprintf(label, sizeof label, "replacement (nonmask): 0x%08llx: ", last);
    result.reports += label + reference_dump(r.data() + q, r.size() - q);
  }
}

// no_retry: the classic rule (one rule): an attempt is begun at each byte that is
// not inside an earlier attempt, and a failed attempt ends after the byte that
// failed it. Otherwise leftmost-first: at each offset the first rule that matches.
inline ReferenceResult reference_run(const Bytes& input, const std::vector<RefRule>& rules,
                                     bool no_retry, const RefSelection& selection = {},
                                     int verbosity = 0) {
  ReferenceResult result;
  result.per_rule.assign(rules.size(), 0);
  std::vector<std::int64_t> found(rules.size(), 0);
  const auto size = static_cast<std::int64_t>(input.size());
  const std::size_t from = static_cast<std::size_t>(std::min(selection.range_start, size));
  const std::size_t to =
      static_cast<std::size_t>(std::clamp(selection.range_end, selection.range_start, size));
  const Bytes searched(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(to));
  result.output.assign(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(from));
  std::size_t at = from;
  while (at < to) {
    std::size_t winner = rules.size();
    std::size_t advance = 1;
    if (no_retry) {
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
        if (reference_agrees(rules[k], searched, at)) winner = k;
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
    if (nth > selection.skip && nth - selection.skip <= selection.max) {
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
