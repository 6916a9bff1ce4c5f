// The runs of the long options: --diff, --undo, or a pass over streams or files
// (with --report around it), chosen by the options read.
#pragma once

int run_extended();
