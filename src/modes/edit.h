// --in-place and --overwrite: each operand edited on its own.
#pragma once

struct PassSettings;

// --overwrite writes the new bytes over the old ones, so nothing may change length.
void refuse_length_changes();
int run_edits(const PassSettings& pass);
