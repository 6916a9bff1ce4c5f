// --diff OLD NEW, the whole run: both files opened and compared in size, the
// search (find_diff_rules), neither file changed while it was read, and only then
// the rules file written (rules_file.h), by the one way this program replaces a file.
#include "diff/diff.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fail.h"
#include "base/full_io.h"
#include "diff/diff_search.h"
#include "diff/helper_process.h"
#include "diff/regions.h"
#include "diff/rules_file.h"
#include "diff/sha256.h"
#include "engine/split_pass.h"
#include "files/file_edit.h"

namespace {

std::int64_t file_size(int fd, const char* name) {
  struct stat status {};
  if (fstat(fd, &status) != 0) fail("rebyte: --diff: %s: %s\n", name, std::strerror(errno));
  if (S_ISREG(status.st_mode)) return status.st_size;
  const off_t end = S_ISBLK(status.st_mode) ? lseek(fd, 0, SEEK_END) : -1;
  if (end < 0) {
    fail("rebyte: --diff: %s is not a file or a disk: --diff reads it more than once\n", name);
  }
  return end;
}

// Without waiting for a writer where the name is a FIFO, which file_size then refuses.
int open_for_diff(const char* name) {
  const int fd = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fail("rebyte: --diff: cannot open %s (%s)\n", name, std::strerror(errno));
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    fail("rebyte: --diff: cannot open %s (%s)\n", name, std::strerror(errno));
  }
  return fd;
}

// -o names a file that is replaced: where it is something else (a pipe, as
// /dev/stdout may be, or a device), the run is refused before the search.
void refuse_output_not_a_file(const char* name) {
  struct stat status {};
  if (stat(name, &status) != 0 || S_ISREG(status.st_mode)) return;
  fail(
      "rebyte: --diff: -o %s is not a regular file; without -o the rules go to standard "
      "output\n",
      name);
}

struct FileState {
  struct stat status {};
};

// Size and times, which any write to the file changes: the rules are made from
// bytes read at several times, and are only good if the files stayed as they were.
FileState state_of(int fd, const char* name) {
  FileState state;
  if (fstat(fd, &state.status) != 0) fail("rebyte: --diff: %s: %s\n", name, std::strerror(errno));
  return state;
}

void fail_if_changed(int fd, const char* name, const FileState& before) {
  const struct stat& a = before.status;
  const struct stat b = state_of(fd, name).status;
  if (a.st_size != b.st_size || a.st_mtim.tv_sec != b.st_mtim.tv_sec ||
      a.st_mtim.tv_nsec != b.st_mtim.tv_nsec || a.st_ctim.tv_sec != b.st_ctim.tv_sec ||
      a.st_ctim.tv_nsec != b.st_ctim.tv_nsec) {
    fail("rebyte: --diff: %s changed while it was read; nothing written\n", name);
  }
}

