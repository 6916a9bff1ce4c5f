// Editing files where they lie: --in-place (a new file renamed over the old
// one, atomically) and --overwrite (changed bytes written back into the file),
// and the one way this program replaces a file, which --in-place and the -o
// FILE of a run under --expect share.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "engine/pass.h"

enum class EditOutcome {
  Changed,    // matches were selected and the file now holds the new content
  Unchanged,  // matches were selected, but no byte would change: the file was not touched
  NoMatch,    // nothing was selected: the file was not touched
  Failed,     // reported; the file is as it was (--overwrite: see its write error)
  Waiting,    // complete, and waiting for settle_replacements: finish_replacement tells
};

// settings gives the rules, matching, selection, verbosity and progress; its
// descriptors and output kind are set here. expect: --expect, < 0 when not given
// (the rules may still have expectations of their own).
// Every failure is reported on standard error, naming the file.
// workers: a large file's pass is split among that many worker processes where it
// can be (engine/split_pass.h), each writing its part of the new content.
EditOutcome edit_in_place(const char* path, const char* backup_suffix /* null: none */,
                          const PassSettings& settings, std::int64_t expect, int workers = 1);
// Where a process edits several files in a row and can hold back what it says of
// each (a --jobs worker given a batch of files): with wait set, edit_in_place may
// leave a file's replacement Waiting (not with a backup, --report or a split pass);
// settle_replacements then syncs the new contents of all that wait in a row, renames
// each over its file and syncs each directory once; finish_replacement, called with
// each file's outcome in the order they were edited, says what became of a Waiting
// one (its -v line, or why it failed: the file is then as it was, or new with its
// directory unsynced, as it says) and gives its outcome. Until settled, the new
// contents have no name, or are removed by a signal as any temporary is.
void let_replacements_wait(bool wait);
void settle_replacements();
EditOutcome finish_replacement(EditOutcome outcome);
// --overwrite: each selected match's changed bytes written back into the file. With
// --report, their records are written and synced before the bytes are (a kill or a
// power loss leaves a report naming every patched site). Under an expectation the
// file is read twice, and the second read patches only what the first selected: a
// difference stops it, as a change while being read. SIGINT, SIGTERM, SIGHUP and
// SIGPIPE stop it before its next patch, and it fails, saying what was patched.
EditOutcome overwrite_file(const char* path, const PassSettings& settings, std::int64_t expect);
// The files an edit has made and not yet renamed into place or removed (the new
// content, a backup on its way) are noted in memory of made_files_size() bytes. In a
// worker, note_made_files_at puts that memory where its parent can read it (shared,
// zeroed): a worker killed outright (SIGKILL) removes nothing, and its parent then
// removes what it left by remove_made_files_noted_at.
std::size_t made_files_size();
void note_made_files_at(void* shared);
void remove_made_files_noted_at(void* shared);

// Whether an edit was stopped by a signal or by a report that cannot be written:
// the files after it are not to be edited.
bool edit_interrupted();

// What a write into a file clears: its set-user-ID and set-group-ID bits (for a
// process without CAP_FSETID) and its file capability.
struct KeptRights {
  mode_t mode = 0;                    // 0: not a regular file, nothing to set again
  std::array<char, 64> capability{};  // a vfs_cap_data of any revision fits (24 bytes)
  ssize_t capability_size = 0;        // 0: none (all zero, so a table of them costs no page)
};
// Before writing into fd: notes what the write clears. False, after saying why, when
// this process could not set it again: the file is then to be left as it was.
bool keep_rights(const char* path, int fd, KeptRights& kept);
// After the writes: sets again what they cleared; false after saying why.
bool restore_rights(const char* path, int fd, const KeptRights& kept);

// Replacing the file name (a symbolic link: the file it points to, which may not
// exist yet) with new content, as a scope object: begin() makes a temporary file
// beside it, created exclusively with mode 0600; fd() (or a stream of its own) takes
// the new content; commit() puts it in the file's place. Until then the temporary is
// the run's to remove: the destructor abandons it, and so does the end of the run
// by fail() or by SIGINT, SIGTERM, SIGHUP or SIGPIPE. One live at a time (it is the
// temporary the signal cleanup knows). A file with several hard links is refused,
// as --in-place refuses it.
class Replacement {
 public:
  Replacement() = default;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement() { abandon(); }

  // Makes the temporary beside name (kept for messages and commit). false after
  // reporting why: nothing was created.
  bool begin(const char* name);
  // Where the new content goes; -1 when none is live.
  int fd() const { return fd_; }
  // A stdio stream on a descriptor of its own for the temporary, which the caller
  // closes before commit(); null with errno set when there is none.
  std::FILE* open_stream() const;
  // With --report, writes and syncs the records first (a report that cannot be
  // written stops it). Gives the new content the old file's owner, group, mode and
  // extended attributes (a new file: the mode a plain -o gives), syncs it, renames it
  // over the file and syncs the directory; closes the descriptor. false after
  // reporting why: the temporary is gone and the file as it was.
  bool commit();
  // Closes the descriptor and removes the temporary, if there is one.
  void abandon();

 private:
  const char* name_ = nullptr;
  int fd_ = -1;
};
