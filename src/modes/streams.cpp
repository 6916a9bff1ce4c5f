/*
 * Puts the -i and -o files into a Streams and ends the run when both sides are one file. Files are
 * compared by their stat data, not their names, so another spelling or a link does not hide a
 * match. Each opening is checked against the stream held at that moment.
 */
#include "modes/streams.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/fail.h"
#include "files/same_file.h"

namespace {

// If fstat fails the answer is false, and the run goes on.
bool stream_is_file(std::FILE* stream, const struct stat& file) {
  struct stat status {};
  return fstat(fileno(stream), &status) == 0 && same_file(status, file);
}

}  // namespace

void open_input(Streams& streams, const char* name) {
  std::fprintf(stderr, "Reading from  %s...\n", name);
  std::FILE* file = std::fopen(name, "rb");
  if (file == nullptr) fail("Error opening input file %s\n", name);
  struct stat status {};
  // Opening for reading changes nothing, so the check can use the open descriptor, unlike in
  // open_output.
  if (fstat(fileno(file), &status) == 0 && stream_is_file(streams.output, status)) {
    fail("Error: input file %s is also the output file\n", name);
  }
  if (streams.input != stdin) std::fclose(streams.input);
  streams.input = file;
  streams.input_name = name;
}

void check_output_name(const Streams& streams, const char* name, bool announce) {
  if (announce) std::fprintf(stderr, "Writing to %s...\n", name);
  struct stat status {};
  // A name that stat cannot find passes; open_output then creates it.
  if (stat(name, &status) == 0 && stream_is_file(streams.input, status)) {
    fail("Error: output file %s is also the input file\n", name);
  }
}

void open_output(Streams& streams, const char* name, bool announce) {
  // Checked before opening, since opening empties the file.
  check_output_name(streams, name, announce);
  std::FILE* file = std::fopen(name, "wb");
  if (file == nullptr) fail("Error opening output file %s\n", name);
  if (streams.output != stdout) std::fclose(streams.output);
  streams.output = file;
}

void refuse_shared_standard_streams() {
  struct stat in {
  }, out{};
  if (fstat(STDIN_FILENO, &in) == 0 && fstat(STDOUT_FILENO, &out) == 0 && same_file(in, out)) {
    fail("Error: standard input and standard output are the same file\n");
  }
}
