// UTF-8, read the strict way: what u"text" and the report's file names need.
#pragma once

#include <cstdint>

// The code point of the UTF-8 sequence at s, its length in length; -1 when the
// sequence is malformed, overlong, a surrogate or past U+10FFFF.
inline std::int32_t decode_utf8(const unsigned char* s, int& length) {
  const unsigned char lead = s[0];
  // The second byte's bounds exclude the overlong forms, the surrogates and code
  // points past U+10FFFF; later continuation bytes are 80 to BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  std::int32_t code = 0;
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int j = 1; j < length; ++j) {
    if (s[j] < low || s[j] > high) return -1;
    code = code << 6 | (s[j] & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return code;
}
