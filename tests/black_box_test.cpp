// The row runner itself: its patterns, and that a row fails on anything the run did
// that the row does not say.
#include "black_box.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// The case "<**>b<*>c" needs a second try: after the first "b" comes a newline that "<*>" cannot
// cross, so "<**>" must grow to reach the second "b".
TEST(BlackBoxRunner, Patterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // clang-format off
  const Case cases[] = {
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"a<*>c", "abbc", true},
      {"a<*>c", "ac", true},
      {"a<*>c", "ab\nc", false},
      {"a<**>c", "ab\nbc", true},
      {"a<*>", "abc\n", false},
      {"a\n<**>", "a\nb\nc\n", true},
      {"a\n<**>", "a", false},
      {"<**>b<*>c", "b\nbc", true},
      {"<*>: x\n", "prog: x\n", true},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(matches_pattern(c.pattern, c.text), c.matches) << c.pattern << " / " << c.text;
  }
}

// clang-format off
TEST(BlackBoxRunner, RowsFailOnWhatTheyDoNotSay) {
  // EXPECT_NONFATAL_FAILURE wants exactly one failure, containing the given text, so each row must
  // be wrong in a single way. The extra parentheses keep the commas inside the braces from
  // splitting the macro's arguments.
  EXPECT_NONFATAL_FAILURE((run_row({"a file left out", {"-o", "out", "-s", "41"}, "A", "", "", 0})), "unexpected file out");
  EXPECT_NONFATAL_FAILURE((run_row({"a file not made", {"-s", "41"}, "A", "", "", 0, {}, {{"out", ""}}})), "missing file out");
  EXPECT_NONFATAL_FAILURE((run_row({"an input changed", {"-s", "41"}, "A", "", "", 0, {{"in", "A"}}, {{"in", "B"}}})), "content of in");
  // The row still expects the directory d, which keeps the leftover file as the only failure.
  EXPECT_NONFATAL_FAILURE((run_row({"a file not removed", {"-s", "41"}, "A", "", "", 0, {{"d/in", "A"}}, {absent("d/in")}})), "unexpected file d/in");
  EXPECT_NONFATAL_FAILURE((run_row({"another message", {"-v", "-s", "41"}, "A", "", "match: <*>\n", 0})), "standard error");
  EXPECT_NONFATAL_FAILURE((run_row({"another status", {"-s", "41"}, "x", "x", "", 0})), "status");
}
// clang-format on

}  // namespace
