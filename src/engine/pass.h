// The pass: one left-to-right read of an input descriptor that decides every
// match of the rules and sends each decided byte to one place: the output
// descriptor (copy), nowhere (count, list), or back into the file (overwrite).
#pragma once

#include "engine/pass_types.h"

// Runs the pass to the end of the input (or the first write failure). Prints
// nothing but the -v reports and the listing; the caller words every failure.
// Closes no descriptor.
void run_pass(const PassSettings& settings, PassResult& result);
