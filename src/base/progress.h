// --progress: bytes done, rate and, when the size is known, percentage and
// time left, on standard error. Off unless progress_enabled is set. On a terminal
// the line is redrawn in place, cut to the terminal's width.
#pragma once

#include <cstdint>
#include <cstdio>

extern bool progress_enabled;

// Starts a new line of progress for one input; name may be null (standard
// input), total_size -1 when unknown.
void progress_start(const char* name, std::int64_t total_size);
// Cheap: redraws at most ten times a second (once a second when standard error is not a terminal).
void progress_update(std::int64_t bytes_done);
// Clears the line on a terminal, or writes a last plain line otherwise.
void progress_finish();
// Where the -v reports go: standard error, through a stream that clears the progress
// line before each report and has it drawn again after, when that line is on a terminal.
// Made once, before a pass.
std::FILE* progress_report_stream();
