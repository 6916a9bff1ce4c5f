// The usage text, written out here on its own so that the tests pin it to the letter.
#pragma once

#include <string>

// Holds the complete usage text as one string, joined at compile time from one literal per line.
// Spacing counts, including the blank at the end of the "replacement" line, so a change to the
// program's wording or alignment has to be made here too. Being inline, the constant can be
// included by several test sources and remains a single object.
inline const std::string expected_usage =
    "use: rebyte [options] [-i infile] [-o outfile] -s search [-r replacement]\n"
    "      search:        the string to search for\n"
    "      replacement:   the string to replace \"search\" with \n"
    "  options:\n"
    "      -v             verbose\n"
    "      -b             use binary rather than hex\n"
    "      -i [infile]    specify input file (default: stdin)\n"
    "      -p [hex]       puke raw binary\n"
    "      -o [outfile]   specify output file (default: stdout)\n"
    "      -s [hex]       string to search for (in hex, see below)\n"
    "      -r [hex]       replacement string (in hex, see below)\n"
    "      -S [hex]       search mask (see readme)\n"
    "      -R [hex]       replace mask (see readme)\n"
    "\n"
    "  String format: hex, upper or lower case.  Non-hex is ignored\n"
    "         This will work: \"021abf\"\n"
    "         As will this: \"02 1a BF\"\n"
    "         and this: \"02-1A-BF\"\n"
    "         and even this: \"02----=+$#@1A-BF\"\n"
    "            (though it's probably not a good idea)\n";
