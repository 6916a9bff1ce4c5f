#include "cli/rule_text.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/fail.h"
#include "base/number_text.h"
#include "base/utf8.h"

namespace {

// The longest line of a rules file in bytes, its line end not counted: far more than a
// hand-written rule needs, and a fixed buffer rather than one that grows.
constexpr int MAX_RULE_LINE = 65536;
// Editors that write UTF-8 with a signature put it before the first line; it is no rule text.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
// The first line may hold the byte-order mark before its MAX_RULE_LINE bytes.
constexpr int MAX_READ_LINE = MAX_RULE_LINE + static_cast<int>(BYTE_ORDER_MARK.size());
std::array<char, MAX_READ_LINE + 2> line_buffer;  // a line, a CR and a NUL

// Where the bytes of one side of a rule go: the search value and mask, or the
// replacement and its replace mask. A byte is stored ANDed with its mask.
struct Side {
  unsigned char* bytes;
  unsigned char* mask;
  const char* what;
  int wildcard_limit;   // wildcards only below this position (a kept byte needs an input byte)
  bool search = false;  // i"text" is taken here only
  int length = 0;
};

struct Parser {
  const char* text;
  char* error;
  int error_size;
  int at = 0;
  int label_at = -1;  // where name= begins, for the message about a name used twice
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool at_separator(const Parser& p) {
  return p.text[p.at] == '=' && p.text[p.at + 1] == '>';
}

// Writes "column N: message" for the character at index `at`; returns false.
__attribute__((format(printf, 3, 4))) bool error_at(Parser& p, int at, const char* format, ...) {
  const int used = std::snprintf(p.error, p.error_size, "column %d: ", at + 1);
  if (used >= 0 && used < p.error_size) {
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(p.error + used, p.error_size - used, format, arguments);
    va_end(arguments);
  }
  return false;
}

// Appends a byte to the side; `at` is where its token starts, for the messages.
bool put(Parser& p, Side& side, int at, unsigned char byte, unsigned char mask) {
  if (side.length == MAX_PATTERN) {
    return error_at(p, at, "%s longer than %d bytes", side.what, MAX_PATTERN);
  }
  if (mask != 0xFF && side.length >= side.wildcard_limit) {
    return error_at(p, at,
                    "wildcard past the end of the %d-byte search pattern: there is no input "
                    "byte to keep",
                    side.wildcard_limit);
  }
  side.bytes[side.length] = byte & mask;
  side.mask[side.length] = mask;
  ++side.length;
  return true;
}

// What to add to "unexpected 'c'" where the likely intent is plain.
const char* hint_for(const char* c) {
  switch (*c) {
    case ',':
    case ':':
    case ';':
      return ": separate bytes with spaces";
    case '-':
      return c[1] == '>' ? ": the separator is =>" : ": separate bytes with spaces";
    case '=':
    case '>':
      return ": the separator is =>";
    case '\'':
      return ": text goes in double quotes";
    case '\\':
      return ": escapes go inside \"text\"";
    case '#':
      return ": comments are for rules files";
    default:
      return "";
  }
}

// A character that starts no token.
bool unexpected(Parser& p, int at) {
  const auto c = static_cast<unsigned char>(p.text[at]);
  if (c < 0x20 || c >= 0x7F) return error_at(p, at, "unexpected byte 0x%02x", c);
  const char quote = c == '\'' ? '"' : '\'';
  return error_at(p, at, "unexpected %c%c%c%s", quote, c, quote, hint_for(p.text + at));
}

// Two characters, each a hex digit or '?': a byte, with a free nibble for each '?'.
bool parse_byte(Parser& p, Side& side) {
  const int at = p.at;
  const char high = p.text[at];
  const char low = p.text[at + 1];
  if (high == '0' && (low == 'x' || low == 'X')) {
    return error_at(p, at, "'0x' prefix: write bytes as DE AD, not 0xDEAD");
  }
  if (hex_digit_value(low) < 0 && low != '?') {
    if (low != '\0' && !is_space(low) && low != '"' && !(low == '=' && p.text[at + 2] == '>')) {
      return unexpected(p, at + 1);
    }
    if (high == '?') return error_at(p, at, "lone '?': a wildcard byte is ??, ?X or X?");
    return error_at(p, at, "lone hex digit '%c': a byte takes two hex digits", high);
  }
  const auto nibble = [](char c, unsigned char free) { return c == '?' ? free : 0; };
  const auto mask = static_cast<unsigned char>(0xFF & ~(nibble(high, 0xF0) | nibble(low, 0x0F)));
  const int value =
      (high == '?' ? 0 : hex_digit_value(high) << 4) | (low == '?' ? 0 : hex_digit_value(low));
  p.at += 2;
  return put(p, side, at, static_cast<unsigned char>(value), mask);
}

// After a backslash inside quotes; p.at is at the backslash.
bool parse_escape(Parser& p, unsigned char& byte) {
  static constexpr std::string_view letters = "\\\"nrt0";
  static constexpr std::array<char, 6> bytes = {'\\', '"', '\n', '\r', '\t', '\0'};
  const int at = p.at;
  const char c = p.text[at + 1];
  p.at += 2;
  if (const auto k = letters.find(c); k != std::string_view::npos) {
    byte = static_cast<unsigned char>(bytes[k]);
    return true;
  }
  if (c != 'x') {
    return error_at(p, at, "unknown escape '\\%c': use \\\\ \\\" \\n \\r \\t \\0 or \\xHH", c);
  }
  const int high = hex_digit_value(p.text[at + 2]);
  const int low = high < 0 ? -1 : hex_digit_value(p.text[at + 3]);
  if (low < 0) return error_at(p, at, "\\x takes two hex digits, as in \\x0a");
  byte = static_cast<unsigned char>(high << 4 | low);
  p.at += 2;
  return true;
}

enum class TextForm {
  Bytes,     // "text": its bytes
  Utf16,     // u"text": UTF-16LE code units, two bytes each
  Caseless,  // i"text": its bytes, a letter's 0x20 bit free
};

bool put_code_unit(Parser& p, Side& side, int at, std::uint32_t unit) {
  return put(p, side, at, static_cast<unsigned char>(unit & 0xFF), 0xFF) &&
         put(p, side, at, static_cast<unsigned char>(unit >> 8), 0xFF);
}

// A character of u"text" (p.at at its first byte, not a backslash) as one code
// unit, or two for a character past U+FFFF.
bool put_utf16(Parser& p, Side& side) {
  const int at = p.at;
  int length = 0;
  const std::int32_t code =
      decode_utf8(reinterpret_cast<const unsigned char*>(p.text) + at, length);
  if (code < 0) {
    return error_at(p, at, "invalid UTF-8 (byte 0x%02x): u\"text\" is read as UTF-8",
                    static_cast<unsigned char>(p.text[at]));
  }
  p.at += length;
  if (code < 0x10000) return put_code_unit(p, side, at, static_cast<std::uint32_t>(code));
  const auto above = static_cast<std::uint32_t>(code - 0x10000);
  return put_code_unit(p, side, at, 0xD800 + (above >> 10)) &&
         put_code_unit(p, side, at, 0xDC00 + (above & 0x3FF));
}

bool is_ascii_letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// From the opening quote; for u"" and i"" p.at is past the prefix letter.
bool parse_text(Parser& p, Side& side, TextForm form, int token_at) {
  ++p.at;
  while (p.text[p.at] != '"') {
    const int at = p.at;
    unsigned char byte = static_cast<unsigned char>(p.text[at]);
    if (byte == '\0' || (byte == '\\' && p.text[at + 1] == '\0')) {
      return error_at(p, token_at, "unclosed quote");
    }
    if (byte == '\\') {
      if (!parse_escape(p, byte)) return false;
    } else if (form == TextForm::Utf16) {
      if (!put_utf16(p, side)) return false;
      continue;
    } else {
      ++p.at;
    }
    bool done = false;
    switch (form) {
      case TextForm::Bytes:
        done = put(p, side, at, byte, 0xFF);
        break;
      case TextForm::Utf16:  // an escape: the code unit 00HH
        done = put_code_unit(p, side, at, byte);
        break;
      case TextForm::Caseless:
        done = is_ascii_letter(byte) ? put(p, side, at, byte, 0xDF) : put(p, side, at, byte, 0xFF);
        break;
    }
    if (!done) return false;
  }
  ++p.at;
  return true;
}

// A word that is a rule option, KEY=VALUE: it starts after a space (or the
// text's start), and holds a '=' that is not the start of "=>", with a key
// before it and no quote before it.
bool at_option(const Parser& p) {
  if (p.at > 0 && !is_space(p.text[p.at - 1])) return false;
  for (int j = p.at; p.text[j] != '\0' && !is_space(p.text[j]); ++j) {
    if (p.text[j] == '"') return false;
    if (p.text[j] == '=') return j > p.at && p.text[j + 1] != '>';
  }
  return false;
}

// Reads tokens up to the end of the text, a "=>" or the first option.
bool parse_side(Parser& p, Side& side) {
  while (p.text[p.at] != '\0' && !at_separator(p) && !at_option(p)) {
    const char c = p.text[p.at];
    const int at = p.at;
    if (is_space(c)) {
      ++p.at;
    } else if (c == '"') {
      if (!parse_text(p, side, TextForm::Bytes, at)) return false;
    } else if (c == 'u' && p.text[at + 1] == '"') {
      ++p.at;
      if (!parse_text(p, side, TextForm::Utf16, at)) return false;
    } else if (c == 'i' && p.text[at + 1] == '"') {
      if (!side.search) {
        return error_at(p, at,
                        "i\"text\" matches either case, so it can only be searched for: a "
                        "replacement writes exact bytes");
      }
      ++p.at;
      if (!parse_text(p, side, TextForm::Caseless, at)) return false;
    } else if (c == '?' || hex_digit_value(c) >= 0) {
      if (!parse_byte(p, side)) return false;
    } else {
      return unexpected(p, p.at);
    }
  }
  return true;
}

// One number of an option's value, [begin, end); `part` names which one for a
// range ("START ", "END "), else "".
bool option_number(Parser& p, const char* key, const char* part, int begin, int end,
                   std::int64_t& value) {
  const char* text = p.text + begin;
  const int length = end - begin;
  switch (parse_number(text, p.text + end, value)) {
    case NumberError::None:
      return true;
    case NumberError::Empty:
      return error_at(p, begin, "%s=: %sthe number is missing", key, part);
    case NumberError::Negative:
      return error_at(p, begin, "%s=: %s'%.*s' is negative; it must be 0 or more", key, part,
                      length, text);
    case NumberError::TooLarge:
      return error_at(p, begin, "%s=: %s'%.*s' is too large (at most %lld)", key, part, length,
                      text, static_cast<long long>(INT64_MAX));
    case NumberError::Malformed:
      break;
  }
  return error_at(p, begin, "%s=: %s'%.*s' is not a number (write it in decimal or as 0x hex)", key,
                  part, length, text);
}

bool option_number(Parser& p, const char* key, const char* part, int begin, int end,
                   RuleCount& count) {
  std::int64_t value = 0;
  if (!option_number(p, key, part, begin, end, value)) return false;
  count = value;
  return true;
}

bool option_range(Parser& p, int begin, int end, RuleOptions& options) {
  int colon = begin;
  while (colon < end && p.text[colon] != ':') ++colon;
  if (colon == end) {
    return error_at(p, begin,
                    "range=: '%.*s' has no colon; write START:END (either side may be empty)",
                    end - begin, p.text + begin);
  }
  options.range_start = 0;
  options.range_end = NO_LIMIT;
  if (colon > begin && !option_number(p, "range", "START ", begin, colon, options.range_start)) {
    return false;
  }
  if (colon + 1 < end && !option_number(p, "range", "END ", colon + 1, end, options.range_end)) {
    return false;
  }
  if (options.range_start > options.range_end) {
    return error_at(p, begin, "range=: START %lld is past END %lld",
                    static_cast<long long>(options.range_start),
                    static_cast<long long>(options.range_end));
  }
  return true;
}

bool is_name_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

bool option_name(Parser& p, int begin, int end, RuleOptions& options) {
  if (begin == end) return error_at(p, begin, "name=: the name is missing");
  for (int j = begin; j < end; ++j) {
    if (is_name_character(p.text[j])) continue;
    const auto c = static_cast<unsigned char>(p.text[j]);
    if (c < 0x20 || c >= 0x7F) {
      return error_at(p, j, "name=: byte 0x%02x: a name takes letters, digits, '_', '.' and '-'",
                      c);
    }
    return error_at(p, j, "name=: '%c': a name takes letters, digits, '_', '.' and '-'", c);
  }
  if (end - begin >= RULE_LABEL_LEN) {
    return error_at(p, begin, "name=: longer than %d characters", RULE_LABEL_LEN - 1);
  }
  std::memcpy(options.label.data(), p.text + begin, static_cast<std::size_t>(end - begin));
  options.label[static_cast<std::size_t>(end - begin)] = '\0';
  return true;
}

// The bytes of a mask= or replace-mask= value, [begin, end): hex byte pairs, `length` of
// them (`what` names what it must be as long as).
bool option_mask(Parser& p, const char* key, int begin, int end, int length, const char* what,
                 std::array<unsigned char, MAX_PATTERN>& bytes) {
  for (int j = begin; j < end; ++j) {
    if (hex_digit_value(p.text[j]) >= 0) continue;
    if (j == begin + 1 && p.text[begin] == '0' && (p.text[j] == 'x' || p.text[j] == 'X')) {
      return error_at(p, begin,
                      "%s=: '0x' prefix: write the mask as hex byte pairs, as in FFFEFFFF", key);
    }
    const auto c = static_cast<unsigned char>(p.text[j]);
    if (c < 0x20 || c >= 0x7F) {
      return error_at(p, j, "%s=: byte 0x%02x: the mask is hex byte pairs, as in FFFEFFFF", key, c);
    }
    return error_at(p, j, "%s=: '%c': the mask is hex byte pairs, as in FFFEFFFF", key, c);
  }
  if (begin == end) return error_at(p, begin, "%s=: the mask is missing", key);
  if ((end - begin) % 2 != 0) {
    return error_at(p, begin, "%s=: %d hex digits: a byte takes two", key, end - begin);
  }
  const int given = (end - begin) / 2;
  if (given != length) {
    return error_at(p, begin, "%s=: a %d-byte mask for the %d-byte %s: it must be as long", key,
                    given, length, what);
  }
  for (int j = 0; j < given; ++j) {
    bytes[static_cast<std::size_t>(j)] = static_cast<unsigned char>(
        hex_digit_value(p.text[begin + 2 * j]) << 4 | hex_digit_value(p.text[begin + 2 * j + 1]));
  }
  return true;
}

std::array<unsigned char, MAX_PATTERN> option_mask_bytes;

// mask=HEX: of the bits the pattern's own wildcards leave to agree, only those it sets must.
bool option_search_mask(Parser& p, int begin, int end, Pattern& pattern) {
  if (!option_mask(p, "mask", begin, end, pattern.length, "search pattern", option_mask_bytes)) {
    return false;
  }
  for (int j = 0; j < pattern.length; ++j) {
    const auto index = static_cast<std::size_t>(j);
    pattern.mask[index] &= option_mask_bytes[index];
    pattern.value[index] &= pattern.mask[index];
  }
  return true;
}

// replace-mask=HEX: the bits of each written byte taken from the replacement; the others,
// and those of its own wildcards, are the matched byte's. That needs a replacement as
// long as the search. key_at: where the word begins.
bool option_replace_mask(Parser& p, int key_at, int begin, int end, Pattern& pattern) {
  if (pattern.find_only) {
    return error_at(p, key_at,
                    "replace-mask=: the rule has no replacement (SEARCH => REPLACEMENT)");
  }
  if (!option_mask(p, "replace-mask", begin, end, pattern.replacement_length, "replacement",
                   option_mask_bytes)) {
    return false;
  }
  if (pattern.replacement_length != pattern.length) {
    return error_at(p, key_at,
                    "replace-mask=: a %d-byte replacement for a %d-byte search: the bits it "
                    "leaves are the matched bytes', so both must be as long",
                    pattern.replacement_length, pattern.length);
  }
  pattern.replace_mask_length = 0;
  for (int j = 0; j < pattern.replacement_length; ++j) {
    const auto index = static_cast<std::size_t>(j);
    pattern.replace_mask[index] &= option_mask_bytes[index];
    pattern.replacement[index] &= pattern.replace_mask[index];
    if (pattern.replace_mask[index] != 0xFF) pattern.replace_mask_length = j + 1;
  }
  return true;
}

bool option_align(Parser& p, int begin, int end, RuleOptions& options) {
  if (!option_number(p, "align", "", begin, end, options.align)) return false;
  if (options.align == 0) {
    return error_at(p, begin, "align=: 0: a match begins at a multiple of N, which is 1 or more");
  }
  return true;
}

constexpr std::array<std::string_view, 8> option_keys = {"expect", "skip", "max",          "range",
                                                         "name",   "mask", "replace-mask", "align"};

// The option word at p.at (at_option holds there).
bool parse_option(Parser& p, Pattern& pattern, unsigned& keys_seen) {
  RuleOptions& options = pattern.options;
  const int at = p.at;
  int equals = at;
  while (p.text[equals] != '=') ++equals;
  int end = equals + 1;
  while (p.text[end] != '\0' && !is_space(p.text[end])) ++end;
  p.at = end;
  const std::string_view key(p.text + at, static_cast<std::size_t>(equals - at));
  std::size_t k = 0;
  while (k < option_keys.size() && option_keys[k] != key) ++k;
  if (k == option_keys.size()) {
    return error_at(p, at,
                    "unknown option '%.*s': the keys are expect, skip, max, range, align, mask, "
                    "replace-mask and name",
                    static_cast<int>(key.size()), key.data());
  }
  if ((keys_seen & 1U << k) != 0) {
    return error_at(p, at, "%s= given twice", option_keys[k].data());
  }
  keys_seen |= 1U << k;
  if (key == "name") p.label_at = at;
  const int value = equals + 1;
  switch (k) {
    case 0:
      return option_number(p, "expect", "", value, end, options.expect);
    case 1:
      return option_number(p, "skip", "", value, end, options.skip);
    case 2:
      return option_number(p, "max", "", value, end, options.max);
    case 3:
      return option_range(p, value, end, options);
    case 4:
      return option_name(p, value, end, options);
    case 5:
      return option_search_mask(p, value, end, pattern);
    case 6:
      return option_replace_mask(p, at, value, end, pattern);
    default:
      return option_align(p, value, end, options);
  }
}

// The options after a rule's patterns, to the end of the text.
bool parse_options(Parser& p, Pattern& pattern) {
  unsigned keys_seen = 0;
  while (p.text[p.at] != '\0') {
    if (is_space(p.text[p.at])) {
      ++p.at;
    } else if (at_option(p)) {
      if (!parse_option(p, pattern, keys_seen)) return false;
    } else {
      return error_at(p, p.at, "the options go after the patterns, at the end of the rule");
    }
  }
  return true;
}

Pattern compiled;            // the rule being read: 16 KiB, static rather than on the stack
int compiled_label_at = -1;  // where its name= begins in its text; -1: it has none

// False, with "column N: ..." in error, when a rule of table already has the
// name the compiled rule gives itself.
bool label_unused(const RuleTable& table, char* error, int error_size) {
  const char* label = compiled.options.label.data();
  if (label[0] == '\0') return true;
  for (int k = 0; k < table.count; ++k) {
    if (std::strcmp(table.rules[static_cast<std::size_t>(k)].options.label.data(), label) != 0) {
      continue;
    }
    std::snprintf(error, static_cast<std::size_t>(error_size),
                  "column %d: name=%s: rule %d has that name already", compiled_label_at + 1, label,
                  k + 1);
    return false;
  }
  return true;
}

void name_rule(Pattern& rule, const char* text) {
  if (std::snprintf(rule.name.data(), RULE_NAME_LEN, "%s", text) >= RULE_NAME_LEN) {
    std::memcpy(rule.name.data() + RULE_NAME_LEN - 4, "...", 4);
  }
}

// FILE:LINE; a long file name loses its start, so the line number stays.
void name_rule(Pattern& rule, const char* path, int line) {
  std::array<char, 16> suffix;
  std::snprintf(suffix.data(), suffix.size(), ":%d", line);
  const int room = RULE_NAME_LEN - 1 - static_cast<int>(std::strlen(suffix.data()));
  const int path_length = static_cast<int>(std::strlen(path));
  if (path_length <= room) {
    std::snprintf(rule.name.data(), RULE_NAME_LEN, "%s%s", path, suffix.data());
  } else {
    std::snprintf(rule.name.data(), RULE_NAME_LEN, "...%s%s", path + path_length - (room - 3),
                  suffix.data());
  }
}

// Where the comment of the line starts: the first '#' outside a quoted string (where \" does
// not end the string), or length when there is none. Reads line[0, length), NUL bytes included.
int comment_start(const char* line, int length) {
  bool quoted = false;
  for (int at = 0; at < length; ++at) {
    if (quoted && line[at] == '\\' && at + 1 < length) {
      ++at;
    } else if (line[at] == '"') {
      quoted = !quoted;
    } else if (!quoted && line[at] == '#') {
      return at;
    }
  }
  return length;
}

// The bytes of the UTF-8 character starting at text[0], of the `available` there; 1 where no
// well-formed character starts (a stray or malformed byte shows as one character).
int utf8_length(const unsigned char* text, int available) {
  const unsigned char lead = text[0];
  int length = 1;
  unsigned char low = 0x80;   // the range of the second byte, narrowed against overlong
  unsigned char high = 0xBF;  // forms, surrogates and values past U+10FFFF
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  if (length > available || text[1] < low || text[1] > high) return 1;
  for (int k = 2; k < length; ++k) {
    if (text[k] < 0x80 || text[k] > 0xBF) return 1;
  }
  return length;
}

// The column, from 1, of the character holding byte `at` of text[0, length): what a user
// counts in an editor, where a byte count would put everything after an "é" one column late.
int character_column(const char* text, int length, int at) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  int column = 1;
  for (int k = 0; k < length;) {
    k += utf8_length(bytes + k, length - k);
    if (k > at) break;
    ++column;
  }
  return column;
}

// parse_rule's message with its byte column ("column N: ...") turned into the character
// column, written to out.
void with_character_column(const char* text, const char* error, std::array<char, 256>& out) {
  int byte_column = 0;
  int consumed = 0;
  if (std::sscanf(error, "column %d: %n", &byte_column, &consumed) != 1 || consumed == 0) {
    std::snprintf(out.data(), out.size(), "%s", error);
    return;
  }
  const int column = character_column(text, static_cast<int>(std::strlen(text)), byte_column - 1);
  std::snprintf(out.data(), out.size(), "column %d: %s", column, error + consumed);
}

bool is_blank(const char* text) {
  while (is_space(*text)) ++text;
  return *text == '\0';
}

// The next line of the file without its line end (LF or CRLF) into line_buffer.
// Returns its length, -1 at the end of the file, -2 when it is longer than MAX_READ_LINE.
int read_line(std::FILE* file) {
  int length = 0;
  int c = 0;
  while ((c = std::getc(file)) != EOF && c != '\n') {
    if (length == MAX_READ_LINE + 1) return -2;
    line_buffer[length++] = static_cast<char>(c);
  }
  if (c == EOF && length == 0) return -1;
  if (length > 0 && line_buffer[length - 1] == '\r') --length;
  if (length > MAX_READ_LINE) return -2;
  line_buffer[length] = '\0';
  return length;
}

}  // namespace

