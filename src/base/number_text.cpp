/*
 * Parses in one pass: the prefix settles the base before any digit is read, and one lookup serves
 * both bases.
 */
#include "base/number_text.h"

namespace {

int digit_value(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int hex_digit_value(char c) {
  return digit_value(c, 16);
}

NumberError parse_number(const char* begin, const char* end, std::int64_t& value) {
  if (begin == end) return NumberError::Empty;
  // The rest is parsed only to classify the error: "-5" is Negative, while "-", "-x" and "--5" are
  // Malformed.
  if (*begin == '-') {
    const NumberError rest = parse_number(begin + 1, end, value);
    return rest == NumberError::None || rest == NumberError::TooLarge ? NumberError::Negative
                                                                      : NumberError::Malformed;
  }
  int base = 10;
  if (end - begin >= 2 && begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X')) {
    base = 16;
    begin += 2;
    if (begin == end) return NumberError::Malformed;
  }
  value = 0;
  for (const char* p = begin; p < end; ++p) {
    const int digit = digit_value(*p, base);
    if (digit < 0) return NumberError::Malformed;
    // Tested before multiplying, so the signed value cannot overflow: in base 10,
    // 922337203685477580 may still take a 7 but not an 8.
    if (value > (INT64_MAX - digit) / base) return NumberError::TooLarge;
    value = value * base + digit;
  }
  return NumberError::None;
}
