// rebyte: copies a byte stream, replacing every match of a byte string; with
// the long options also rules, selection, checks, listings and in-place edits.
// The way through the source, folder by folder: doc/DESIGN.md.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/fail.h"
#include "cli/command_line.h"
#include "cli/run_options.h"
#include "engine/scan_variant.h"
#include "modes/classic.h"
#include "modes/extended.h"
#include "modes/streams.h"

namespace {

// A closed descriptor 0, 1 or 2 would be the next one open() returns, and a
// file opened there would receive what was meant for that stream. Each closed
// one is taken by /dev/null, opened the other way round, so that reading or
// writing it still fails as it did while it was closed.
void occupy_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (opened == fd) continue;
    const int open_errno = errno;
    if (opened >= 0) close(opened);
    fail("rebyte: cannot open /dev/null on closed descriptor %d (%s)\n", fd,
         std::strerror(open_errno));
  }
}

// REBYTE_SCAN forces a scanner (for tests and benchmarks); a name that cannot be
// honoured ends the run before anything is opened, rather than measuring another.
void choose_scanner() {
  const char* requested = std::getenv("REBYTE_SCAN");
  switch (choose_scan_variant(requested)) {
    case ScanChoice::Chosen:
      return;
    case ScanChoice::Unknown:
      fail("rebyte: REBYTE_SCAN=%s: no such scanner (portable, sse2, avx2 or avx512)\n", requested);
    case ScanChoice::Unsupported:
      fail("rebyte: REBYTE_SCAN=%s: this processor or this build cannot run that scanner\n",
           requested);
  }
}

// --help and --version: the texts on standard output, status 0, or 1 if they cannot be written.
int write_texts(std::initializer_list<const char*> texts) {
  bool written = true;
  for (const char* text : texts) written = written && std::fputs(text, stdout) != EOF;
  if (!written || std::fflush(stdout) != 0) fail("Write error: \"%s\" :(\n", std::strerror(errno));
  return 0;
}

// The run's options and their rule table: static storage, for the table is large
// (engine/pattern.h); the table apart, so that it is all zeros and costs no file space.
RuleTable rules;
constinit RunOptions options{rules};

}  // namespace

int main(int argc, char** argv) {
  occupy_closed_standard_descriptors();
  choose_scanner();
  if (argc == 1) {
    std::fputs(usage_text, stderr);
    return 0;
  }
  Streams streams;  // a classic run's -i and -o are opened as the options come
  for (;;) {
    const OptionStop stop = read_options(argc, argv, options);
    switch (stop.kind) {
      case OptionStop::InputFile:
        open_input(streams, stop.name);
        continue;
      case OptionStop::OutputFile:
        open_output(streams, stop.name, options.settings.verbosity >= 1);
        continue;
      case OptionStop::Help:
        return write_texts({usage_text, "\n", long_options_text});
      case OptionStop::Version:
        // The scanner line only with the long options: the plain --version stays one line.
        if (!options.extended.new_mode) return write_texts({version_text});
        return write_texts(
            {version_text, "scanner: ", scan_variant_name(scan_variant_in_use()), "\n"});
      case OptionStop::Done:
        break;
    }
    break;
  }
  return options.extended.new_mode ? run_extended(options) : run_classic(options, streams);
}
