// The rules file --diff writes: a comment line on each file, then per region a
// comment and its rule.
#pragma once

#include <cstdint>
#include <cstdio>

#include "diff/diff.h"

struct Sha256;
void write_rules(std::FILE* out, const char* old_name, const char* new_name, std::int64_t size,
                 Sha256& old_hash, Sha256& new_hash, const DiffResult& result,
                 const RuleTable& rules);
