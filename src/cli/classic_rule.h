// The classic byte strings as a rule of the table.
#pragma once

#include "cli/run_options.h"
#include "engine/pattern.h"

// The classic byte strings (-s, -S, -r, -R, already completed and checked) as rule 0.
void compile_classic_rule(const RunOptions& options, RuleTable& table);
