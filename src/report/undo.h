// --undo=REPORT with --overwrite FILE...: puts back the bytes an --overwrite run
// recorded with --report. Every site of every FILE is checked first to hold the
// bytes written there; only when all do are the old bytes written back.
#pragma once

// Returns the run's exit status; every failure is reported on standard error.
// Records of files not among `files` are passed over; a FILE with no record is
// an error. verbosity >= 1 reports how many sites each file got back.
int undo_overwrite(const char* report_path, char* const* files, int file_count, int verbosity);
