// Black-box cases as table rows: each row is one run of the built binary in a fresh
// directory of its own, with everything it must print, its status and the files around it.
#pragma once

#include <string>
#include <vector>

#include "process_runner.h"

enum class FileKind { regular, absent, hard_link, symbolic_link, directory, fifo };

// What a file after the run is, compared with the file of the same name before it.
enum class Inode { any, same, fresh };

// A file in the row's directory, named relative to it. Before the run a regular file is
// written (parent directories made, its times set far in the past) and a link is made
// to the file named by content; after the run the file must hold exactly this content,
// or, when absent, must not exist. A directory named "." is the row's directory itself.
// In the files after, a name with "<*>" stands for any one file the row does not name
// otherwise (a temporary whose name is random).
struct File {
  std::string name;
  std::string content;
  FileKind kind = FileKind::regular;
  // Before the run: given to the file (-1: as made). After it: what the file must have.
  int mode = -1;  // the permission bits, set-id and sticky bits included
  int uid = -1;   // owner and group
  int gid = -1;
  // Before the run: set on the file (a row that cannot set one here is skipped). After
  // it: each must be there with this value; an empty value: must not be there.
  std::vector<std::pair<std::string, std::string>> xattrs = {};
  // After the run only.
  int links = -1;  // the number of hard links
  Inode inode = Inode::any;
  bool mtime_kept = false;  // the modification time is the one it had before the run
};

File absent(std::string name);
File hard_link(std::string name, std::string target);
File symbolic_link(std::string name, std::string target);
File directory(std::string name, int mode = -1);
File fifo(std::string name);

// In arguments, expected texts and the file names of options, "{dir}" stands for the row's
// directory and "{program}" for the binary's path (as the option parser prints it).
// The expected texts are patterns: "<*>" matches any text within one line, "<**>" any text
// at all; everything else must be equal.
struct Row {
  const char* name;
  std::vector<std::string> arguments;
  std::string standard_input;
  std::string expected_out;
  std::string expected_err;
  int status;
  std::vector<File> files_before = {};
  // After the run the directory holds the files before, changed as listed here, and
  // nothing else: a run creates, changes or removes only the files its row names.
  std::vector<File> files_after = {};
  // How the process starts. The runner sets the standard input and the working
  // directory (the row's directory), and kills a run that has not ended after 60 s.
  // A row whose options cannot be had here (what_options_lack) is skipped, saying why.
  // A run as another user gets the row's directory with mode 0755 unless "." sets it.
  ProcessOptions options = {};
};

void run_row(const Row& row);
void run_rows(const std::vector<Row>& rows);

bool matches_pattern(const std::string& pattern, const std::string& text);
