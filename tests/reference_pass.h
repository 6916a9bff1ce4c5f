// The matching rule written the plainest way, one byte at a time, as the
// yardstick for the program's pass: masked compare, masked replacement, and
// no retry of the byte that failed an attempt.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

struct ReferenceResult {
  Bytes output;
  std::int64_t matches = 0;
  std::string reports;  // what the pass prints on standard error at the given verbosity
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

// replacement == nullptr: no replacement given, matches are removed.
inline ReferenceResult reference_pass(const Bytes& input, const Bytes& search, const Bytes& mask,
                                      const Bytes* replacement, const Bytes& replace_mask,
                                      int verbosity = 0) {
  ReferenceResult result;
  const std::size_t s = search.size();
  const std::size_t q = replacement ? replace_mask.size() : 0;
  Bytes window;
  char label[64];
  for (std::size_t offset = 0; offset < input.size(); ++offset) {
    const unsigned char b = input[offset];
    const std::size_t i = window.size();
    window.push_back(b);
    if ((b & mask[i]) != (search[i] & mask[i])) {
      result.output.insert(result.output.end(), window.begin(), window.end());
      window.clear();
      continue;
    }
    if (window.size() < s) continue;
    ++result.matches;
    const auto at = static_cast<unsigned long long>(offset);
    if (verbosity >= 1) {
      std::snprintf(label, sizeof label, "match: 0x%08llx: ", at);
      result.reports += label + reference_dump(window.data(), s);
    }
    if (replacement) {
      const Bytes& r = *replacement;
      Bytes masked(q);
      for (std::size_t j = 0; j < q; ++j) {
        masked[j] =
            static_cast<unsigned char>((replace_mask[j] & r[j]) | (~replace_mask[j] & window[j]));
      }
      if (verbosity >= 4 && q > 0) {
        result.reports += "source string:  " + reference_dump(window.data(), s);
        result.reports += "replace string: " + reference_dump(r.data(), r.size());
        result.reports += "replace mask:   " + reference_dump(replace_mask.data(), q);
        result.reports += "result:         " + reference_dump(masked.data(), q);
      }
      result.output.insert(result.output.end(), masked.begin(), masked.end());
      result.output.insert(result.output.end(), r.begin() + static_cast<std::ptrdiff_t>(q),
                           r.end());
      if (verbosity >= 3) {
        std::snprintf(label, sizeof label, "replacement (mask): 0x%08llx: ", at);
        result.reports += label + reference_dump(masked.data(), q);
        std::snprintf(label, sizeof label, "replacement (nonmask): 0x%08llx: ", at);
        result.reports += label + reference_dump(r.data() + q, r.size() - q);
      }
    }
    window.clear();
  }
  result.output.insert(result.output.end(), window.begin(), window.end());
  return result;
}
