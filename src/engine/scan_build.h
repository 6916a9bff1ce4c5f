// The scanner's builders: the tables of scan_search.h made from the rules, once a
// pass. Compiled once per variant, as the pass is (the tables' vectors differ).
#pragma once

#include "engine/pattern.h"
#include "engine/scan_search.h"

namespace REBYTE_SCAN_NS {

// Fills scanner for the rules (at least one). atoms: a rule masked in its first bytes may
// be found by its atom (leftmost-first matching, whose matcher keeps their starts in order).
void make_scanner(const RuleTable& rules, bool atoms, Scanner& scanner);

}  // namespace REBYTE_SCAN_NS
