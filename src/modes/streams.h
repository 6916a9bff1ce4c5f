// The two streams a run reads and writes (standard input and output, or -i and -o)
// and the opening of -i and -o, worded as the classic run always has.
#pragma once

#include <cstdio>

struct Streams {
  std::FILE* input = stdin;
  std::FILE* output = stdout;
  const char* input_name = nullptr;  // the -i file input reads, for messages
};

// Opens -i NAME ("Reading from ..."), refused when it is the output already open.
void open_input(Streams& streams, const char* name);
// What opening an output file checks first: announce: the -v "Writing to" line; and
// that the file is not the input.
void check_output_name(const Streams& streams, const char* name, bool announce);
// Opens -o NAME for writing (emptying it), after check_output_name.
void open_output(Streams& streams, const char* name, bool announce);
// Ends the run when standard input and standard output are the same regular
// file, which a run reading one and writing the other would destroy.
void refuse_shared_standard_streams();
