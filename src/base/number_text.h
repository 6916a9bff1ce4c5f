// The numbers of --skip, --max, --range, --expect and of the rule options that
// stand for them: decimal, or hex after 0x; nothing else (no sign, no spaces).
#pragma once

#include <cstdint>

enum class NumberError { None, Empty, Negative, Malformed, TooLarge };

// Reads [begin, end) into value; value is unspecified unless None is returned.
NumberError parse_number(const char* begin, const char* end, std::int64_t& value);

// The value of a hex digit in either case, or -1.
int hex_digit_value(char c);
