#include "cli/byte_string.h"

#include <cctype>

#include "base/fail.h"

namespace {

bool is_digit_of_kind(char c, bool binary) {
  if (binary) return c == '0' || c == '1';
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

int clean_text(char* text, bool binary) {
  int kept = 0;
  for (const char* read = text; *read != '\0'; ++read) {
    if (!is_digit_of_kind(*read, binary)) continue;
    text[kept++] =
        binary ? *read : static_cast<char>(std::toupper(static_cast<unsigned char>(*read)));
  }
  text[kept] = '\0';
  return kept;
}

unsigned char hval(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  fail("INTERNAL ERROR: hval() got something weird: \"%c\" == %d \n", c, c);
}

void decode_hex(unsigned char* storage, int& length_out) {
  char* text = reinterpret_cast<char*>(storage);
  const int digits = clean_text(text, false);
  if (digits % 2 != 0) {
    fail("Error: invalid hex string: %s, length must be a multiple of two.\n", text);
  }
  // Byte i is built from digits 2i and 2i+1, never left of i: no unread digit is overwritten.
  for (int i = 0; i < digits / 2; ++i) {
    storage[i] = static_cast<unsigned char>(hval(text[2 * i]) * 16 + hval(text[2 * i + 1]));
  }
  length_out = digits / 2;
}

void decode_binary(unsigned char* storage, int& length_out) {
  char* text = reinterpret_cast<char*>(storage);
  const int digits = clean_text(text, true);
  if (digits % 8 != 0) {
    fail("Error: invalid binary string: %s, length must be a multiple of 8.\n", text);
  }
  for (int i = 0; i < digits / 8; ++i) {
    unsigned value = 0;
    for (int bit = 0; bit < 8; ++bit)
      value = value * 2 + static_cast<unsigned>(text[8 * i + bit] - '0');
    storage[i] = static_cast<unsigned char>(value);
  }
  length_out = digits / 8;
}

void decode_argument(unsigned char* storage, int& length_out, bool binary) {
  if (binary) {
    decode_binary(storage, length_out);
  } else {
    decode_hex(storage, length_out);
  }
}
