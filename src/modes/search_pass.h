// The classic search: the -s/-S/-r/-R byte strings over the -i/-o streams.
#pragma once

// Runs the pass over the input and output streams with the classic rule,
// adds its matches to match_count, reports failures as the classic program
// always has and closes both streams. Ends the run with status 1 on a failure.
// Needs a search string of at least one byte and a mask of the same length.
void run_search();

struct PassResult;

// Reports the read and write failures of a pass over the streams, worded as the
// classic run always has. A write that failed before the input ended ends the run
// at once (status 1), after discard (null: nothing) has run. Returns whether
// anything failed.
bool report_stream_failures(const PassResult& result, void (*discard)());
// Ends the run (status 1), after discard (null: nothing) has run, when the input stream
// changed size while the pass read it.
void fail_if_input_changed(const PassResult& result, void (*discard)());
