// Editing files where they lie: --in-place (a new file renamed over the old
// one, atomically) and --overwrite (changed bytes written back into the file).
#pragma once

#include <cstdint>

#include "pass.h"

enum class EditOutcome { Changed, Unchanged, Failed };

// settings gives the rules, matching, selection, verbosity and progress; its
// descriptors and output kind are set here. expect: --expect, < 0 when not given
// (the rules may still have expectations of their own).
// Every failure is reported on standard error, naming the file.
EditOutcome edit_in_place(const char* path, const char* backup_suffix /* null: none */,
                          const PassSettings& settings, std::int64_t expect);
EditOutcome overwrite_file(const char* path, const PassSettings& settings, std::int64_t expect);

// A new file beside the file at path, named ".NAME." and a random suffix, created
// exclusively with mode 0600, that SIGINT, SIGTERM, SIGHUP and SIGPIPE remove
// before they end the run. One at a time. Returns its descriptor, or -1 with errno set.
int create_temporary_beside(const char* path);
// Renames it over path; false with errno set, and it is still there.
bool rename_temporary_over(const char* path);
// Removes it, if there is one.
void remove_temporary();
