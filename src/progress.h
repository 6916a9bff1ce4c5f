// --progress: bytes done, rate and, when the size is known, percentage and
// time left, on standard error. Off unless progress_enabled is set.
#pragma once

#include <cstdint>

extern bool progress_enabled;

// Starts a new line of progress for one input; name may be null (standard
// input), total_size -1 when unknown.
void progress_start(const char* name, std::int64_t total_size);
// Cheap: redraws at most ten times a second (once a second when standard error is not a terminal).
void progress_update(std::int64_t bytes_done);
// Clears the line on a terminal, or writes a last plain line otherwise.
void progress_finish();
