// The classic search: the -s/-S/-r/-R byte strings over the -i/-o streams.
#pragma once

// Runs the pass over the input and output streams with the classic rule,
// adds its matches to match_count, reports failures as the classic program
// always has and closes both streams. Ends the run with status 1 on a failure.
// Needs a search string of at least one byte and a mask of the same length.
void run_search();
