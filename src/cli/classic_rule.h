// The classic byte strings as a rule of the table.
#pragma once

#include "engine/pattern.h"

// The classic byte strings (-s, -S, -r, -R, already completed and checked) as rule 0.
void compile_classic_rule(RuleTable& table);
