/*
 * Edits a file either by writing a full new copy beside it and renaming that over the old one, or
 * by patching its bytes where they lie. The first way checks the target, runs the pass into a
 * temporary file, judges the result, then sets attributes, syncs, backs up and renames; the second
 * may run a counting pass before the one that writes. The names and flags of the temporaries are
 * shared with a signal handler, so code that changes them holds the cleanup signals blocked, and
 * install_handlers must have filled that signal set first.
 */
#include "file_edit.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "expectations.h"
#include "progress.h"

namespace {

constexpr std::size_t NAME_LEN = PATH_MAX + 32;  // a path with a few characters added
using PathBuffer = std::array<char, NAME_LEN>;

// Files that a signal must not leave behind: the temporary new content, and the
// temporary second name of the old content on its way to becoming the backup.
// The handler reads them, so they are written only with the signals blocked.
PathBuffer temporary_file;
PathBuffer temporary_link;
// Each flag is raised once its name stands for a file on disk and lowered once that name is
// renamed or unlinked, in the same blocked stretch, so the handler sees name and flag agree.
volatile sig_atomic_t temporary_file_exists = 0;
volatile sig_atomic_t temporary_link_exists = 0;

constexpr std::array<int, 4> CLEANUP_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
sigset_t cleanup_signals;
bool handlers_installed = false;

// Runs as a signal handler, so it keeps to calls that are allowed there: unlink, sigaction and
// raise. Anything that allocates or uses stdio could deadlock if the signal struck inside the same
// library code.
extern "C" void remove_temporaries_and_end(int signal_number) {
  if (temporary_file_exists != 0) unlink(temporary_file.data());
  if (temporary_link_exists != 0) unlink(temporary_link.data());
  // Ends the way the signal would have: it is delivered again once the handler returns.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(signal_number, &default_action, nullptr);
  raise(signal_number);
}

void install_handlers() {
  if (handlers_installed) return;
  handlers_installed = true;
  sigemptyset(&cleanup_signals);
  // The set is filled before a handler is installed because each handler takes it whole as its
  // mask: a SIGTERM that comes during the cleanup for SIGINT waits until that cleanup is over.
  for (const int signal_number : CLEANUP_SIGNALS) sigaddset(&cleanup_signals, signal_number);
  for (const int signal_number : CLEANUP_SIGNALS) {
    struct sigaction old_action {};
    sigaction(signal_number, nullptr, &old_action);
    if (old_action.sa_handler == SIG_IGN) continue;  // ignored by whoever started us: stays so
    struct sigaction action {};
    action.sa_handler = remove_temporaries_and_end;
    action.sa_mask = cleanup_signals;
    sigaction(signal_number, &action, nullptr);
  }
}

// Holds back the cleanup signals for the length of a scope. A signal that arrives meanwhile stays
// pending and is delivered when the destructor puts the old mask back; since the old mask is
// restored rather than cleared, scopes may nest.
class SignalsBlocked {
 public:
  SignalsBlocked() { sigprocmask(SIG_BLOCK, &cleanup_signals, &old_mask_); }
  ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &old_mask_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_mask_{};
};

// An error of 0 means there is no system error to word. Callers pass errno as an argument, so it
// is read before the printing here can change it.
void complain(const char* path, const char* what, int error) {
  if (error != 0) {
    std::fprintf(stderr, "rebyte: %s: %s: %s\n", path, what, std::strerror(error));
  } else {
    std::fprintf(stderr, "rebyte: %s: %s\n", path, what);
  }
}

void report_count(const char* path, std::int64_t matches, const char* note) {
  std::fprintf(stderr, "rebyte: %s: %lld %s%s\n", path, static_cast<long long>(matches),
               matches == 1 ? "match" : "matches", note);
}

bool expectations_met(const char* path, const PassResult& result, const PassSettings& settings,
                      std::int64_t expect) {
  // A negative expect means that none was given, so any count will do.
  if (expect < 0) return true;
  std::array<char, NAME_LEN> where{};
  std::snprintf(where.data(), where.size(), "rebyte: %s: ", path);
  return expectations_hold(result, *settings.rules, expect, where.data(), stderr);
}

bool copy_path(PathBuffer& to, const char* format, const char* first, const char* second) {
  const int n = std::snprintf(to.data(), to.size(), format, first, second);
  // snprintf returns the length the whole text needs, without its terminating null. A result equal
  // to the buffer's size has therefore already lost its last character and counts as too long.
  return n >= 0 && static_cast<std::size_t>(n) < to.size();
}

// The file being edited: its real path split into directory and name.
struct Target {
  PathBuffer path{};
  PathBuffer directory{};
  // It points into this object's own path, so a copied Target would still refer to the original's
  // buffer; pass it by reference.
  const char* name = nullptr;  // within path
  struct stat status {};
};

bool locate(const char* operand, Target& target) {
  // Resolving symbolic links here makes the later rename replace the file a link leads to, not the
  // link itself.
  if (realpath(operand, target.path.data()) == nullptr) {
    complain(operand, "cannot open", errno);
    return false;
  }
  char* slash = std::strrchr(target.path.data(), '/');
  target.name = slash + 1;
  // For /etc/hosts the last slash is at 4, giving directory /etc and name hosts. For /hosts the
  // length is 0, which would leave an empty directory, so that case is set to "/" below.
  const auto directory_length = static_cast<std::size_t>(slash - target.path.data());
  std::memcpy(target.directory.data(), target.path.data(), directory_length);
  target.directory[directory_length] = '\0';
  if (directory_length == 0) std::strcpy(target.directory.data(), "/");
  return true;
}

// Opens the file for reading and checks that it can be replaced by a renamed one.
int open_for_replacing(const char* operand, Target& target) {
  // Non-blocking, so that a FIFO is refused rather than waited on.
  const int fd = open(target.path.data(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    complain(operand, "cannot open", errno);
    return -1;
  }
  // Set for refusals that have no errno to show; the other branches report for themselves. The
  // links buffer is declared out here because refusal may point into it until it is printed after
  // the chain.
  const char* refusal = nullptr;
  std::array<char, 128> links{};
  if (fstat(fd, &target.status) != 0) {
    complain(operand, "cannot read its status", errno);
  } else if (!S_ISREG(target.status.st_mode)) {
    refusal = "not a regular file; --in-place edits only regular files";
  } else if (target.status.st_nlink > 1) {
    std::snprintf(links.data(), links.size(),
                  "has %llu hard links; renaming would split them: use --overwrite",
                  static_cast<unsigned long long>(target.status.st_nlink));
    refusal = links.data();
  } else if (access(target.path.data(), W_OK) != 0) {
    // Renaming needs write permission on the directory alone, so without this check a read-only
    // file would be replaced all the same.
    complain(operand, "not writable", errno);
  } else if (access(target.directory.data(), W_OK | X_OK) != 0) {
    const int error = errno;
    std::fprintf(stderr, "rebyte: %s: cannot create a file in its directory %s: %s\n", operand,
                 target.directory.data(), std::strerror(error));
  } else {
    // The flag was wanted only for the open; the pass then reads from an ordinary blocking
    // descriptor.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  if (refusal != nullptr) complain(operand, refusal, 0);
  close(fd);
  return -1;
}

int create_temporary(const char* operand, const Target& target) {
  const int fd = create_temporary_beside(target.path.data());
  // The temporary name is 8 characters longer than the file's own: two dots and six random ones. A
  // name of 250 bytes becomes 258, over the usual limit of 255, so this can happen even when the
  // whole path fits the buffer.
  if (fd < 0 && errno == ENAMETOOLONG) {
    complain(operand, "path too long for a temporary file beside it", 0);
  } else if (fd < 0) {
    complain(operand, "cannot create a temporary file beside it", errno);
  }
  return fd;
}

// The owner and group where permitted, then the mode bits (a change of owner clears set-id bits).
bool give_attributes(const char* operand, int fd, const struct stat& status) {
  if (fchown(fd, status.st_uid, status.st_gid) != 0 && errno == EPERM) {
    // A uid of -1 leaves the owner as it is and asks for the group alone, which an unprivileged
    // owner may set to a group they belong to.
    if (fchown(fd, static_cast<uid_t>(-1), status.st_gid) != 0 && errno != EPERM) {
      complain(operand, "cannot set the group of the new content", errno);
      return false;
    }
  }
  if (fchmod(fd, status.st_mode & 07777) != 0) {
    complain(operand, "cannot set the mode of the new content", errno);
    return false;
  }
  return true;
}

// Makes backup name the old content: a second link to it under a temporary name,
// renamed over the backup, so that an existing backup is replaced in one step.
bool make_backup(const char* operand, const Target& target, const char* suffix) {
  PathBuffer backup{};
  if (!copy_path(backup, "%s%s", target.path.data(), suffix)) {
    complain(operand, "path too long for its backup", 0);
    return false;
  }
  // Starting as EEXIST lets the loop run a first time. It goes round again only when another
  // process took the name between the unlink and the link, up to 100 times; any other error, or 0,
  // ends it.
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    SignalsBlocked blocked;
    // mkstemp finds a free name; link() takes it only if still free.
    if (!copy_path(temporary_link, "%s/.%s~XXXXXX", target.directory.data(), target.name)) {
      complain(operand, "path too long for a temporary file beside it", 0);
      return false;
    }
    const int reserved = mkostemp(temporary_link.data(), O_CLOEXEC);
    if (reserved < 0) {
      error = errno;
      break;
    }
    // link() does not replace an existing name, so the file that mkostemp made to find a free one
    // has to go first.
    close(reserved);
    unlink(temporary_link.data());
    error = link(target.path.data(), temporary_link.data()) == 0 ? 0 : errno;
    // Raised while the signals are still blocked: from here until the rename below, a signal
    // removes the second link.
    if (error == 0) temporary_link_exists = 1;
  }
  if (error != 0) {
    complain(operand, "cannot make its backup", error);
    return false;
  }
  SignalsBlocked blocked;
  if (rename(temporary_link.data(), backup.data()) != 0) {
    error = errno;
    unlink(temporary_link.data());
    temporary_link_exists = 0;
    std::fprintf(stderr, "rebyte: %s: cannot make its backup %s: %s\n", operand, backup.data(),
                 std::strerror(error));
    return false;
  }
  // The link now bears the backup's name. Lowering the flag before the signals are let through
  // keeps the handler from acting on a name that is no longer ours.
  temporary_link_exists = 0;
  return true;
}

bool replace_with_temporary(const char* operand, const Target& target) {
  if (rename_temporary_over(target.path.data())) return true;
  complain(operand, "cannot rename the new content over it", errno);
  return false;
}

bool sync_directory(const char* operand, const Target& target) {
  const int fd = open(target.directory.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) {
    complain(operand, "replaced, but its directory could not be synced", errno);
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  return true;
}

// Reports a failed read or write of the pass; true when there was none.
bool pass_succeeded(const char* operand, const PassResult& result, const char* writing) {
  // Checks run in this order and the first failure alone is reported. A size change comes first,
  // and its message says whether bytes of the file may already have been patched.
  if (result.input_changed) {
    complain(operand,
             result.changed ? "changed size while being read; the file may be partly patched"
                            : "changed size while being read",
             0);
    return false;
  }
  if (result.read_errno != 0) {
    complain(operand, "read error", result.read_errno);
    return false;
  }
  if (result.write_errno != 0) {
    complain(operand, writing, result.write_errno);
    return false;
  }
  return true;
}

// Whether a selected match belongs to a rule that replaces or deletes; find-only
// matches alone leave the content as it was.
bool content_changes(const PassResult& result, const RuleTable& rules) {
  for (int k = 0; k < rules.count; ++k) {
    const auto index = static_cast<std::size_t>(k);
    if (result.selected[index] > 0 && !rules.rules[index].find_only) return true;
  }
  return false;
}

// -------------------------------------------------------------- progress ---
std::int64_t progress_base = 0;  // bytes of earlier passes over the same file

void progress_after_base(std::int64_t bytes_done) {
  progress_update(progress_base + bytes_done);
}

// The new content is complete in the temporary file: make it the file.
EditOutcome install_new_content(const char* operand, const Target& target, int temp_fd,
                                const char* backup_suffix) {
  // The order matters: attributes and content are synced before the rename, so that a crash cannot
  // leave the file's name on incomplete content, and the backup is linked while that name still
  // leads to the old content. When only the directory's sync fails, the result is Failed although
  // the file has been replaced.
  if (!give_attributes(operand, temp_fd, target.status)) return EditOutcome::Failed;
  if (fsync(temp_fd) != 0) {
    complain(operand, "cannot sync the new content", errno);
    return EditOutcome::Failed;
  }
  if (backup_suffix != nullptr && backup_suffix[0] != '\0' &&
      !make_backup(operand, target, backup_suffix)) {
    return EditOutcome::Failed;
  }
  if (!replace_with_temporary(operand, target)) return EditOutcome::Failed;
  return sync_directory(operand, target) ? EditOutcome::Changed : EditOutcome::Failed;
}

}  // namespace

int create_temporary_beside(const char* path) {
  install_handlers();
  SignalsBlocked blocked;
  const char* slash = std::strrchr(path, '/');
  const int directory_length = slash == nullptr ? 0 : static_cast<int>(slash + 1 - path);
  // For /a/b.txt the directory part is 3 characters long, slash included, which gives
  // /a/.b.txt.XXXXXX. Being in the same directory keeps the temporary on the same file system,
  // which rename requires.
  const int n = std::snprintf(temporary_file.data(), temporary_file.size(), "%.*s.%s.XXXXXX",
                              directory_length, path, path + directory_length);
  if (n < 0 || static_cast<std::size_t>(n) >= temporary_file.size()) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // mkostemp writes the chosen characters into temporary_file itself, so the buffer then holds the
  // real name that the rename, the removal and the handler use.
  const int fd = mkostemp(temporary_file.data(), O_CLOEXEC);
  if (fd >= 0) temporary_file_exists = 1;
  return fd;
}

bool rename_temporary_over(const char* path) {
  SignalsBlocked blocked;
  if (rename(temporary_file.data(), path) != 0) return false;
  temporary_file_exists = 0;
  return true;
}

void remove_temporary() {
  SignalsBlocked blocked;
  // After a successful rename the flag is already 0 and this does nothing, so edit_in_place can
  // call it whatever the outcome.
  if (temporary_file_exists == 0) return;
  unlink(temporary_file.data());
  temporary_file_exists = 0;
}

EditOutcome edit_in_place(const char* path, const char* backup_suffix, const PassSettings& settings,
                          std::int64_t expect) {
  install_handlers();
  Target target;
  if (!locate(path, target)) return EditOutcome::Failed;
  const int fd = open_for_replacing(path, target);
  if (fd < 0) return EditOutcome::Failed;
  const int temp_fd = create_temporary(path, target);
  if (temp_fd < 0) {
    close(fd);
    return EditOutcome::Failed;
  }

  // Works on a copy, so the caller's settings can serve for the next file unchanged.
  PassSettings pass = settings;
  pass.output = PassOutput::Copy;
  pass.input_fd = fd;
  pass.output_fd = temp_fd;
  pass.on_progress = nullptr;
  if (progress_enabled) {
    progress_base = 0;
    pass.on_progress = progress_after_base;
    progress_start(path, target.status.st_size);
  }
  PassResult result;
  run_pass(pass, result);
  if (progress_enabled) progress_finish();
  close(fd);

  EditOutcome outcome = EditOutcome::Failed;
  // The empty branches leave the outcome at Failed, their conditions having reported why. The new
  // content is installed only when the pass succeeded, the expectation held and a replacing or
  // deleting rule was selected.
  if (!pass_succeeded(path, result, "cannot write the new content")) {
  } else if (!expectations_met(path, result, settings, expect)) {
  } else if (!content_changes(result, *settings.rules)) {
    outcome = EditOutcome::Unchanged;
  } else {
    outcome = install_new_content(path, target, temp_fd, backup_suffix);
  }
  if (close(temp_fd) != 0 && outcome == EditOutcome::Changed) {
    // Synced already, so this cannot lose data; said all the same.
    complain(path, "closing the new content", errno);
    outcome = EditOutcome::Failed;
  }
  remove_temporary();
  if (settings.verbosity >= 1 && outcome != EditOutcome::Failed) {
    report_count(path, result.total_selected,
                 outcome == EditOutcome::Unchanged ? ", left unchanged" : "");
  }
  return outcome;
}

EditOutcome overwrite_file(const char* path, const PassSettings& settings, std::int64_t expect) {
  const int fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    complain(path, "cannot open for reading and writing", errno);
    return EditOutcome::Failed;
  }
  struct stat status {};
  std::int64_t size = -1;
  bool usable = false;
  if (fstat(fd, &status) != 0) {
    complain(path, "cannot read its status", errno);
  } else if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode) || lseek(fd, 0, SEEK_SET) != 0) {
    complain(path, "not seekable; --overwrite needs a file it can write back into", 0);
  } else {
    usable = true;
    if (S_ISREG(status.st_mode)) size = status.st_size;
    if (S_ISBLK(status.st_mode)) {
      // A block device has no useful st_size, so its size is found by seeking to its end, and the
      // offset is then put back to 0. For other special files size stays -1, for unknown.
      size = lseek(fd, 0, SEEK_END);
      usable = size >= 0 && lseek(fd, 0, SEEK_SET) == 0;
      if (!usable) complain(path, "cannot find the size of the device", errno);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  if (!usable) {
    close(fd);
    return EditOutcome::Failed;
  }

  PassSettings pass = settings;
  pass.input_fd = fd;
  pass.on_progress = nullptr;
  const bool counting_first = expect >= 0;
  if (progress_enabled) {
    progress_base = 0;
    pass.on_progress = progress_after_base;
    // Two passes read the file twice: for 1000 bytes the total is 2000, and the second pass
    // reports from a base of 1000 on. An unknown size of -1 is passed on as it is, not doubled.
    progress_start(path, size >= 0 && counting_first ? 2 * size : size);
  }
  PassResult result;
  bool ok = true;
  // Under an expectation the matches are counted first, so that a missed one is found before the
  // writing pass is started.
  if (counting_first) {
    pass.output = PassOutput::Count;
    run_pass(pass, result);
    ok = pass_succeeded(path, result, "") && expectations_met(path, result, settings, expect);
    if (ok && result.total_selected > 0 && lseek(fd, 0, SEEK_SET) != 0) {
      complain(path, "cannot seek back to its start", errno);
      ok = false;
    }
    progress_base = result.bytes_read;
  }
  // Without an expectation the writing pass is the only one. After a count it is skipped when
  // nothing was selected, as there is nothing to write.
  if (ok && (!counting_first || result.total_selected > 0)) {
    pass.output = PassOutput::Overwrite;
    run_pass(pass, result);
    ok = pass_succeeded(path, result, "write error; the file may be partly patched");
  }
  if (progress_enabled) progress_finish();
  // Done even when the pass failed, since some patches may already be in the file.
  if (result.changed && fsync(fd) != 0) {
    complain(path, "cannot sync the patched bytes", errno);
    ok = false;
  }
  // The descriptor is closed in every case, but a failure is reported only if bytes were changed
  // and no earlier error has been reported.
  if (close(fd) != 0 && ok && result.changed) {
    complain(path, "closing after patching", errno);
    ok = false;
  }
  if (!ok) return EditOutcome::Failed;
  if (settings.verbosity >= 1) {
    report_count(path, result.total_selected, result.changed ? "" : ", left unchanged");
  }
  return result.changed ? EditOutcome::Changed : EditOutcome::Unchanged;
}
