// The command line: the usage text, the option loop that acts on each option
// as it is read, and the checks that complete the settings afterwards.
#pragma once

extern const char* const usage_text;

// Runs getopt over the arguments; opens files and decodes byte strings as they come.
void read_options(int argc, char** argv);

// Default search mask, mask length check, empty search check, replace-mask clamp.
void complete_settings();
