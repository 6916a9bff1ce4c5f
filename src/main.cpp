// rebyte: copies a byte stream, replacing every match of a byte string.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "command_line.h"
#include "fail.h"
#include "run_state.h"
#include "search_pass.h"

namespace {

void write_raw_output() {
  if (settings.verbosity >= 1) std::fputs("Puking binary to output\n", stderr);
  std::fflush(stderr);
  if (raw_output.length == 0) return;  // nothing to write is not a failure
  const bool written = std::fwrite(raw_output.bytes.data(),
                                   static_cast<std::size_t>(raw_output.length), 1, output) == 1;
  // A full disk often shows only when the stdio buffer is flushed.
  if (!written || std::fclose(output) != 0) fail("Write error: \"%s\" :(\n", std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    std::fputs(usage_text, stderr);
    return 0;
  }
  read_options(argc, argv);
  complete_settings();
  if (search.length != -1) {
    if (raw_output.length != -1)
      std::perror("I don't know how to puke and search at the same time.");
    run_search();
    if (settings.verbosity >= 1) {
      std::fprintf(stderr, " Done: %lld matches.\n", static_cast<long long>(match_count));
    }
  } else if (raw_output.length != -1) {
    write_raw_output();
  }
  return match_count > 0 ? 0 : 1;
}
