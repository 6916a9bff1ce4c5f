// The runs of the long options: --diff, --undo, or a pass over streams or files
// (with --report around it), chosen by the options read.
#pragma once

struct RunOptions;

// options: read and checked (cli/command_line.h); nothing is open yet.
int run_extended(const RunOptions& options);