bool parse_rule(const char* text, Pattern& pattern, char* error, int error_size) {
  Parser p{.text = text, .error = error, .error_size = error_size};
  if (error_size > 0) error[0] = '\0';
  pattern.name[0] = '\0';
  pattern.options = RuleOptions{};
  compiled_label_at = -1;
  Side search{.bytes = pattern.value.data(),
              .mask = pattern.mask.data(),
              .what = "search pattern",
              .wildcard_limit = MAX_PATTERN,
              .search = true};
  if (!parse_side(p, search)) return false;
  if (search.length == 0) {
    if (at_separator(p)) return error_at(p, p.at, "nothing to search for before '=>'");
    if (at_option(p)) return error_at(p, p.at, "an option with no pattern before it");
    return error_at(p, 0, is_blank(text) ? "empty rule" : "empty search pattern");
  }
  pattern.length = search.length;
  pattern.find_only = !at_separator(p);
  pattern.has_replacement = !pattern.find_only;
  pattern.replacement_length = 0;
  pattern.replace_mask_length = 0;
  if (pattern.find_only) {
    if (!parse_options(p, pattern)) return false;
    compiled_label_at = p.label_at;
    return true;
  }

  p.at += 2;
  Side replacement{.bytes = pattern.replacement.data(),
                   .mask = pattern.replace_mask.data(),
                   .what = "replacement",
                   .wildcard_limit = search.length};
  if (!parse_side(p, replacement)) return false;
  if (at_separator(p)) return error_at(p, p.at, "a second '=>': a rule has one replacement");
  pattern.replacement_length = replacement.length;
  for (int j = 0; j < replacement.length; ++j) {
    if (pattern.replace_mask[j] != 0xFF) pattern.replace_mask_length = j + 1;
  }
  if (!parse_options(p, pattern)) return false;
  compiled_label_at = p.label_at;
  return true;
}

