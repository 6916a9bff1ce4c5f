// The command line into a RunOptions value: the usage text, the option loop and the
// checks that complete the options afterwards. Nothing here opens a file: a classic
// run (short options only, or --help/--version) acts on -i and -o as they come, so the
// loop stops at each and its caller opens it before the next option is read; a run
// with any other long option only records them.
#pragma once

#include "cli/run_options.h"

extern const char* const usage_text;
// One line per long option, written by --help after the usage text and an empty line.
extern const char* const long_options_text;
// "rebyte VERSION" and a line end.
extern const char* const version_text;

// Where read_options stopped.
struct OptionStop {
  enum Kind {
    Done,        // every option read and checked (see below): the run may start
    InputFile,   // a classic -i NAME, to be opened before the next option is read
    OutputFile,  // a classic -o NAME, likewise
    Help,        // --help: the usage text, an empty line and long_options_text, status 0
    Version,     // --version: the version line (with the long options, the scanner's too)
  } kind;
  const char* name;  // InputFile, OutputFile: the option's value
};

// Runs getopt over the arguments into options, going on from where the last call
// stopped (after Done, Help or Version: from the start of a new command line). Byte
// strings are decoded as they come. At Done the operands are set, the settings
// completed (default search mask, the length checks, the replace-mask clamp), for a
// run of the long options every combination checked (--diff's and the others': what
// cannot go together, the operands an edit needs, something to search for), and the
// classic strings compiled as rule 0 when there is a search and no rule.
OptionStop read_options(int argc, char** argv, RunOptions& options);