bool same_file(int fd, const char* name) {
  struct stat a {
  }, b{};
  return fstat(fd, &a) == 0 && stat(name, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

constinit DiffSearch diff_search;  // 2 MiB of search state: static

// With workers, the digests (which only the rules file's head needs) are made by a
// process of their own, reading both files once more while the search goes on: on a
// pair of 1 GiB they are about half of the work a search with one worker does.
// A worker for the digest of OLD (slot 0) or NEW (1); pid -1 where none could start.
HelperProcess start_digest(DiffSearch& state, int slot) {
  const HelperProcess helper = fork_helper();
  if (helper.pid != 0) return helper;
  // Its own open of the file: looking for holes moves a descriptor's offset, which the
  // search's passes share with it otherwise.
  int& fd = slot == 0 ? state.inputs.old_fd : state.inputs.new_fd;
  fd = reopen_own(fd);
  if (fd < 0) _exit(1);
  Sha256 digest;
  hash_one(state, slot, digest);
  _exit(write_all(helper.pipe, &digest, sizeof digest) ? 0 : 1);
}

// The worker's digest; where it could not make it (it failed, or was killed), it is
// made here.
void finish_digest(HelperProcess& worker, DiffSearch& state, int slot, Sha256& hash) {
  Sha256 digest;
  if (finish_helper(worker, &digest, sizeof digest)) {
    hash = digest;
  } else {
    hash_one(state, slot, hash);
  }
}

// The rules found, as the pass and the rules writer take them: large, so static.
constinit RuleTable found_rules;

}  // namespace

int run_diff(const char* old_name, const char* new_name, const char* output_name, int context,
             int verbosity, int jobs) {
  DiffInputs inputs;
  inputs.old_fd = open_for_diff(old_name);
  inputs.new_fd = open_for_diff(new_name);
  inputs.size = file_size(inputs.old_fd, old_name);
  const std::int64_t new_size = file_size(inputs.new_fd, new_name);
  if (inputs.size != new_size) {
    fail(
        "rebyte: --diff: %s is %lld bytes long and %s %lld: --diff needs files of the same "
        "length\n",
        old_name, static_cast<long long>(inputs.size), new_name, static_cast<long long>(new_size));
  }
  if (output_name != nullptr &&
      (same_file(inputs.old_fd, output_name) || same_file(inputs.new_fd, output_name))) {
    fail("rebyte: --diff: -o %s is one of the files compared\n", output_name);
  }
  if (output_name != nullptr) refuse_output_not_a_file(output_name);
  inputs.context = context;
  inputs.verbosity = verbosity;
  inputs.jobs = jobs;
  inputs.old_name = old_name;
  inputs.new_name = new_name;
  Sha256 old_hash, new_hash;
  const FileState old_state = state_of(inputs.old_fd, old_name);
  const FileState new_state = state_of(inputs.new_fd, new_name);
  diff_search.inputs = inputs;
  // With workers, and files large enough that their passes are split, one more for each
  // digest.
  std::array<HelperProcess, 2> digests{};
  if (jobs > 1 && inputs.size >= SPLIT_FROM) {
    for (int slot = 0; slot < 2; ++slot) digests[slot] = start_digest(diff_search, slot);
    diff_search.inputs.digests_apart = digests[0].pid > 0 && digests[1].pid > 0;
    for (HelperProcess& worker : digests) {
      if (diff_search.inputs.digests_apart || worker.pid < 0) continue;
      kill(worker.pid, SIGKILL);  // the first read hashes both after all
      close(worker.pipe);
      while (waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  const bool checked = find_diff_rules(diff_search, old_hash, new_hash, found_rules);
  if (diff_search.inputs.digests_apart) {
    finish_digest(digests[0], diff_search, 0, old_hash);
    finish_digest(digests[1], diff_search, 1, new_hash);
  }
  const DiffResult& diff_result = diff_search.result;
  // A file changed under the run is said first: a failed check is its likely cause.
  fail_if_changed(inputs.old_fd, old_name, old_state);
  fail_if_changed(inputs.new_fd, new_name, new_state);
  if (!checked) {
    fail(
        "rebyte: --diff: fault: the rules made do not turn OLD into NEW (first difference at "
        "0x%08llx); nothing written\n",
        static_cast<unsigned long long>(diff_result.first_wrong));
  }

  // -o FILE: written beside it and renamed over it (its target when it is a link),
  // by the one way this program replaces a file; through a stream of its own.
  Replacement replacement;
  std::FILE* out = stdout;
  if (output_name != nullptr) {
    if (!replacement.begin(output_name)) fail_reported();
    out = replacement.open_stream();
    if (out == nullptr) {
      const int open_errno = errno;
      replacement.abandon();
      fail("rebyte: --diff: cannot write %s (%s)\n", output_name, std::strerror(open_errno));
    }
  }
  write_rules(out, old_name, new_name, inputs.size, old_hash, new_hash, diff_result, found_rules);
  errno = 0;
  bool written = std::fflush(out) == 0 && std::ferror(out) == 0;
  int write_errno = errno != 0 ? errno : EIO;
  if (output_name == nullptr) {
    if (!written) fail("Nuts, write error (%s)!\n", std::strerror(write_errno));
    return 0;
  }
  if (std::fclose(out) != 0 && written) {
    written = false;
    write_errno = errno;
  }
  if (!written) {
    replacement.abandon();
    fail("rebyte: --diff: cannot write %s (%s)\n", output_name, std::strerror(write_errno));
  }
  if (!replacement.commit()) fail_reported();  // the file as it was
  return 0;
}
