// The command line: the usage text, the option loop and the checks that
// complete the settings afterwards. A classic run (short options only, or
// --help/--version) opens its files as the options are read; a run with any
// other long option reads and checks every option first and opens them after.
#pragma once

extern const char* const usage_text;
// One line per long option, written by --help after the usage text and an empty line.
extern const char* const long_options_text;

// Runs getopt over the arguments. Classic runs open files and decode byte
// strings as they come; other runs only record the files (see ExtendedSettings).
void read_options(int argc, char** argv);

// Default search mask, mask length check, empty search check, replace-mask clamp.
void complete_settings();

// For runs with the long options: the combinations that cannot go together,
// the operands the editing modes need, and that there is something to search for.
void check_extended_settings();

// --diff and --context: the options they cannot take and the two files.
void check_diff_settings();

// The -i file recorded by read_options, opened as a classic -i is ("Reading from ...").
void open_named_input();
// The -o file recorded by read_options, opened as a classic -o is.
void open_named_output();
// What opening an output file checks first: the -v "Writing to" line, and
// that the file is not the input.
void check_output_name(const char* name);
// Ends the run when standard input and standard output are the same regular
// file, which a run reading one and writing the other would destroy.
void refuse_shared_standard_streams();
