// The rule language of --rule and --rules: `SEARCH => REPLACEMENT`, `SEARCH =>`
// (delete), or `SEARCH` alone (find only). Both sides are hex byte pairs, `??`,
// `?X`/`X?` nibble wildcards and "quoted text" with escapes \\ \" \n \r \t \0 \xHH;
// u"text" is the UTF-8 text as UTF-16LE (an escape is the code unit 00HH), and
// i"text", search side only, lets ASCII letters match either case. In a
// replacement a wildcard keeps the matched input byte (or nibble) there.
// After the patterns come options, KEY=VALUE words: expect=N, skip=N, max=N,
// range=START:END, align=N (the command line's numbers, for this rule alone),
// mask=HEX (the bits of the input that must agree, as -S; as long as the search),
// replace-mask=HEX (the bits written from the replacement, the others the matched
// byte's, as -R; as long as the replacement, which is then as long as the search)
// and name=NAME (letters, digits, _ . -; unique among the run's rules).
#pragma once

#include "engine/pattern.h"

// Compiles one rule text into pattern (its name left empty). On error returns
// false and writes to error (NUL-terminated) a message that starts with
// "column N: ", N counting the bytes of text from 1.
bool parse_rule(const char* text, Pattern& pattern, char* error, int error_size);

// --rule=TEXT: appends a rule named by its text (shortened with "..." to fit);
// an error ends the run with a message naming the rule, its column counting UTF-8
// characters (a malformed byte counts as one).
void add_rule_text(RuleTable& table, const char* text);
// --rules=FILE: appends one rule per line, each named FILE:LINE; `#` starts a
// comment outside quotes, blank lines are skipped, CRLF line ends are taken.
// A UTF-8 byte-order mark before the first line is skipped; a comment may hold any byte.
// Lines are at most 65536 bytes. An error ends the run with a message naming FILE:LINE,
// columns counting UTF-8 characters.
void add_rules_file(RuleTable& table, const char* path);
