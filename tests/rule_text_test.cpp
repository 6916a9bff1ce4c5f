// The rule language: what each rule text compiles to, every error with its
// column, and rules files (comments, quotes, line ends, FILE:LINE in messages).
#include "cli/rule_text.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using Bytes = std::vector<unsigned char>;
using ::testing::ExitedWithCode;

// Death-test output matched in full (a plain string would be taken as a pattern).
::testing::Matcher<const std::string&> exactly(const std::string& text) {
  // A pattern would also accept extra text around the message, so a second error line would go
  // unnoticed.
  return ::testing::Matcher<const std::string&>(text);
}

Bytes hex(const std::string& text) {
  return hex_vector(text);
}

// For a Pattern, whose arrays have room for MAX_PATTERN bytes whatever the rule's length: only the
// first length bytes belong to the rule. Comparing the resulting vectors checks the length as
// well.
Bytes first(const std::array<unsigned char, MAX_PATTERN>& bytes, int length) {
  return Bytes(bytes.begin(), bytes.begin() + length);
}

// For a Rule, which is read through a pointer; length must not exceed what is stored there.
Bytes first(const unsigned char* bytes, int length) {
  return Bytes(bytes, bytes + length);
}

std::string repeat(const std::string& piece, int times) {
  std::string text;
  for (int k = 0; k < times; ++k) text += piece;
  return text;
}

// Every direct parse_rule call in these tests writes into this one object, so what one rule leaves
// behind is still there when the next is parsed, and parse_rule has to reset what the new rule
// does not set.
Pattern compiled;  // 16 KiB each: kept out of the stack
// Shared by the tests too; RuleTableTest::SetUp empties it, since tests in one process would
// otherwise see each other's rules.
RuleTable table;

// replace means that the text has a =>, even with nothing after it: such a rule deletes its match.
enum class Kind { find, replace };

// The byte fields are written as hex text. A null value marks the row for the longest rule, whose
// bytes are too many to spell out; CompilesRules checks that row apart.
struct CompileRow {
  std::string text;
  const char* value;
  const char* mask;
  Kind kind;
  const char* replacement;
  const char* replace_mask;  // the bytes up to the last kept one; "" when all are fixed
};

