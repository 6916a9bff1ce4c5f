// --report=FILE: JSON Lines, one object a line. A "match" record for each
// selected match, then a "summary" record for each input (see the manual page
// for the keys). Records are formatted into a fixed buffer and leave by write(2),
// so a pass that reports allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/pass_types.h"

// Opens FILE ("-": standard output) for writing, emptying it, for the records of
// the matches of rules; ends the run when it cannot. sync: report_close syncs
// FILE, the record that --undo needs of an edit that is on disk.
void report_open(const char* path, const RuleTable& rules, bool sync);
// Whether report_open was called: a report is being written.
bool report_on();
// The input whose records follow: its name as given, or null for standard input.
void report_input(const char* file);
// PassSettings::on_match: a selected match of rule (from 0) at offset, its bytes
// and the bytes written in its place (the matched ones for a find-only rule).
void report_match(int rule, std::int64_t offset, const unsigned char* matched, int matched_length,
                  const unsigned char* written, int written_length);
// The summary of the input: bytes read, selected counts per rule, whether every
// expectation held (true when there was none) and whether the input was changed.
void report_summary(const PassResult& result, const RuleTable& rules, bool expectations_held,
                    bool changed);
// Lets records wait in batches of up to 1 MiB, for an edit that writes them ahead
// of its patches (each batch then costs a sync).
void report_batch_ahead();
// Whether another match record fits beside those waiting, without writing them.
bool report_room_for_record();
// Writes every record waiting and syncs FILE (a pipe or a terminal is only
// written): what goes ahead of an edit's patches. False, with errno set, when a
// write or the sync failed, then or before; records after that are dropped.
bool report_write_ahead();
// Forgets the records waiting: those of patches that will not be made.
void report_drop_waiting();
// The errno of the first write that failed; 0 while none has.
int report_error();
// Writes what is waiting and closes FILE; false, with errno set, when a write failed.
bool report_close();
// --jobs: the descriptor the records go to, what waits written out now, and
// records a worker wrote elsewhere written out in their turn.
int report_fd();
void report_flush();
void report_write_raw(const char* bytes, std::size_t length);
// One file searched in ranges by workers (engine/split_pass.h), in a worker: its
// records' output offsets begin `delta` past their offsets (the length changes of
// the matches selected before its range); then, after its pass, what waits written
// out, false (errno set) when some write failed.
void report_range_begins(std::int64_t delta);
bool report_range_ends();
// The name given to report_open, for messages.
const char* report_name();
