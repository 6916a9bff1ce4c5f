// Bytes as lower-case hex digits, two a byte: the one formatter behind listings, -v
// dumps, report records, rules files and digests. Writes into the caller's buffer.
#pragma once

namespace hex {

inline constexpr char DIGITS[] = "0123456789abcdef";

// Writes the two digits of byte at `at`; returns the position after them.
inline char* put_byte(char* at, unsigned char byte) {
  *at++ = DIGITS[byte >> 4];
  *at++ = DIGITS[byte & 15];
  return at;
}

// Writes n bytes' digits, with `separator` between bytes unless it is '\0'; returns the end.
inline char* put_bytes(char* at, const unsigned char* bytes, int n, char separator = '\0') {
  for (int k = 0; k < n; ++k) {
    if (k > 0 && separator != '\0') *at++ = separator;
    at = put_byte(at, bytes[k]);
  }
  return at;
}

}  // namespace hex