void add_rule_text(RuleTable& table, const char* text) {
  std::array<char, 256> error;
  if (!parse_rule(text, compiled, error.data(), error.size()) ||
      !label_unused(table, error.data(), error.size())) {
    std::array<char, 256> message;
    with_character_column(text, error.data(), message);
    fail("rebyte: rule '%s': %s\n", text, message.data());
  }
  if (const char* full = no_room_for(table, compiled)) fail("rebyte: rule '%s': %s\n", text, full);
  name_rule(compiled, text);
  add_pattern(table, compiled);
}

void add_rules_file(RuleTable& table, const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) fail("rebyte: cannot read rules file %s: %s\n", path, std::strerror(errno));
  std::array<char, 256> error;
  std::array<char, 256> message;
  for (int line = 1;; ++line) {
    int length = read_line(file);
    if (std::ferror(file)) {
      fail("rebyte: cannot read rules file %s: %s\n", path, std::strerror(errno));
    }
    if (length == -1) break;
    char* text = line_buffer.data();
    if (line == 1 && std::string_view(text, static_cast<std::size_t>(length > 0 ? length : 0))
                         .starts_with(BYTE_ORDER_MARK)) {
      text += BYTE_ORDER_MARK.size();
      length -= static_cast<int>(BYTE_ORDER_MARK.size());
    }
    if (length == -2 || length > MAX_RULE_LINE) {
      fail("rebyte: %s:%d: line longer than %d bytes\n", path, line, MAX_RULE_LINE);
    }
    // A comment is ignored whatever it holds; a NUL byte in the rule text is an error.
    const int rule_length = comment_start(text, length);
    if (const void* nul = std::memchr(text, '\0', static_cast<std::size_t>(rule_length))) {
      fail("rebyte: %s:%d: column %d: unexpected byte 0x00\n", path, line,
           character_column(text, length, static_cast<int>(static_cast<const char*>(nul) - text)));
    }
    text[rule_length] = '\0';
    if (is_blank(text)) continue;
    if (!parse_rule(text, compiled, error.data(), error.size()) ||
        !label_unused(table, error.data(), error.size())) {
      with_character_column(text, error.data(), message);
      fail("rebyte: %s:%d: %s\n", path, line, message.data());
    }
    if (const char* full = no_room_for(table, compiled)) {
      fail("rebyte: %s:%d: %s\n", path, line, full);
    }
    name_rule(compiled, path, line);
    add_pattern(table, compiled);
  }
  std::fclose(file);
}
