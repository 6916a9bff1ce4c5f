// The classic search: the -s/-S/-r/-R byte strings over the -i/-o streams.
#pragma once

#include <cstdint>

struct PassResult;
struct RunOptions;
struct Streams;

// Runs the pass over the input and output streams with the classic rule (rule 0 of
// options.rules), returns its match count, reports failures as the classic program
// always has and closes both streams. Ends the run with status 1 on a failure.
std::int64_t run_search(const RunOptions& options, Streams& streams);

// Reports the read and write failures of a pass over the streams, worded as the
// classic run always has. A write that failed before the input ended ends the run
// at once (status 1; a temporary output goes with it, file_edit.h). Returns whether
// anything failed.
bool report_stream_failures(const PassResult& result);
// Ends the run (status 1) when the input stream (input_name, or null: standard
// input) changed size while the pass read it.
void fail_if_input_changed(const PassResult& result, const char* input_name);