TEST(RuleTextTest, CompilesRules) {
  // clang-format off
  const CompileRow rows[] = {
    // text                          value                   mask                    kind           replacement        replace mask
    {"DE AD BE EF",                  "de ad be ef",          "ff ff ff ff",          Kind::find,    "",                ""},
    {"deadbeef",                     "de ad be ef",          "ff ff ff ff",          Kind::find,    "",                ""},
    {"dEaD bE\tEf  ",                "de ad be ef",          "ff ff ff ff",          Kind::find,    "",                ""},
    {"dead beef",                    "de ad be ef",          "ff ff ff ff",          Kind::find,    "",                ""},
    {"48 8B ?? ?? 89",               "48 8b 00 00 89",       "ff ff 00 00 ff",       Kind::find,    "",                ""},
    {"4? ?5 ??",                     "40 05 00",             "f0 0f 00",             Kind::find,    "",                ""},
    {"\"GET /\" 0d 0a",              "47 45 54 20 2f 0d 0a", "ff ff ff ff ff ff ff", Kind::find,    "",                ""},
    {R"("\\\"\n\r\t\0\x7F\xfe")",    "5c 22 0a 0d 09 00 7f fe", "ff ff ff ff ff ff ff ff", Kind::find, "",           ""},
    {R"("#=>'")",                    "23 3d 3e 27",          "ff ff ff ff",          Kind::find,    "",                ""},
    {R"(""01"a""")",                 "01 61",                "ff ff",                Kind::find,    "",                ""},
    {"DE AD => BE EF",               "de ad",                "ff ff",                Kind::replace, "be ef",           ""},
    {"DEAD=>BEEF",                   "de ad",                "ff ff",                Kind::replace, "be ef",           ""},
    {"DE AD =>",                     "de ad",                "ff ff",                Kind::replace, "",                ""},
    {"DE AD=>\"\"",                  "de ad",                "ff ff",                Kind::replace, "",                ""},
    {"DE => \"ab\" 00 11",           "de",                   "ff",                   Kind::replace, "61 62 00 11",     ""},
    {"74 ?? => EB ??",               "74 00",                "ff 00",                Kind::replace, "eb 00",           "ff 00"},
    {"74 ?? 90 => EB ?? 90 90",      "74 00 90",             "ff 00 ff",             Kind::replace, "eb 00 90 90",     "ff 00"},
    {"?? ?? ?? => ?? 4? ?5 00 11",   "00 00 00",             "00 00 00",             Kind::replace, "00 40 05 00 11",  "00 f0 0f"},
    {"DE AD BE => ?? 00",            "de ad be",             "ff ff ff",             Kind::replace, "00 00",           "00"},
    {"DE AD BE => 00 ??",            "de ad be",             "ff ff ff",             Kind::replace, "00 00",           "ff 00"},
    {"?? => ??",                     "00",                   "00",                   Kind::replace, "00",              "00"},
    // UTF-16LE text: two bytes a code unit, a surrogate pair past U+FFFF, \xHH as 00HH
    {"u\"OK\"",                      "4f 00 4b 00",          "ff ff ff ff",          Kind::find,    "",                ""},
    {"u\"\xc3\xa9\xe2\x82\xac\"",      "e9 00 ac 20",          "ff ff ff ff",          Kind::find,    "",                ""},
    {"u\"\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"", "3d d8 00 de ff db ff df", "ff ff ff ff ff ff ff ff", Kind::find, "",     ""},
    {R"(u"a\x41\xFF\n\"")",            "61 00 41 00 ff 00 0a 00 22 00", "ff ff ff ff ff ff ff ff ff ff", Kind::find, "", ""},
    // i"": a letter's 0x20 bit is free, its neighbours and escapes of letters too
    {"i\"aZ@[`{\"",                  "41 5a 40 5b 60 7b",    "df df ff ff ff ff",    Kind::find,    "",                ""},
    {R"(i"\x61\x3f")",                "41 3f",                "df ff",                Kind::find,    "",                ""},
    {"i\"Ok\" 00 u\"k\" \"k\" => u\"A\" \"b\"", "4f 4b 00 6b 00 6b",   "df df ff ff ff ff",    Kind::replace, "41 00 62",        ""},
    {"DE=>u\"OK\"",                  "de",                   "ff",                   Kind::replace, "4f 00 4b 00",     ""},
    {"\"k=v\" 00",                    "6b 3d 76 00",          "ff ff ff ff",          Kind::find,    "",                ""},
    // mask=: fewer bits to agree, on top of the pattern's own wildcards; replace-mask=: fewer
    // bits written from the replacement, on top of its own wildcards
    {"11223344 => 44332211 mask=fffeffff", "11 22 33 44",   "ff fe ff ff",          Kind::replace, "44 33 22 11",     ""},
    {"4? ?5 ?? 11 mask=81ff7fFF",     "00 05 00 11",          "80 0f 00 ff",          Kind::find,    "",                ""},
    {"DE AD => BE EF replace-mask=81FF", "de ad",             "ff ff",                Kind::replace, "80 ef",           "81"},
    {"DE AD => ?? EF replace-mask=ff0f", "de ad",             "ff ff",                Kind::replace, "00 0f",           "00 0f"},
    {"DE AD => BE EF replace-mask=ffff", "de ad",             "ff ff",                Kind::replace, "be ef",           ""},
    {"DE AD => BE EF replace-mask=00ff mask=FE00", "de 00",   "fe 00",                Kind::replace, "00 ef",           "00"},
    {repeat("ab", MAX_PATTERN) + "=>" + repeat("??", MAX_PATTERN),
                                     nullptr,                nullptr,                Kind::replace, nullptr,           nullptr},
  };
  // clang-format on
  std::array<char, 200> error;
  for (const CompileRow& row : rows) {
    SCOPED_TRACE(row.text.substr(0, 60));
    compiled.name[0] = 'x';
    ASSERT_TRUE(parse_rule(row.text.c_str(), compiled, error.data(), error.size())) << error.data();
    EXPECT_STREQ(compiled.name.data(), "");
    EXPECT_EQ(compiled.find_only, row.kind == Kind::find);
    EXPECT_EQ(compiled.has_replacement, row.kind == Kind::replace);
    if (row.value == nullptr) {  // the longest rule
      EXPECT_EQ(compiled.length, MAX_PATTERN);
      EXPECT_EQ(compiled.value[MAX_PATTERN - 1], 0xAB);
      EXPECT_EQ(compiled.replacement_length, MAX_PATTERN);
      EXPECT_EQ(compiled.replace_mask_length, MAX_PATTERN);
      EXPECT_EQ(compiled.replace_mask[MAX_PATTERN - 1], 0x00);
      continue;
    }
    EXPECT_EQ(first(compiled.value, compiled.length), hex(row.value));
    EXPECT_EQ(first(compiled.mask, compiled.length), hex(row.mask));
    EXPECT_EQ(first(compiled.replacement, compiled.replacement_length), hex(row.replacement));
    EXPECT_EQ(first(compiled.replace_mask, compiled.replace_mask_length), hex(row.replace_mask));
  }
}

// column counts from 1. message is only a part of the expected text, and it is a bare pointer, so
// the string behind it must live as long as the row.
struct ErrorRow {
  std::string text;
  const char* message;  // after "column N: "
  int column;
};

template <std::size_t N>
void expect_errors(const ErrorRow (&rows)[N]) {
  std::array<char, 200> error;
  for (const ErrorRow& row : rows) {
    SCOPED_TRACE(row.text.substr(0, 60));
    EXPECT_FALSE(parse_rule(row.text.c_str(), compiled, error.data(), error.size()));
    const std::string message = error.data();
    // The colon and space belong to the prefix; without them "column 1" would also match "column
    // 10".
    const std::string prefix = "column " + std::to_string(row.column) + ": ";
    EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
    EXPECT_NE(message.find(row.message), std::string::npos) << message;
  }
}

TEST(RuleTextTest, RejectsWithColumnAndHint) {
  // The shared hints are named variables because a row stores only their c_str(); a temporary
  // string would be gone before expect_errors reads it.
  const std::string hint_0x = "'0x' prefix: write bytes as DE AD, not 0xDEAD";
  const std::string lone_digit = "a byte takes two hex digits";
  const std::string separator = "the separator is =>";
  const std::string past_search = "byte search pattern: there is no input byte to keep";
  // clang-format off
  const ErrorRow rows[] = {
    // text                         the message contains                          column
    {"",                            "empty rule",                                 1},
    {" \t ",                        "empty rule",                                 1},
    {"\"\"",                        "empty search pattern",                       1},
    {"=> DE",                       "nothing to search for before '=>'",          1},
    {"  =>",                        "nothing to search for before '=>'",          3},
    {"0xDEAD",                      hint_0x.c_str(),                              1},
    {"DE 0xAD",                     hint_0x.c_str(),                              4},
    {"DE AD => 0XBE",               hint_0x.c_str(),                              10},
    {"DEADB",                       "lone hex digit 'B': a byte takes two hex digits", 5},
    {"d ead",                       lone_digit.c_str(),                           1},
    {"DE A => 00",                  lone_digit.c_str(),                           4},
    {"DE A\"x\"",                   lone_digit.c_str(),                           4},
    {"DE A=>00",                    lone_digit.c_str(),                           4},
    {"DE => 0",                     lone_digit.c_str(),                           7},
    {"DE ? AD",                     "lone '?': a wildcard byte is ??, ?X or X?",  4},
    {"DE ?",                        "lone '?'",                                   4},
    {"DE,AD",                       "unexpected ',': separate bytes with spaces", 3},
    {"D,AD",                        "unexpected ','",                             2},
    {"DE AD => BE, EF",             "unexpected ','",                             12},
    {"DEAG",                        "unexpected 'G'",                             4},
    {"DE-AD",                       "unexpected '-': separate bytes with spaces", 3},
    {"DE:AD",                       "unexpected ':': separate bytes with spaces", 3},
    {"DE xy",                       "unexpected 'x'",                             4},
    {"DE AD -> BE",                 separator.c_str(),                            7},
    {"DE AD = BE",                  separator.c_str(),                            7},
    {"DE AD > BE",                  separator.c_str(),                            7},
    {"DE => AD => BE",              "a second '=>'",                              10},
    {"DE =>=>",                     "a second '=>'",                              6},
    {"\"abc",                       "unclosed quote",                             1},
    {"DE \"ab\\\"",                 "unclosed quote",                             4},
    {"\"ab\\",                      "unclosed quote",                             1},
    {"00 => \"x",                   "unclosed quote",                             7},
    {"\"a\\qb\"",                   "unknown escape '\\q'",                       3},
    {"\"\\X41\"",                   "unknown escape '\\X'",                       2},
    {"\"\\x4\"",                    "\\x takes two hex digits",                   2},
    {"\"\\xg0\"",                   "\\x takes two hex digits",                   2},
    {"'GET'",                       "unexpected \"'\": text goes in double quotes",                 1},
    {"DE \\x41",                    "escapes go inside \"text\"",                 4},
    {"DE # note",                   "comments are for rules files",               4},
    {"DE\x01",                      "unexpected byte 0x01",                       3},
    {"DE \xc3\xa9",                 "unexpected byte 0xc3",                       4},
    {"DE => 00 ??",                 past_search.c_str(),                          10},
    {"DE => 00 4?",                 past_search.c_str(),                          10},
    {"DE => \"ab\" ?4",             past_search.c_str(),                          12},
    {"DE AD => ?? ?? ??",           "past the end of the 2-byte search pattern",  16},
    {repeat("00", MAX_PATTERN + 1), "search pattern longer than 4096 bytes",      2 * MAX_PATTERN + 1},
    {"\"" + repeat("a", MAX_PATTERN + 1) + "\"",
                                    "search pattern longer than 4096 bytes",      MAX_PATTERN + 2},
    {"00 =>" + repeat(" 00", MAX_PATTERN + 1),
                                    "replacement longer than 4096 bytes",         6 + 3 * MAX_PATTERN + 1},
    {"u\"\"",                       "empty search pattern",                       1},
    {"u\"ab",                       "unclosed quote",                             1},
    {"00 i\"ab",                    "unclosed quote",                             4},
    {"00 => i\"a\"",                "can only be searched for",                   7},
    {"u\"a\xc3\"",                  "invalid UTF-8 (byte 0xc3)",                  4},
    {"u\"\xc0\x80\"",               "invalid UTF-8 (byte 0xc0)",                  3},
    {"u\"\xe0\x9f\xbf\"",            "invalid UTF-8 (byte 0xe0)",                  3},
    {"u\"\xed\xa0\x80\"",            "invalid UTF-8 (byte 0xed)",                  3},
    {"u\"\xf4\x90\x80\x80\"",         "invalid UTF-8 (byte 0xf4)",                  3},
    {"u\"\x80\"",                   "invalid UTF-8 (byte 0x80)",                  3},
    {"\"" + repeat("a", MAX_PATTERN - 1) + "\" u\"a\"",
                                    "search pattern longer than 4096 bytes",      MAX_PATTERN + 5},
  };
  // clang-format on
  expect_errors(rows);
}

// What a rule's options compile to; -1 where it sets nothing.
struct OptionsRow {
  const char* text;
  const char* value;
  std::int64_t expect, skip, max, range_start, range_end;
  const char* label;
  std::int64_t align = -1;
};

TEST(RuleTextTest, CompilesOptions) {
  constexpr std::int64_t none = -1;
  constexpr std::int64_t open_end = INT64_MAX;
  // clang-format off
  const OptionsRow rows[] = {
    // text                                                    value    expect skip  max   start   end        name
    {"74 ?? => EB ?? expect=1 range=0x1000:0x8000 name=skip-check", "74 00", 1,    none, none, 0x1000, 0x8000,    "skip-check"},
    {"DE AD skip=2\tmax=0x10",                                  "de ad", none, 2,    16,   none,   none,      ""},
    {"DE => name=a.B_c-9 expect=0",                             "de",    0,    none, none, none,   none,      "a.B_c-9"},
    {"DE=>BE max=0 skip=0",                                     "de",    none, 0,    0,    none,   none,      ""},
    {"DE range=:100",                                           "de",    none, none, none, 0,      100,       ""},
    {"DE align=4096 range=1:",                                  "de",    none, none, none, 1,      open_end,  "", 4096},
    {"DE => align=0x10",                                        "de",    none, none, none, none,   none,      "", 16},
    {"DE range=5:",                                             "de",    none, none, none, 5,      open_end,  ""},
    {"DE range=: ",                                             "de",    none, none, none, 0,      open_end,  ""},
    {"DE range=7:7",                                            "de",    none, none, none, 7,      7,         ""},
    {"\"k=v\" name=x",                                          "6b 3d 76", none, none, none, none, none,    "x"},
    {"u\"=\" expect=9223372036854775807",                       "3d 00", INT64_MAX, none, none, none, none,  ""},
  };
  // clang-format on
  std::array<char, 200> error;
  for (const OptionsRow& row : rows) {
    SCOPED_TRACE(row.text);
    compiled.options.expect = 12345;
    ASSERT_TRUE(parse_rule(row.text, compiled, error.data(), error.size())) << error.data();
    EXPECT_EQ(first(compiled.value, compiled.length), hex(row.value));
    const RuleOptions& options = compiled.options;
    EXPECT_EQ(options.expect, row.expect);
    EXPECT_EQ(options.skip, row.skip);
    EXPECT_EQ(options.max, row.max);
    EXPECT_EQ(options.range_start, row.range_start);
    EXPECT_EQ(options.range_end, row.range_end);
    EXPECT_STREQ(options.label.data(), row.label);
    EXPECT_EQ(options.align, row.align);
  }
}

TEST(RuleTextTest, RejectsBadOptionsWithColumn) {
  const std::string long_name = repeat("n", RULE_LABEL_LEN);
  // clang-format off
  const ErrorRow rows[] = {
    // text                         the message contains                          column
    {"expect=1",                    "an option with no pattern before it",        1},
    {"  name=x DE",                 "an option with no pattern before it",        3},
    {"AB=CD",                       "an option with no pattern before it",        1},
    {"DE foo=1",                    "unknown option 'foo': the keys are expect, skip, max, range, align, mask, replace-mask and name", 4},
    {"DE EXPECT=1",                 "unknown option 'EXPECT'",                    4},
    {"DE AD=BE",                    "unknown option 'AD'",                        4},
    {"DE expect=1 expect=1",        "expect= given twice",                        13},
    {"DE name=a max=1 name=b",      "name= given twice",                          17},
    {"DE expect=",                  "expect=: the number is missing",             11},
    {"DE expect=x",                 "expect=: 'x' is not a number (write it in decimal or as 0x hex)", 11},
    {"DE max=0x",                   "max=: '0x' is not a number",                 8},
    {"DE max=1e3",                  "max=: '1e3' is not a number",                8},
    {"DE skip=-1",                  "skip=: '-1' is negative; it must be 0 or more", 9},
    {"DE max=9223372036854775808",  "max=: '9223372036854775808' is too large",   8},
    {"DE range=5",                  "range=: '5' has no colon",                   10},
    {"DE range=9:5",                "range=: START 9 is past END 5",              10},
    {"DE range=x:5",                "range=: START 'x' is not a number",          10},
    {"DE range=1:-2",               "range=: END '-2' is negative",               12},
    {"DE name=",                    "name=: the name is missing",                 9},
    {"DE name=a/b",                 "name=: '/': a name takes letters, digits, '_', '.' and '-'", 10},
    {"DE name=a=b",                 "name=: '='",                                 10},
    {"DE name=\xc3\xa9",             "name=: byte 0xc3",                           9},
    {"DE name=" + long_name,        "name=: longer than 63 characters",           9},
    {"DE name=x 00",                "the options go after the patterns",          11},
    {"DE expect=1 => 00",           "the options go after the patterns",          13},
    {"DE expect=1 \"a\"",           "the options go after the patterns",          13},
    {"DE \"a\"expect=1",            "unexpected 'x'",                             8},
    {"DE AD mask=ff",               "mask=: a 1-byte mask for the 2-byte search pattern: it must be as long", 12},
    {"DE mask=fff",                 "mask=: 3 hex digits: a byte takes two",      9},
    {"DE mask=",                    "mask=: the mask is missing",                 9},
    {"DE mask=0xff",                "mask=: '0x' prefix",                         9},
    {"DE mask=f-",                  "mask=: '-': the mask is hex byte pairs",     10},
    {"DE mask=ff mask=ff",          "mask= given twice",                          12},
    {"DE replace-mask=ff",          "replace-mask=: the rule has no replacement", 4},
    {"DE AD => BE replace-mask=ff", "replace-mask=: a 1-byte replacement for a 2-byte search", 13},
    {"DE AD => replace-mask=",      "replace-mask=: the mask is missing",         23},
    {"DE AD => BE EF replace-mask=ff", "replace-mask=: a 1-byte mask for the 2-byte replacement", 29},
    {"DE align=0",                  "align=: 0: a match begins at a multiple of N, which is 1 or more", 10},
    {"DE align=x",                  "align=: 'x' is not a number",                10},
  };
  // clang-format on
  expect_errors(rows);
}

TEST(RuleTextTest, ShortErrorBufferStaysTerminated) {
  std::array<char, 16> error;
  error.fill('x');
  // The buffer has 16 bytes but its size is given as 12, so 11 characters of the message and the
  // NUL fit. The x still at index 12 shows that nothing is written past the size given.
  EXPECT_FALSE(parse_rule("0xDEAD", compiled, error.data(), 12));
  EXPECT_STREQ(error.data(), "column 1: '");
  EXPECT_EQ(error[12], 'x');
}

// For tests that add rules to the shared table. A rule error ends the process, so those cases run
// inside EXPECT_EXIT, whose statement is executed in a child process: whatever it adds before it
// fails never reaches the table of the test itself.
class RuleTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table.count = 0;
    table.pool_used = 0;
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the
    // XXXXXX.
    char name[] = "/tmp/rebyte-rules-XXXXXX";
    // A fatal failure in SetUp keeps the test body from running, so no test writes files with dir_
    // empty.
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    // Given an error_code, remove_all reports a failure there instead of throwing, so a failed
    // clean-up does not fail the test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string write(const std::string& file_name, const std::string& content) {
    const std::string path = dir_ + "/" + file_name;
    // The content goes out by its length, NUL bytes included, and binary mode leaves \r\n as
    // given. The temporary stream closes at the end of this statement, so the file is complete
    // when the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

// A rule given as text is named by that text. One that does not fit keeps its start: RULE_NAME_LEN
// - 4 characters, three dots and the NUL fill the field exactly.
TEST_F(RuleTableTest, RuleTextsAppendInOrderNamedByText) {
  const std::string long_text = repeat("00 ", 60);
  add_rule_text(table, "DE AD");
  add_rule_text(table, "BE EF => 00");
  add_rule_text(table, long_text.c_str());
  ASSERT_EQ(table.count, 3);
  EXPECT_TRUE(table.rules[0].find_only);
  EXPECT_EQ(table.rules[1].value[0], 0xBE);
  EXPECT_TRUE(table.rules[1].has_replacement);
  EXPECT_STREQ(table.rules[0].name.data(), "DE AD");
  EXPECT_STREQ(table.rules[1].name.data(), "BE EF => 00");
  EXPECT_EQ(table.rules[2].name.data(), long_text.substr(0, RULE_NAME_LEN - 4) + "...");
}

TEST_F(RuleTableTest, RuleTextErrorNamesTheRuleAndColumn) {
  EXPECT_EXIT(add_rule_text(table, "DE 0xAD"), ExitedWithCode(1),
              exactly("rebyte: rule 'DE 0xAD': column 4: '0x' prefix: write bytes as DE AD, not "
                      "0xDEAD\n"));
  EXPECT_EXIT(add_rule_text(table, "DE => 00 ??"), ExitedWithCode(1),
              exactly("rebyte: rule 'DE => 00 ?\?': column 10: wildcard past the end of the 1-byte "
                      "search pattern: there is no input byte to keep\n"));
  // Columns count UTF-8 characters, as the user sees the text.
  EXPECT_EXIT(
      add_rule_text(table, "\"\xC3\xA9\" => \"\xC3\xA9\xC3\xA9\" ??"), ExitedWithCode(1),
      exactly("rebyte: rule '\"\xC3\xA9\" => \"\xC3\xA9\xC3\xA9\" ?\?': column 13: wildcard "
              "past the end of the 2-byte search pattern: there is no input byte to keep\n"));
  EXPECT_EXIT(add_rule_text(table, "\xC3\xA9"), ExitedWithCode(1),
              exactly("rebyte: rule '\xC3\xA9': column 1: unexpected byte 0xc3\n"));
}

TEST_F(RuleTableTest, MoreThanMaxRulesIsAnError) {
  for (int k = 0; k < MAX_RULES; ++k) add_rule_text(table, "00");
  EXPECT_EQ(table.count, MAX_RULES);
  EXPECT_EXIT(add_rule_text(table, "01"), ExitedWithCode(1),
              exactly("rebyte: rule '01': more than 4096 rules\n"));
  const std::string path = write("rules", "# one more\n\n02\n");
  EXPECT_EXIT(add_rules_file(table, path.c_str()), ExitedWithCode(1),
              exactly("rebyte: " + path + ":3: more than 4096 rules\n"));
}

// 4096-byte searches and replacements take 12 KiB of pool each: the 1366th does not fit.
TEST_F(RuleTableTest, MoreThanThePoolHoldsIsAnError) {
  const std::string longest = repeat("ab", MAX_PATTERN) + " => " + repeat("cd", MAX_PATTERN);
  const int fitting = POOL_LEN / (3 * MAX_PATTERN);
  for (int k = 0; k < fitting; ++k) add_rule_text(table, longest.c_str());
  EXPECT_EQ(table.count, fitting);
  EXPECT_EQ(table.rules[fitting - 1].replacement[MAX_PATTERN - 1], 0xCD);
  const std::string path = write("rules", "00\n" + longest + "\n");
  EXPECT_EXIT(add_rules_file(table, path.c_str()), ExitedWithCode(1),
              exactly("rebyte: " + path +
                      ":2: the rules hold more than 16 MiB of search, mask and replacement "
                      "bytes\n"));
}

// A # inside quotes is text, even next to an escaped quote; outside quotes it starts a comment.
// The last line has no line end and still has to give a rule.
TEST_F(RuleTableTest, RulesFileTakesCommentsQuotesBlankLinesAndCrlf) {
  const std::string path = write("patch.rules",
                                 "# patch script\n"
                                 "\n"
                                 "74 ?? => EB ??   # keep the jump offset\n"
                                 "  \t \n"
                                 "\"GET #1\" => \"get #1\"\n"
                                 "\"say \\\"#\\\"\" # a quote inside quotes\n"
                                 "DE AD =>\r\n"
                                 "\r\n"
                                 "  # indented comment\n"
                                 "BE EF");
  // With one rule there already, the file's rules have to be appended as 1 to 5 and must not
  // replace it.
  add_rule_text(table, "01");
  add_rules_file(table, path.c_str());
  ASSERT_EQ(table.count, 6);
  // clang-format off
  const struct { int line; Bytes value; Bytes replacement; bool find_only; } rules[] = {
    {3, hex("74 00"),                 hex("eb 00"),                 false},
    {5, hex("47 45 54 20 23 31"),     hex("67 65 74 20 23 31"),     false},
    {6, hex("73 61 79 20 22 23 22"),  {},                           true},
    {7, hex("de ad"),                 {},                           false},
    {10, hex("be ef"),                {},                           true},
  };
  // clang-format on
  for (int k = 0; k < 5; ++k) {
    const Rule& rule = table.rules[k + 1];
    SCOPED_TRACE(rules[k].line);
    EXPECT_EQ(rule.name.data(), path + ":" + std::to_string(rules[k].line));
    EXPECT_EQ(first(rule.value, rule.length), rules[k].value);
    EXPECT_EQ(first(rule.replacement, rule.replacement_length), rules[k].replacement);
    EXPECT_EQ(rule.find_only, rules[k].find_only);
  }
  EXPECT_EQ(table.rules[1].replace_mask_length, 2);
}

// The length limit counts neither the byte-order mark nor the line end: 65535 spaces and 00 are
// 65537 bytes, one too many. In the row of malformed bytes 80 c0 af e2 82 take columns 2 to 6, the
// closing quote 7, the space 8 and the comma 9. Contents with a NUL byte are given with a length
// or the s suffix, or they would be cut there.
TEST_F(RuleTableTest, RulesFileErrorsNameFileAndLine) {
  // clang-format off
  const struct { std::string content; std::string message; } rows[] = {
    {"DE AD\n00 0x11\n",              ":2: column 4: '0x' prefix: write bytes as DE AD, not 0xDEAD\n"},
    {"# c\n\nDE => 00 ??\n",          ":3: column 10: wildcard past the end of the 1-byte search pattern: there is no input byte to keep\n"},
    {"\"abc # not a comment\n",       ":1: column 1: unclosed quote\n"},
    {"00\r\n=>\r\n",                  ":2: column 1: nothing to search for before '=>'\n"},
    {"00 # c\n00 ,\n",                ":2: column 4: unexpected ',': separate bytes with spaces\n"},
    {std::string("DE\0AD\n", 6),      ":1: column 3: unexpected byte 0x00\n"},
    {"DE\n" + repeat(" ", 65537),     ":2: line longer than 65536 bytes\n"},
    {repeat(" ", 65535) + "00\r\n",  ":1: line longer than 65536 bytes\n"},
    // The byte-order mark is not counted on the first line, and skipped nowhere else.
    {"\xEF\xBB\xBF" + repeat(" ", 65535) + "00\n", ":1: line longer than 65536 bytes\n"},
    {"00\n\xEF\xBB\xBF" "00\n",        ":2: column 1: unexpected byte 0xef\n"},
    {"\xEF\xBB\xBF\xEF\xBB\xBF" "00\n", ":1: column 1: unexpected byte 0xef\n"},
    // Columns count UTF-8 characters: a user counts é as one, and the mark as none.
    {"\"\xC3\xA9\" 4\n",              ":1: column 5: lone hex digit '4': a byte takes two hex digits\n"},
    {"\xEF\xBB\xBF\"\xE2\x82\xAC\xF0\x9F\x98\x80\" ,\n", ":1: column 6: unexpected ',': separate bytes with spaces\n"},
    {"\"\xC3\xA9\"\0 # c\n"s,         ":1: column 4: unexpected byte 0x00\n"},
    // A malformed byte (a lone continuation byte, an overlong form, a cut sequence) counts as one.
    {"\"\x80\xC0\xAF\xE2\x82\" ,\n",    ":1: column 9: unexpected ',': separate bytes with spaces\n"},
    // A NUL byte in rule text is an error even when a comment follows.
    {"00 \0 # c\n"s,                  ":1: column 4: unexpected byte 0x00\n"},
  };
  // clang-format on
  for (const auto& row : rows) {
    const std::string path = write("bad.rules", row.content);
    EXPECT_EXIT(add_rules_file(table, path.c_str()), ExitedWithCode(1),
                exactly("rebyte: " + path + row.message));
  }
}

TEST_F(RuleTableTest, RuleNamesAreUniqueAmongTheRunsRules) {
  add_rule_text(table, "DE name=patch");
  // The rule number in the message is that of the first holder of the name in the whole table, so
  // an error in a rules file can point to a rule added before the file was read.
  EXPECT_EXIT(add_rule_text(table, "AD name=patch"), ExitedWithCode(1),
              exactly("rebyte: rule 'AD name=patch': column 4: name=patch: rule 1 has that name "
                      "already\n"));
  const std::string path = write("named.rules",
                                 "u\"a#\" max=1 name=wide  # a comment after the options\n"
                                 "i\"ok\" => \"OK\"\tname=patch-2 skip=1\n"
                                 "00 expect=1 name=patch\n");
  EXPECT_EXIT(
      add_rules_file(table, path.c_str()), ExitedWithCode(1),
      exactly("rebyte: " + path + ":3: column 13: name=patch: rule 1 has that name already\n"));
  add_rule_text(table, "00 name=Patch");  // names are case-sensitive
  const std::string good = write("good.rules", "u\"a#\" max=1 name=wide  # note\ni\"ok\" skip=1\n");
  add_rules_file(table, good.c_str());
  ASSERT_EQ(table.count, 4);
  EXPECT_STREQ(table.rules[2].options.label.data(), "wide");
  EXPECT_EQ(table.rules[2].options.max, 1);
  // The # inside u"a#" is part of the pattern, as 23 00; the one after the options starts the
  // comment.
  EXPECT_EQ(first(table.rules[2].value, table.rules[2].length), hex("61 00 23 00"));
  EXPECT_EQ(table.rules[3].options.skip, 1);
  EXPECT_STREQ(table.rules[3].options.label.data(), "");
  // Without name= the label stays empty, but the rule still has its FILE:LINE name for messages.
  EXPECT_EQ(table.rules[3].name.data(), good + ":2");
}

TEST_F(RuleTableTest, RulesFileLineAtTheLimitIsTaken) {
  // DE and 65534 spaces are 65536 bytes, the limit exactly, so the line is taken only if neither
  // the mark nor \r\n is counted. Spaces after the last byte are no error. The literal is split
  // after the mark because \xBF followed by D would read on as one escape.
  const std::string path = write("long.rules",
                                 "\xEF\xBB\xBF"
                                 "DE" +
                                     repeat(" ", 65534) + "\r\n" + repeat(" ", 65530) + "AD  \r\n");
  add_rules_file(table, path.c_str());
  ASSERT_EQ(table.count, 2);
  EXPECT_EQ(table.rules[0].value[0], 0xDE);
  EXPECT_EQ(table.rules[1].value[0], 0xAD);
}

// A byte-order mark opens the file as an editor writes it; a comment is ignored whatever bytes
// it holds, a NUL or a stray quote among them.
TEST_F(RuleTableTest, RulesFileSkipsAByteOrderMarkAndAnythingInAComment) {
  // The s suffix covers all the joined pieces, so the NUL bytes in the comments reach the file.
  // The stray quote must not open a text either.
  const std::string path = write("marked.rules",
                                 "\xEF\xBB\xBF"
                                 "41 => 42 # \0 \"\n"
                                 "# \0\0\xFF\r\n"
                                 "\"\xC3\xA9\" # caf\xC3\xA9\n"s);
  add_rules_file(table, path.c_str());
  ASSERT_EQ(table.count, 2);
  EXPECT_EQ(first(table.rules[0].value, table.rules[0].length), hex("41"));
  EXPECT_EQ(first(table.rules[0].replacement, table.rules[0].replacement_length), hex("42"));
  EXPECT_EQ(table.rules[1].name.data(), path + ":3");
  EXPECT_EQ(first(table.rules[1].value, table.rules[1].length), hex("c3 a9"));

  // A file with nothing after the mark is an empty rules file: it adds no rule and raises no
  // error.
  const std::string only_mark = write("only-mark.rules", "\xEF\xBB\xBF");
  add_rules_file(table, only_mark.c_str());
  EXPECT_EQ(table.count, 2);
}

TEST_F(RuleTableTest, RuleNameKeepsTheLineOfALongFileName) {
  const std::string path = write(repeat("r", 150), "00\n");
  add_rules_file(table, path.c_str());
  const std::string name = table.rules[0].name.data();
  EXPECT_EQ(name.size(), static_cast<std::size_t>(RULE_NAME_LEN - 1));
  // A long file name loses its start, unlike a rule text, which loses its end, so the line number
  // survives. Three dots, the tail of the path and the two characters ":1" make RULE_NAME_LEN - 1.
  EXPECT_EQ(name, "..." + path.substr(path.size() - (RULE_NAME_LEN - 1 - 3 - 2)) + ":1");
}

TEST_F(RuleTableTest, UnreadableRulesFileIsAnError) {
  const std::string missing = dir_ + "/missing";
  EXPECT_EXIT(
      add_rules_file(table, missing.c_str()), ExitedWithCode(1),
      exactly("rebyte: cannot read rules file " + missing + ": No such file or directory\n"));
  // On Linux a directory can be opened for reading and fails only at the read, so an error from
  // the read has to be reported as well as one from the open.
  EXPECT_EXIT(add_rules_file(table, dir_.c_str()), ExitedWithCode(1),
              exactly("rebyte: cannot read rules file " + dir_ + ": Is a directory\n"));
}

// A file without rules is accepted, in contrast to an empty rule text, which parse_rule rejects as
// an empty rule.
TEST_F(RuleTableTest, EmptyRulesFileAddsNothing) {
  const std::string path = write("empty.rules", "# nothing yet\n\n");
  add_rules_file(table, path.c_str());
  EXPECT_EQ(table.count, 0);
}

}  // namespace
