// The rule language of --rule and --rules: `SEARCH => REPLACEMENT`, `SEARCH =>`
// (delete), or `SEARCH` alone (find only). Both sides are hex byte pairs, `??`,
// `?X`/`X?` nibble wildcards and "quoted text" with escapes.
#pragma once

#include "pattern.h"

// Compiles one rule text into pattern. On error returns false and writes to
// error (NUL-terminated) a message that starts with "column N: ".
bool parse_rule(const char* text, Pattern& pattern, char* error, int error_size);

// --rule=TEXT: appends a rule to table; an error ends the run with a message naming the rule.
void add_rule_text(RuleTable& table, const char* text);
// --rules=FILE: appends one rule per line; `#` starts a comment outside quotes,
// blank lines are skipped. An error ends the run with a message naming FILE:LINE.
void add_rules_file(RuleTable& table, const char* path);
