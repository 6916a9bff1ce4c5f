#include "rule_text.h"

#include "fail.h"

bool parse_rule(const char*, Pattern&, char* error, int error_size) {
  if (error_size > 0) error[0] = '\0';
  return false;
}

void add_rule_text(RuleTable&, const char*) {
  fail("rebyte: --rule is not built yet\n");
}

void add_rules_file(RuleTable&, const char*) {
  fail("rebyte: --rules is not built yet\n");
}
