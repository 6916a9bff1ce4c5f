// What the kinds of run share: the warning of -p with a search, the -v totals, the temporary output
// beside -o FILE under --expect, and the refusal of operands naming one file.
#pragma once

#include <sys/stat.h>

#include <cstdint>

class Replacement;
struct PassResult;
struct RunOptions;
struct Streams;

void warn_of_raw_output_with_search(const RunOptions& options);
// The size of what fd reads, for the progress line; -1 when unknown.
std::int64_t input_size(int fd);
// The -v lines after a pass: its matches in all and, with rules, each rule's.
void report_done(const PassResult& result, const RunOptions& options);

// --- Output under --expect: new content in a Replacement beside -o FILE (file_edit.h),
// committed only when every expectation holds.
// Begins it after check_output_name (streams.h; announce: the "Writing to" line); ends
// the run when it cannot.
void begin_temporary_output(Replacement& temporary, const Streams& streams, const char* name,
                            bool announce);
// With --expect the output may only replace -o FILE when it turns out right;
// a FILE that is not a regular file (a device, a FIFO) is written as it goes.
bool wants_temporary_output(const RunOptions& options);

// Operands that name one file (the same device and inode, symbolic links followed)
// would be edited twice: refused before any file is touched. A search reads each
// name given, as grep does.
void refuse_operands_naming_one_file(const RunOptions& options);
