// --in-place and --overwrite: each operand edited on its own.
#pragma once

struct PassSettings;
struct RunOptions;

// --overwrite writes the new bytes over the old ones, so nothing may change length.
void refuse_length_changes(const RunOptions& options);
int run_edits(const RunOptions& options, const PassSettings& pass);
