#include "rule_text.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "fail.h"

namespace {

// The longest line of a rules file, its line end not counted.
constexpr int MAX_RULE_LINE = 65536;
std::array<char, MAX_RULE_LINE + 2> line_buffer;  // a line, a CR and a NUL

// Where the bytes of one side of a rule go: the search value and mask, or the
// replacement and its replace mask. A byte is stored ANDed with its mask.
struct Side {
  unsigned char* bytes;
  unsigned char* mask;
  const char* what;
  int wildcard_limit;  // wildcards only below this position (a kept byte needs an input byte)
  int length = 0;
};

struct Parser {
  const char* text;
  char* error;
  int error_size;
  int at = 0;
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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
  if (hex_value(low) < 0 && low != '?') {
    if (low != '\0' && !is_space(low) && low != '"' && !(low == '=' && p.text[at + 2] == '>')) {
      return unexpected(p, at + 1);
    }
    if (high == '?') return error_at(p, at, "lone '?': a wildcard byte is ??, ?X or X?");
    return error_at(p, at, "lone hex digit '%c': a byte takes two hex digits", high);
  }
  const auto nibble = [](char c, unsigned char free) { return c == '?' ? free : 0; };
  const auto mask = static_cast<unsigned char>(0xFF & ~(nibble(high, 0xF0) | nibble(low, 0x0F)));
  const int value = (high == '?' ? 0 : hex_value(high) << 4) | (low == '?' ? 0 : hex_value(low));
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
  const int high = hex_value(p.text[at + 2]);
  const int low = high < 0 ? -1 : hex_value(p.text[at + 3]);
  if (low < 0) return error_at(p, at, "\\x takes two hex digits, as in \\x0a");
  byte = static_cast<unsigned char>(high << 4 | low);
  p.at += 2;
  return true;
}

bool parse_text(Parser& p, Side& side) {
  const int open = p.at++;
  while (p.text[p.at] != '"') {
    const int at = p.at;
    unsigned char byte = static_cast<unsigned char>(p.text[at]);
    if (byte == '\0' || (byte == '\\' && p.text[at + 1] == '\0')) {
      return error_at(p, open, "unclosed quote");
    }
    if (byte == '\\') {
      if (!parse_escape(p, byte)) return false;
    } else {
      ++p.at;
    }
    if (!put(p, side, at, byte, 0xFF)) return false;
  }
  ++p.at;
  return true;
}

// Reads tokens up to the end of the text or a "=>".
bool parse_side(Parser& p, Side& side) {
  while (p.text[p.at] != '\0' && !at_separator(p)) {
    const char c = p.text[p.at];
    if (is_space(c)) {
      ++p.at;
    } else if (c == '"') {
      if (!parse_text(p, side)) return false;
    } else if (c == '?' || hex_value(c) >= 0) {
      if (!parse_byte(p, side)) return false;
    } else {
      return unexpected(p, p.at);
    }
  }
  return true;
}

Pattern compiled;  // the rule being read: 16 KiB, static rather than on the stack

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

// Cuts the line at a '#' outside a quoted string (where \" does not end the string).
void strip_comment(char* line) {
  bool quoted = false;
  for (char* c = line; *c != '\0'; ++c) {
    if (quoted && *c == '\\' && c[1] != '\0') {
      ++c;
    } else if (*c == '"') {
      quoted = !quoted;
    } else if (!quoted && *c == '#') {
      *c = '\0';
      return;
    }
  }
}

bool is_blank(const char* text) {
  while (is_space(*text)) ++text;
  return *text == '\0';
}

// The next line of the file without its line end (LF or CRLF) into line_buffer.
// Returns its length, -1 at the end of the file, -2 when it is too long.
int read_line(std::FILE* file) {
  int length = 0;
  int c = 0;
  while ((c = std::getc(file)) != EOF && c != '\n') {
    if (length == MAX_RULE_LINE + 1) return -2;
    line_buffer[length++] = static_cast<char>(c);
  }
  if (c == EOF && length == 0) return -1;
  if (length > 0 && line_buffer[length - 1] == '\r') --length;
  if (length > MAX_RULE_LINE) return -2;
  line_buffer[length] = '\0';
  return length;
}

}  // namespace

bool parse_rule(const char* text, Pattern& pattern, char* error, int error_size) {
  Parser p{.text = text, .error = error, .error_size = error_size};
  if (error_size > 0) error[0] = '\0';
  pattern.name[0] = '\0';
  pattern.options = RuleOptions{};
  Side search{.bytes = pattern.value.data(),
              .mask = pattern.mask.data(),
              .what = "search pattern",
              .wildcard_limit = MAX_PATTERN};
  if (!parse_side(p, search)) return false;
  if (search.length == 0) {
    if (at_separator(p)) return error_at(p, p.at, "nothing to search for before '=>'");
    return error_at(p, 0, is_blank(text) ? "empty rule" : "empty search pattern");
  }
  pattern.length = search.length;
  pattern.find_only = !at_separator(p);
  pattern.has_replacement = !pattern.find_only;
  pattern.replacement_length = 0;
  pattern.replace_mask_length = 0;
  if (pattern.find_only) return true;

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
  return true;
}

void add_rule_text(RuleTable& table, const char* text) {
  if (table.count == MAX_RULES) fail("rebyte: rule '%s': more than %d rules\n", text, MAX_RULES);
  std::array<char, 256> error;
  if (!parse_rule(text, compiled, error.data(), error.size())) {
    fail("rebyte: rule '%s': %s\n", text, error.data());
  }
  name_rule(compiled, text);
  add_pattern(table, compiled);
}

void add_rules_file(RuleTable& table, const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) fail("rebyte: cannot read rules file %s: %s\n", path, std::strerror(errno));
  std::array<char, 256> error;
  for (int line = 1;; ++line) {
    const int length = read_line(file);
    if (std::ferror(file)) {
      fail("rebyte: cannot read rules file %s: %s\n", path, std::strerror(errno));
    }
    if (length == -1) break;
    if (length == -2) {
      fail("rebyte: %s:%d: line longer than %d characters\n", path, line, MAX_RULE_LINE);
    }
    const int text_length = static_cast<int>(std::strlen(line_buffer.data()));
    if (text_length != length) {
      fail("rebyte: %s:%d: column %d: unexpected byte 0x00\n", path, line, text_length + 1);
    }
    strip_comment(line_buffer.data());
    if (is_blank(line_buffer.data())) continue;
    if (table.count == MAX_RULES) {
      fail("rebyte: %s:%d: more than %d rules\n", path, line, MAX_RULES);
    }
    if (!parse_rule(line_buffer.data(), compiled, error.data(), error.size())) {
      fail("rebyte: %s:%d: %s\n", path, line, error.data());
    }
    name_rule(compiled, path, line);
    add_pattern(table, compiled);
  }
  std::fclose(file);
}
