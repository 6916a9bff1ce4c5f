#include "pass_harness.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

RuleTable harness_rules;

[[noreturn]] void harness_failure(const char* what) {
  std::perror(what);
  std::abort();
}

int memory_file(const Bytes& contents) {
  const int fd = memfd_create("pass-harness", 0);
  if (fd < 0) harness_failure("memfd_create");
  if (!contents.empty() &&
      write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) {
    harness_failure("write");
  }
  if (lseek(fd, 0, SEEK_SET) != 0) harness_failure("lseek");
  return fd;
}

// A file of the given bytes whose 64 KiB blocks of zeros are holes.
int sparse_memory_file(const Bytes& contents) {
  constexpr std::size_t BLOCK = 64 * 1024;
  const int fd = memfd_create("pass-harness-sparse", 0);
  if (fd < 0) harness_failure("memfd_create");
  if (ftruncate(fd, static_cast<off_t>(contents.size())) != 0) harness_failure("ftruncate");
  for (std::size_t at = 0; at < contents.size(); at += BLOCK) {
    const std::size_t n = std::min(BLOCK, contents.size() - at);
    const auto first = contents.begin() + static_cast<long>(at);
    if (std::all_of(first, first + static_cast<long>(n), [](unsigned char b) { return b == 0; })) {
      continue;
    }
    if (pwrite(fd, contents.data() + at, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
      harness_failure("pwrite");
    }
  }
  return fd;
}

Bytes file_contents(int fd) {
  Bytes bytes;
  if (lseek(fd, 0, SEEK_SET) != 0) harness_failure("lseek");
  unsigned char chunk[65536];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
    bytes.insert(bytes.end(), chunk, chunk + n);
  return bytes;
}

std::string stream_contents(std::FILE* stream) {
  std::string text;
  std::rewind(stream);
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, stream)) > 0;) text.append(chunk, n);
  std::fclose(stream);
  return text;
}

}  // namespace

namespace {

std::string* harness_records = nullptr;  // of the run in progress
// Sum of written minus matched lengths so far: after a 2-byte match became 1 byte it is -1, so a
// match at input offset 4 is recorded at output offset 3.
std::int64_t harness_delta = 0;

}  // namespace

void harness_record(int rule, std::int64_t first_offset, const unsigned char* matched,
                    int matched_length, const unsigned char* written, int written_length) {
  *harness_records += reference_record(
      static_cast<std::size_t>(rule), first_offset, first_offset + harness_delta, matched,
      static_cast<std::size_t>(matched_length), written, static_cast<std::size_t>(written_length));
  // Added after the record is made, because a match's own length change moves only what follows
  // it.
  harness_delta += written_length - matched_length;
}

void load_rules(const std::vector<RefRule>& rules, RuleTable& table) {
  static Pattern to;  // 16 KiB: static, not on the stack
  table.count = 0;
  table.pool_used = 0;
  for (const RefRule& from : rules) {
    to.length = static_cast<int>(from.search.size());
    for (std::size_t j = 0; j < from.search.size(); ++j) {
      to.mask[j] = from.mask[j];
      to.value[j] = from.search[j] & from.mask[j];
    }
    to.find_only = from.find_only;
    to.has_replacement = from.has_replacement;
    to.replacement_length = static_cast<int>(from.replacement.size());
    std::copy(from.replacement.begin(), from.replacement.end(), to.replacement.begin());
    to.replace_mask_length = static_cast<int>(from.replace_mask.size());
    std::copy(from.replace_mask.begin(), from.replace_mask.end(), to.replace_mask.begin());
    std::snprintf(to.name.data(), to.name.size(), "%s", from.name.c_str());
    to.options = RuleOptions{};
    to.options.skip = from.own.skip;
    to.options.max = from.own.max;
    to.options.range_start = from.own.range_start;
    to.options.range_end = from.own.range_end;
    to.options.align = from.own.align;
    std::snprintf(to.options.label.data(), to.options.label.size(), "%s", from.label.c_str());
    add_pattern(table, to);
  }
}

HarnessRun run_harness(const Bytes& input, PassSettings settings,
                       const std::vector<std::size_t>& read_sizes, std::size_t start,
                       HarnessFiles files) {
  HarnessRun run;
  harness_records = &run.records;
  harness_delta = 0;
  settings.rules = settings.rules != nullptr ? settings.rules : &harness_rules;
  std::FILE* reports = std::tmpfile();
  std::FILE* listing = std::tmpfile();
  if (reports == nullptr || listing == nullptr) harness_failure("tmpfile");
  settings.reports = reports;
  settings.listing = listing;
  const bool overwrite = settings.output == PassOutput::Overwrite;
  const int output = overwrite ? -1 : memory_file({});
  if (files.appending_output && fcntl(output, F_SETFL, O_APPEND) != 0) harness_failure("fcntl");
  settings.output_fd = output;

  if (read_sizes.empty() || overwrite) {
    const int fd = files.sparse_input ? sparse_memory_file(input) : memory_file(input);
    if (lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) harness_failure("lseek");
    settings.input_fd = fd;
    run_pass(settings, run.result);
    if (overwrite) run.output = file_contents(fd);
    close(fd);
  } else {
    // Each message of a sequenced-packet socket arrives whole in one read, so the
    // pass sees exactly the read sizes asked for.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) harness_failure("socketpair");
    std::thread writer([&] {
      std::size_t at = 0;
      for (std::size_t k = 0; at < input.size(); ++k) {
        const std::size_t n = std::min(read_sizes[k % read_sizes.size()], input.size() - at);
        const ssize_t sent = send(ends[1], input.data() + at, n, MSG_NOSIGNAL);
        if (sent < 0 && (errno == EINTR || errno == ENOBUFS || errno == EAGAIN)) {
          --k;  // the same piece again
          continue;
        }
        if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) break;  // the pass stopped reading
        if (sent != static_cast<ssize_t>(n)) harness_failure("send");
        at += n;
      }
      close(ends[1]);
    });
    settings.input_fd = ends[0];
    run_pass(settings, run.result);
    close(ends[0]);
    writer.join();
  }
  std::fflush(reports);
  std::fflush(listing);
  run.reports = stream_contents(reports);
  run.listing = stream_contents(listing);
  if (!overwrite) {
    run.output = file_contents(output);
    close(output);
  }
  return run;
}
