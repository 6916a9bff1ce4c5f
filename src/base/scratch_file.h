// An unnamed file for scratch data that may outgrow memory: in $TMPDIR (or /tmp),
// gone when closed, so that nothing a run makes there is left behind.
#pragma once

// Its descriptor, open for reading and writing; -1 with errno set when none can be made.
int scratch_file();
