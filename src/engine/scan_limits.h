// The scanner's limits that its neighbours need: what it reads past a window (the
// input leaves that much readable), and how many rules it finds together by its
// few-rules tables rather than by the quad filter, which --diff plans its rounds by.
// The scanner (scan_search.h, scan_build.h) is built on these; nothing here depends on the variant.
#pragma once

constexpr int SCAN_WIDTH = 64;   // positions decided at once: one bit each in a 64-bit word
constexpr int WIDE_SEARCH = 16;  // patterns up to this long are compared whole in one vector
// Patterns up to this long are matched 64 positions at once, one test per byte;
// longer ones would need more tests than comparing the few candidates costs.
constexpr int SHIFT_AND_LEN = 8;
// What the scanner may read past the last byte it is asked about: a 64-byte
// test of the last pattern byte, and a 16-byte compare, at the last position.
constexpr int SCAN_OVERREAD = SCAN_WIDTH + WIDE_SEARCH;

// Up to this many rules, the pair table finds every rule's starts: with so few
// pairs set it lets few positions through, and a start costs less to try than
// through the trigram filter's blocks and lookups. Measured in instructions
// (perf stat, the benchmark's sets): 16 text rules, 1.28 G by the pair table,
// 1.50 G by the trigram filter; 64 rules of random bytes, 306 M and 265 M; a
// patch's 1000 rules over a 256 MiB image, 9.7 G and 1.5 G.
constexpr int PAIR_TABLE_MOST_RULES = 16;
// With AVX2 or AVX-512BW, those few rules' starts are found 64 positions at a
// time by Teddy's nibble tables (as Hyperscan and ripgrep find a few strings):
// for each of a rule's first NIBBLE_BYTES bytes, a shuffle of the low and one of
// the high nibble give each of NIBBLE_BUCKETS buckets of rules a bit where the
// byte may be that rule's; a start is a candidate where some bucket has all its
// bits. The pair table then finds the last positions of a window.
constexpr int NIBBLE_BYTES = 3;
constexpr int NIBBLE_BUCKETS = 8;
constexpr int NIBBLE_MOST_RULES = 64;
// Up to this many rules none is a quad rule: every start is found by Teddy's
// tables where the variant has them, else by the pair table (scan_few_rules_most
// in scan_variant.h: the variant in use's).
constexpr int few_rules_most(bool nibble_tables) {
  return nibble_tables ? NIBBLE_MOST_RULES : PAIR_TABLE_MOST_RULES;
}
