/*
 * Chooses between a search over the two streams and a plain write of bytes, and turns the result
 * into the exit status. A length of -1 rules a choice out, and the search is tested first, so it
 * wins when both are present.
 */
#include "modes/classic.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/fail.h"
#include "cli/run_options.h"
#include "modes/mode_support.h"
#include "modes/search_pass.h"
#include "modes/streams.h"

namespace {

void write_raw_output(const RunOptions& options, std::FILE* output) {
  const ByteString& raw_output = options.raw_output;
  if (options.settings.verbosity >= 1) std::fputs("Puking binary to output\n", stderr);
  std::fflush(stderr);
  if (raw_output.length == 0) return;  // nothing to write is not a failure
  // The string goes out as one item, so fwrite returns 1 or 0; a zero length would give 0 and pass
  // for an error, hence the return above.
  const bool written = std::fwrite(raw_output.bytes.data(),
                                   static_cast<std::size_t>(raw_output.length), 1, output) == 1;
  // A full disk often shows only when the stdio buffer is flushed.
  if (!written || std::fclose(output) != 0) fail("Write error: \"%s\" :(\n", std::strerror(errno));
}

}  // namespace

int run_classic(const RunOptions& options, Streams& streams) {
  std::int64_t match_count = 0;
  if (options.search.length != -1) {
    if (streams.input == stdin && streams.output == stdout) refuse_shared_standard_streams();
    warn_of_raw_output_with_search(options);
    match_count = run_search(options, streams);
    if (options.settings.verbosity >= 1) {
      std::fprintf(stderr, " Done: %lld matches.\n", static_cast<long long>(match_count));
    }
  } else if (options.raw_output.length != -1) {
    write_raw_output(options, streams.output);
  }
  // Only a search with at least one match gives 0; a raw write leaves the count at 0 and returns
  // 1.
  return match_count > 0 ? 0 : 1;
}
