// The streaming pass: one left-to-right pass over the input that copies it to
// the output, replacing every match of the search string under the search mask.
#pragma once

#include <cstdio>

// Reads the input to its end, writes the output, counts matches, closes both
// streams. Needs a search string of at least one byte and a mask of the same length.
void run_search();

// Gives both streams large stdio buffers; call once they are final, before any I/O.
void use_large_stream_buffers();

// Writes "%02x " for each byte, then a newline.
void hex_dump_line(std::FILE* stream, const unsigned char* bytes, int n);
