#include "files/file_edit.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/progress.h"
#include "base/scratch_file.h"
#include "base/workers.h"
#include "engine/expectations.h"
#include "engine/sink.h"
#include "engine/split_pass.h"
#include "files/same_file.h"
#include "report/report.h"

namespace {

constexpr std::size_t NAME_LEN = PATH_MAX + 32;  // a path with a few characters added
using PathBuffer = std::array<char, NAME_LEN>;

// A file this run has made and must not leave behind: the new content, the copy
// of the old content on its way to becoming the backup, and the backup itself
// until the new content has replaced the file. The signal handler reads them,
// so they change only with the signals blocked.
// A file made unnamed (O_TMPFILE) exists only once it is named, just before its
// rename: until then a kill of any kind leaves nothing, and path holds the name
// it is to be given (its last six characters chosen then).
struct MadeFile {
  PathBuffer path{};
  volatile sig_atomic_t exists = 0;
  bool unnamed = false;
};
// Replacements whose new content waits to be made durable and renamed together with
// others (see settle_replacements): as many as a worker is given files at once.
constexpr int WAITING_LEN = MAX_BATCH;

struct MadeFiles {
  MadeFile new_content;
  MadeFile backup_copy;
  MadeFile placed_backup;
  std::array<MadeFile, WAITING_LEN> waiting;
};

// Calls f on every made file noted in files.
template <typename F>
void each_made(MadeFiles& files, F f) {
  f(files.new_content);
  f(files.backup_copy);
  f(files.placed_backup);
  for (MadeFile& made : files.waiting) f(made);
}
MadeFiles own_made_files;
// Where they are noted: in this process, or in a worker in memory its parent shares,
// which the parent reads to remove them when the worker was killed before it could.
MadeFiles* made_files = &own_made_files;

constexpr std::array<int, 4> CLEANUP_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
sigset_t cleanup_signals;
bool handlers_installed = false;

// While --overwrite edits a file, a signal that would end the run is noted instead
// and ends the pass: the run stops before its next patch and ends as a failure
// does, with every patched site recorded (see overwrite_file).
volatile sig_atomic_t overwriting = 0;
volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t halt_pass = 0;  // the pass's stop flag: a signal, or a reason below

extern "C" void remove_made_files_and_end(int signal_number) {
  if (overwriting != 0) {
    stop_signal = signal_number;
    halt_pass = 1;
    return;
  }
  each_made(*made_files, [](MadeFile& made) {
    if (made.exists != 0) unlink(made.path.data());
  });
  // Ends the way the signal would have: it is delivered again once the handler returns.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(signal_number, &default_action, nullptr);
  raise(signal_number);
}

void remove_made(MadeFile& made);

// The process whose made files they are: a worker forked while one exists does not
// remove it when it ends.
pid_t maker = 0;

// A run that ends by fail() while a file it made is still its own leaves nothing
// behind either, whatever scope the file's owner is in.
void remove_made_files_at_exit() {
  if (getpid() != maker) return;
  each_made(*made_files, remove_made);
}

void install_handlers() {
  if (handlers_installed) return;
  handlers_installed = true;
  maker = getpid();
  std::atexit(remove_made_files_at_exit);
  sigemptyset(&cleanup_signals);
  for (const int signal_number : CLEANUP_SIGNALS) sigaddset(&cleanup_signals, signal_number);
  for (const int signal_number : CLEANUP_SIGNALS) {
    struct sigaction old_action {};
    sigaction(signal_number, nullptr, &old_action);
    if (old_action.sa_handler == SIG_IGN) continue;  // ignored by whoever started us: stays so
    struct sigaction action {};
    action.sa_handler = remove_made_files_and_end;
    action.sa_mask = cleanup_signals;
    sigaction(signal_number, &action, nullptr);
  }
}

class SignalsBlocked {
 public:
  SignalsBlocked() { sigprocmask(SIG_BLOCK, &cleanup_signals, &old_mask_); }
  ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &old_mask_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_mask_{};
};

void complain(const char* path, const char* what, int error) {
  if (error != 0) {
    std::fprintf(stderr, "rebyte: %s: %s: %s\n", path, what, std::strerror(error));
  } else {
    std::fprintf(stderr, "rebyte: %s: %s\n", path, what);
  }
}

// Removes a file the run made; a removal that fails is reported with its path.
void remove_made(MadeFile& made) {
  SignalsBlocked blocked;
  if (made.exists == 0) return;
  if (unlink(made.path.data()) != 0 && errno != ENOENT) {
    const int error = errno;
    std::fprintf(stderr, "rebyte: cannot remove %s: %s\n", made.path.data(), std::strerror(error));
  }
  made.exists = 0;
}

// Names to try for an unnamed file: a clash with another file is as rare as mkstemp's.
constexpr int NAMING_ATTEMPTS = 100;

// Gives an unnamed made file (open as fd) a name of its own beside its target.
// Called with the signals blocked, so that the name is noted before anything can end the run.
bool name_made(MadeFile& made, int fd) {
  if (!made.unnamed) return true;
  static constexpr char LETTERS[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<char, 32> proc_path{};
  std::snprintf(proc_path.data(), proc_path.size(), "/proc/self/fd/%d", fd);
  char* const chosen = made.path.data() + std::strlen(made.path.data()) - 6;
  for (int attempt = 0; attempt < NAMING_ATTEMPTS; ++attempt) {
    std::array<unsigned char, 6> random{};
    if (getrandom(random.data(), random.size(), GRND_NONBLOCK) != 6) {
      const auto mix = static_cast<unsigned>(getpid()) * 2654435761U + attempt * 40503U;
      for (std::size_t k = 0; k < random.size(); ++k) random[k] ^= (mix >> (k * 5)) & 0xff;
    }
    for (std::size_t k = 0; k < random.size(); ++k) chosen[k] = LETTERS[random[k] % 62];
    int linked = linkat(AT_FDCWD, proc_path.data(), AT_FDCWD, made.path.data(), AT_SYMLINK_FOLLOW);
    // Without /proc: only a process that may open files by handle links a descriptor itself.
    if (linked != 0 && errno == ENOENT)
      linked = linkat(fd, "", AT_FDCWD, made.path.data(), AT_EMPTY_PATH);
    if (linked == 0) {
      made.exists = 1;
      made.unnamed = false;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Renames a made file to `to`; it is then no longer the made file's to remove.
bool rename_made(MadeFile& made, const char* to) {
  SignalsBlocked blocked;
  if (rename(made.path.data(), to) != 0) return false;
  made.exists = 0;
  return true;
}

void report_count(const char* path, std::int64_t matches, const char* note) {
  std::fprintf(stderr, "rebyte: %s: %lld %s%s\n", path, static_cast<long long>(matches),
               matches == 1 ? "match" : "matches", note);
}

bool expectations_met(const char* path, const PassResult& result, const PassSettings& settings,
                      std::int64_t expect) {
  if (!has_expectations(*settings.rules, expect)) return true;
  std::array<char, NAME_LEN> where{};
  std::snprintf(where.data(), where.size(), "rebyte: %s: ", path);
  return expectations_hold(result, *settings.rules, expect, where.data(), stderr);
}

bool copy_path(PathBuffer& to, const char* format, const char* first, const char* second) {
  const int n = std::snprintf(to.data(), to.size(), format, first, second);
  return n >= 0 && static_cast<std::size_t>(n) < to.size();
}

// ---------------------------------------------------------------- target ---
// The file being replaced: its real path split into directory and name.
struct Target {
  PathBuffer path{};
  PathBuffer directory{};
  const char* name = nullptr;  // within path
  bool exists = false;         // false: a -o file that the replacement creates
  struct stat status {};       // exists only
  int fd = -1;                 // open for reading; -1 when absent or unreadable
};

// Symbolic links followed at most this many times, as the kernel itself does (its ELOOP limit).
constexpr int MAX_LINK_HOPS = 40;

void split(Target& target) {
  char* slash = std::strrchr(target.path.data(), '/');
  target.name = slash + 1;
  const auto directory_length = static_cast<std::size_t>(slash - target.path.data());
  std::memcpy(target.directory.data(), target.path.data(), directory_length);
  target.directory[directory_length] = '\0';
  if (directory_length == 0) std::strcpy(target.directory.data(), "/");
}

// The name's directory part ("." when none) and the rest.
void directory_and_rest(const char* name, PathBuffer& directory, const char*& rest) {
  const char* slash = std::strrchr(name, '/');
  if (slash == nullptr) {
    std::strcpy(directory.data(), ".");
    rest = name;
    return;
  }
  const auto length = static_cast<std::size_t>(slash - name);
  std::memcpy(directory.data(), name, length);
  directory[length] = '\0';
  if (length == 0) std::strcpy(directory.data(), "/");
  rest = slash + 1;
}

// The real path of operand. A symbolic link stands for its target; with may_be_absent
// a name (or a link's target) that does not exist yet is the file to create, in a
// directory that does.
bool locate(const char* operand, Target& target, bool may_be_absent) {
  PathBuffer current{};
  if (std::strlen(operand) >= current.size()) {
    complain(operand, "cannot open", ENAMETOOLONG);
    return false;
  }
  std::strcpy(current.data(), operand);
  for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
    if (realpath(current.data(), target.path.data()) != nullptr) {
      target.exists = true;
      split(target);
      return true;
    }
    int error = errno;
    struct stat link {};
    if (error != ENOENT || !may_be_absent) {
      complain(operand, "cannot open", error);
      return false;
    }
    PathBuffer directory{};
    const char* rest = nullptr;
    directory_and_rest(current.data(), directory, rest);
    if (lstat(current.data(), &link) == 0 && S_ISLNK(link.st_mode)) {
      PathBuffer text{};
      const ssize_t n = readlink(current.data(), text.data(), text.size() - 1);
      if (n < 0) {
        complain(operand, "cannot open", errno);
        return false;
      }
      text[static_cast<std::size_t>(n)] = '\0';
      if (text[0] == '/') {
        current = text;
      } else if (!copy_path(current, "%s/%s", directory.data(), text.data())) {
        complain(operand, "cannot open", ENAMETOOLONG);
        return false;
      }
      continue;
    }
    PathBuffer real_directory{};
    if (realpath(directory.data(), real_directory.data()) == nullptr) {
      complain(operand, "cannot open", errno);
      return false;
    }
    const bool root = std::strcmp(real_directory.data(), "/") == 0;
    if (!copy_path(target.path, root ? "%s%s" : "%s/%s", real_directory.data(), rest)) {
      complain(operand, "cannot open", ENAMETOOLONG);
      return false;
    }
    target.exists = false;
    split(target);
    return true;
  }
  complain(operand, "cannot open", ELOOP);
  return false;
}

// A second link that is this file's own backup (left by a run that was ended
// between making it and replacing the file) splits nothing the user wants kept.
bool other_link_is_backup(const Target& target, const char* backup_suffix) {
  if (backup_suffix == nullptr || backup_suffix[0] == '\0' || target.status.st_nlink != 2) {
    return false;
  }
  PathBuffer backup{};
  struct stat status {};
  return copy_path(backup, "%s%s", target.path.data(), backup_suffix) &&
         lstat(backup.data(), &status) == 0 && same_file(status, target.status);
}

// Opens an existing target for reading and checks that it can be replaced by a
// renamed file. for_output: the -o file of a run, which need not be readable.
bool open_for_replacing(const char* operand, Target& target, const char* backup_suffix,
                        bool for_output) {
  // Non-blocking, so that a FIFO is refused rather than waited on.
  target.fd = open(target.path.data(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (target.fd < 0 && !(for_output && errno == EACCES)) {
    complain(operand, "cannot open", errno);
    return false;
  }
  const char* refusal = nullptr;
  std::array<char, 128> links{};
  const int status_read =
      target.fd >= 0 ? fstat(target.fd, &target.status) : stat(target.path.data(), &target.status);
  bool usable = false;
  if (status_read != 0) {
    complain(operand, "cannot read its status", errno);
  } else if (!S_ISREG(target.status.st_mode)) {
    refusal = for_output ? "not a regular file"
                         : "not a regular file; --in-place edits only regular files";
  } else if (target.status.st_nlink > 1 && !other_link_is_backup(target, backup_suffix)) {
    // -o FILE cannot take --overwrite, so only an edit is pointed to it.
    std::snprintf(links.data(), links.size(), "has %llu hard links; renaming would split them%s",
                  static_cast<unsigned long long>(target.status.st_nlink),
                  for_output ? "" : ": use --overwrite");
    refusal = links.data();
  } else if (access(target.path.data(), W_OK) != 0) {
    complain(operand, "not writable", errno);
  } else {
    usable = true;
  }
  if (refusal != nullptr) complain(operand, refusal, 0);
  if (usable && target.fd >= 0) fcntl(target.fd, F_SETFL, fcntl(target.fd, F_GETFL) & ~O_NONBLOCK);
  if (!usable && target.fd >= 0) {
    close(target.fd);
    target.fd = -1;
  }
  return usable;
}

bool directory_writable(const char* operand, const Target& target) {
  if (access(target.directory.data(), W_OK | X_OK) == 0) return true;
  const int error = errno;
  std::fprintf(stderr, "rebyte: %s: cannot create a file in its directory %s: %s\n", operand,
               target.directory.data(), std::strerror(error));
  return false;
}

// Locates operand and checks that it can be replaced; the caller closes target.fd.
bool prepare_target(const char* operand, Target& target, const char* backup_suffix,
                    bool for_output) {
  install_handlers();
  if (!locate(operand, target, for_output)) return false;
  if (target.exists && !open_for_replacing(operand, target, backup_suffix, for_output)) {
    return false;
  }
  if (directory_writable(operand, target)) return true;
  if (target.fd >= 0) close(target.fd);
  target.fd = -1;
  return false;
}

// ------------------------------------------------------- temporary files ---
// The name of a file beside the target: ".NAME" and mark and six random
// characters. A name too long for that loses its end (never half a UTF-8
// character), so that every name the file system allows can be edited.
constexpr std::size_t TEMPORARY_EXTRA = 8;  // the dot, the mark and the six X

bool temporary_name(PathBuffer& to, const Target& target, char mark) {
  long name_max = pathconf(target.directory.data(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  std::size_t keep = std::strlen(target.name);
  const auto room = static_cast<std::size_t>(name_max) - TEMPORARY_EXTRA;
  if (keep > room) {
    keep = room;
    while (keep > 0 && (static_cast<unsigned char>(target.name[keep]) & 0xc0) == 0x80) --keep;
  }
  const bool root = std::strcmp(target.directory.data(), "/") == 0;
  const int n =
      std::snprintf(to.data(), to.size(), "%s/.%.*s%cXXXXXX", root ? "" : target.directory.data(),
                    static_cast<int>(keep), target.name, mark);
  return n >= 0 && static_cast<std::size_t>(n) < to.size();
}

// Whether a descriptor can be linked by its /proc name: checked once (-1: not yet).
int proc_fd_linkable = -1;

bool descriptors_linkable() {
  if (proc_fd_linkable < 0) proc_fd_linkable = access("/proc/self/fd", X_OK) == 0 ? 1 : 0;
  return proc_fd_linkable == 1;
}

// Creates a made file beside the target, unnamed where the file system can make
// one (named by name_made just before its rename); its descriptor, or -1 after reporting.
int create_beside(const char* operand, const Target& target, MadeFile& made, char mark) {
  SignalsBlocked blocked;
  if (!temporary_name(made.path, target, mark)) {
    complain(operand, "path too long for a temporary file beside it", 0);
    return -1;
  }
  made.unnamed = false;
  if (descriptors_linkable()) {
    const int unnamed = open(target.directory.data(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (unnamed >= 0) {
      made.unnamed = true;
      return unnamed;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      complain(operand, "cannot create a temporary file beside it", errno);
      return -1;
    }
  }
  const int fd = mkostemp(made.path.data(), O_CLOEXEC);
  if (fd < 0) {
    complain(operand, "cannot create a temporary file beside it", errno);
    return -1;
  }
  made.exists = 1;
  return fd;
}

// ------------------------------------------------------------ attributes ---
// "user:group", by name where the system knows them.
struct OwnerText {
  std::array<char, 160> text{};
};

OwnerText owner_text(uid_t uid, gid_t gid) {
  std::array<char, 4096> scratch{};  // getpwuid_r's and getgrgid_r's strings
  OwnerText owner;
  passwd user{};
  passwd* user_found = nullptr;
  std::array<char, 64> user_name{};
  if (getpwuid_r(uid, &user, scratch.data(), scratch.size(), &user_found) == 0 &&
      user_found != nullptr) {
    std::snprintf(user_name.data(), user_name.size(), "%s", user.pw_name);
  } else {
    std::snprintf(user_name.data(), user_name.size(), "%u", static_cast<unsigned>(uid));
  }
  group group_entry{};
  group* group_found = nullptr;
  if (getgrgid_r(gid, &group_entry, scratch.data(), scratch.size(), &group_found) == 0 &&
      group_found != nullptr) {
    std::snprintf(owner.text.data(), owner.text.size(), "%s:%s", user_name.data(),
                  group_entry.gr_name);
  } else {
    std::snprintf(owner.text.data(), owner.text.size(), "%s:%u", user_name.data(),
                  static_cast<unsigned>(gid));
  }
  return owner;
}

// The kernel's limits on the names of one file's extended attributes and on one value.
constexpr std::size_t ATTRIBUTE_NAMES_LEN = 65536;  // XATTR_LIST_MAX
constexpr std::size_t ATTRIBUTE_VALUE_LEN = 65536;  // XATTR_SIZE_MAX
std::array<char, ATTRIBUTE_NAMES_LEN> attribute_names;
std::array<char, ATTRIBUTE_VALUE_LEN> attribute_value;

// Every extended attribute of the target that this process can read, set on fd
// (ACLs, file capabilities, security labels, user attributes). Attributes the
// process may not read are not listed to it, or refuse the read: those stay behind.
bool copy_attributes(const char* operand, const Target& target, int fd, const char* what) {
  const ssize_t listed =
      target.fd >= 0
          ? flistxattr(target.fd, attribute_names.data(), attribute_names.size())
          : listxattr(target.path.data(), attribute_names.data(), attribute_names.size());
  if (listed < 0) {
    if (errno == ENOTSUP) return true;  // the file system has none
    complain(operand, "cannot list its extended attributes", errno);
    return false;
  }
  for (std::size_t at = 0; at < static_cast<std::size_t>(listed);) {
    const char* name = attribute_names.data() + at;
    at += std::strlen(name) + 1;
    const ssize_t size =
        target.fd >= 0
            ? fgetxattr(target.fd, name, attribute_value.data(), attribute_value.size())
            : getxattr(target.path.data(), name, attribute_value.data(), attribute_value.size());
    if (size < 0 && (errno == ENODATA || errno == EACCES || errno == EPERM)) continue;
    if (size < 0) {
      const int error = errno;
      std::fprintf(stderr, "rebyte: %s: cannot read its extended attribute %s: %s\n", operand, name,
                   std::strerror(error));
      return false;
    }
    if (fsetxattr(fd, name, attribute_value.data(), static_cast<std::size_t>(size), 0) != 0) {
      const int error = errno;
      std::fprintf(stderr,
                   "rebyte: %s: cannot give %s its extended attribute %s: %s; left as it was\n",
                   operand, what, name, std::strerror(error));
      return false;
    }
  }
  return true;
}

// Set when the new content could not be given the old owner and group: said once
// the new content has replaced the file.
struct OwnerLost {
  bool lost = false;
  uid_t uid = 0;  // the owner and group the new content has instead
  gid_t gid = 0;
};
OwnerLost owner_lost;

// What a new file gets: the owner and group where they can be kept, the extended
// attributes, then the mode (last: a change of owner clears set-id bits and file
// capabilities). The set-id bits only go with the exact owner and group: a
// set-id file that would change hands is refused, any other file gets a warning.
// what: "the new content" or "its backup".
bool give_attributes(const char* operand, const Target& target, int fd, const char* what) {
  if (!target.exists) {
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) == 0) return true;  // the mode a plain -o gives a new file
    complain(operand, "cannot set the mode of the new content", errno);
    return false;
  }
  const struct stat& old = target.status;
  if (fchown(fd, old.st_uid, old.st_gid) != 0) {
    // Anyone but root can still give it the group, when they are in it.
    if (fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) errno = 0;
  }
  struct stat now {};
  if (fstat(fd, &now) != 0) {
    complain(operand, "cannot read the status of the new content", errno);
    return false;
  }
  const bool owner_kept = now.st_uid == old.st_uid && now.st_gid == old.st_gid;
  mode_t mode = old.st_mode & 07777;
  if (!owner_kept && (mode & (S_ISUID | S_ISGID)) != 0) {
    std::fprintf(stderr,
                 "rebyte: %s: set-user-ID or set-group-ID, and its owner %s cannot be kept: left "
                 "as it was\n",
                 operand, owner_text(old.st_uid, old.st_gid).text.data());
    return false;
  }
  if (!owner_kept && std::strcmp(what, "its backup") != 0)
    owner_lost = {true, now.st_uid, now.st_gid};
  if (!owner_kept) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  if (!copy_attributes(operand, target, fd, what)) return false;
  if (fchmod(fd, mode) != 0) {
    std::fprintf(stderr, "rebyte: %s: cannot set the mode of %s: %s\n", operand, what,
                 std::strerror(errno));
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- backup ---
// Buffer of a plain copy where the kernel cannot copy between the files itself.
constexpr std::size_t COPY_LEN = 256 * 1024;  // as the pass's reads: fewer calls, no faster beyond
std::array<unsigned char, COPY_LEN> copy_buffer;

// Copies all of from into the empty file to: a clone of its blocks where the
// file system shares them (FICLONE), else a copy in the kernel, else read and write.
bool copy_content(int from, int to) {
  if (ioctl(to, FICLONE, from) == 0) return true;
  off_t in = 0, out = 0;
  bool kernel_copies = true;
  for (;;) {
    ssize_t n = -1;
    if (kernel_copies) {
      n = copy_file_range(from, &in, to, &out, COPY_LEN * 16, 0);
      if (n < 0 && in == 0 && kernel_refuses_copy(errno)) {
        kernel_copies = false;
        continue;
      }
    } else {
      n = pread(from, copy_buffer.data(), copy_buffer.size(), in);
      for (ssize_t done = 0; n > 0 && done < n;) {
        const ssize_t wrote =
            pwrite(to, copy_buffer.data() + done, static_cast<std::size_t>(n - done), out + done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return false;
        done += wrote;
      }
      if (n > 0) {
        in += n;
        out += n;
      }
    }
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Makes FILE+SUFFIX a copy of the old content (its owner, mode, attributes and
// times too): a made file beside it, renamed over the backup, so that an existing
// backup is replaced in one step. Nothing links to the file itself, so nothing
// this makes can keep it from being edited again.
bool make_backup(const char* operand, const Target& target, const char* suffix) {
  PathBuffer backup{};
  if (!copy_path(backup, "%s%s", target.path.data(), suffix)) {
    complain(operand, "path too long for its backup", 0);
    return false;
  }
  const int fd = create_beside(operand, target, made_files->backup_copy, '~');
  if (fd < 0) return false;
  int error = 0;
  if (!copy_content(target.fd, fd)) error = errno;
  const timespec times[2] = {target.status.st_atim, target.status.st_mtim};
  bool ok = error == 0 && give_attributes(operand, target, fd, "its backup");
  if (ok && (futimens(fd, times) != 0 || fsync(fd) != 0)) error = errno;
  ok = ok && error == 0;
  if (ok) {  // an unnamed copy is named while its descriptor is open
    SignalsBlocked blocked;
    std::strcpy(made_files->placed_backup.path.data(), backup.data());
    if (name_made(made_files->backup_copy, fd) &&
        rename_made(made_files->backup_copy, backup.data())) {
      made_files->placed_backup.exists = 1;
    } else {
      error = errno;
      ok = false;
    }
  }
  if (close(fd) != 0 && error == 0) {
    error = errno;
    ok = false;
    remove_made(made_files->placed_backup);
  }
  if (!ok) {
    if (error != 0) {
      std::fprintf(stderr, "rebyte: %s: cannot make its backup %s: %s\n", operand, backup.data(),
                   std::strerror(error));
    }
    remove_made(made_files->backup_copy);
  }
  return ok;
}

// Says that a file replaced under another owner than its old one (see give_attributes) has it.
void warn_if_owner_lost(const char* operand, const Target& target, const OwnerLost& owner) {
  if (!owner.lost) return;
  std::fprintf(stderr, "rebyte: %s: warning: its owner %s could not be kept; it is now %s\n",
               operand, owner_text(target.status.st_uid, target.status.st_gid).text.data(),
               owner_text(owner.uid, owner.gid).text.data());
}

// Syncs the target's directory: 0, or the errno of its failure.
int directory_sync_error(const Target& target) {
  const int fd = open(target.directory.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int error = fd < 0 || fsync(fd) != 0 ? errno : 0;
  if (fd >= 0) close(fd);
  return error;
}

bool sync_directory(const char* operand, const Target& target) {
  const int error = directory_sync_error(target);
  if (error != 0) complain(operand, "replaced, but its directory could not be synced", error);
  return error == 0;
}

// The new content is complete in the made file temp_fd: gives it the old file's
// attributes, syncs it, makes the backup, renames it over the file, syncs the
// directory. On a failure before the rename, everything made is removed.
bool install_new_content(const char* operand, const Target& target, int temp_fd,
                         const char* backup_suffix) {
  owner_lost = OwnerLost{};
  bool ok = give_attributes(operand, target, temp_fd, "the new content");
  if (ok && fsync(temp_fd) != 0) {
    complain(operand, "cannot sync the new content", errno);
    ok = false;
  }
  if (ok && backup_suffix != nullptr && backup_suffix[0] != '\0' && target.exists) {
    ok = make_backup(operand, target, backup_suffix);
  }
  if (ok) {
    SignalsBlocked blocked;
    if (!name_made(made_files->new_content, temp_fd)) {
      complain(operand, "cannot give the new content a name beside it", errno);
      ok = false;
    } else {
      ok = rename_made(made_files->new_content, target.path.data());
      if (ok) made_files->placed_backup.exists = 0;  // the backup of an edit that happened: kept
      if (!ok) complain(operand, "cannot rename the new content over it", errno);
    }
  }
  if (ok) warn_if_owner_lost(operand, target, owner_lost);
  if (!ok) {
    remove_made(made_files->placed_backup);
    remove_made(made_files->new_content);
    return false;
  }
  return sync_directory(operand, target);
}

// ---------------------------------------------------- what an edit changes ---
// Whether a selected match of a rule rewrites a byte: never (it is found only, or
// writes back exactly the bytes it must have matched), always (its length changes,
// or it writes a bit its match has fixed to another value), or only for some of
// the bytes its masks let it match.
enum class RuleEffect { Never, Always, Sometimes };

RuleEffect effect_of(const Rule& rule) {
  if (rule.find_only) return RuleEffect::Never;
  if (!rule.has_replacement) return RuleEffect::Always;  // deletes its match of 1 byte or more
  if (rule.replacement_length != rule.length) return RuleEffect::Always;
  bool never = true;
  for (int j = 0; j < rule.length; ++j) {
    const unsigned written = j < rule.replace_mask_length ? rule.replace_mask[j] : 0xffu;
    const unsigned fixed = rule.mask[j];
    const unsigned differs = static_cast<unsigned>(rule.replacement[j] ^ rule.value[j]);
    if ((written & fixed & differs) != 0) return RuleEffect::Always;
    if ((written & ~fixed) != 0) never = false;
  }
  return never ? RuleEffect::Never : RuleEffect::Sometimes;
}

// Whether the files hold the same bytes, read with pread from offset 0.
std::array<unsigned char, COPY_LEN> compare_buffer;

bool same_content(int a, int b) {
  for (off_t at = 0;;) {
    const ssize_t n = pread(a, copy_buffer.data(), copy_buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    ssize_t got = 0;
    while (got < n) {
      const ssize_t m =
          pread(b, compare_buffer.data() + got, static_cast<std::size_t>(n - got), at + got);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      got += m;
    }
    if (std::memcmp(copy_buffer.data(), compare_buffer.data(), static_cast<std::size_t>(n)) != 0) {
      return false;
    }
    if (n == 0) {
      unsigned char extra = 0;
      return pread(b, &extra, 1, at) == 0;
    }
    at += n;
  }
}

// Whether the new content in temp_fd differs from the old in fd. Decided from the
// rules whose matches were selected; only where a mask leaves it open are the
// two files compared.
bool content_changed(const PassResult& result, const RuleTable& rules, int fd, int temp_fd) {
  bool maybe = false;
  for (int k = 0; k < rules.count; ++k) {
    const auto index = static_cast<std::size_t>(k);
    if (result.selected[index] == 0) continue;
    const RuleEffect effect = effect_of(rules.rules[index]);
    if (effect == RuleEffect::Always) return true;
    maybe = maybe || effect == RuleEffect::Sometimes;
  }
  return maybe && !same_content(fd, temp_fd);
}

bool any_rule_may_change(const RuleTable& rules) {
  for (int k = 0; k < rules.count; ++k) {
    if (effect_of(rules.rules[static_cast<std::size_t>(k)]) != RuleEffect::Never) return true;
  }
  return false;
}

// Reports a failed read or write of the pass; true when there was none.
bool pass_succeeded(const char* operand, const PassResult& result, const char* writing) {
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

// -------------------------------------------------------------- progress ---
std::int64_t progress_base = 0;  // bytes of earlier passes over the same file

void progress_after_base(std::int64_t bytes_done) {
  progress_update(progress_base + bytes_done);
}

// ------------------------------------------------ what a write clears ---
// A write into a file clears its capability attribute, and (for a process without
// CAP_FSETID) its set-user-ID and set-group-ID bits, so --overwrite and --undo set
// them again after writing. A file whose bits this process could not set again is
// refused before anything is written. For a capability the right is tried first,
// by setting it to its own value; for the set-id bits it is worked out, since a
// chmod that may not keep set-group-ID drops it without an error.
constexpr const char* CAPABILITY_ATTRIBUTE = "security.capability";

bool has_capability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (syscall(SYS_capget, &header, data.data()) != 0) return false;
  const auto word = static_cast<std::size_t>(capability / 32);
  return ((data[word].effective >> (capability % 32)) & 1U) != 0;
}

std::array<gid_t, NGROUPS_MAX> group_list;  // the process's supplementary groups

bool in_group(gid_t group) {
  if (getegid() == group) return true;
  const int count = getgroups(static_cast<int>(group_list.size()), group_list.data());
  for (int k = 0; k < count; ++k) {
    if (group_list[static_cast<std::size_t>(k)] == group) return true;
  }
  return false;
}

// The set-id bit this process could not give the file again after a write, 0 if none.
mode_t set_id_bit_lost(const struct stat& status) {
  const mode_t bits = status.st_mode & (S_ISUID | S_ISGID);
  if (bits == 0 || has_capability(CAP_FSETID)) return 0;  // a write keeps them then
  if (geteuid() != status.st_uid && !has_capability(CAP_FOWNER)) {
    return (bits & S_ISUID) != 0 ? S_ISUID : S_ISGID;
  }
  return (bits & S_ISGID) != 0 && !in_group(status.st_gid) ? S_ISGID : 0;
}

}  // namespace

bool keep_rights(const char* path, int fd, KeptRights& kept) {
  kept = KeptRights{};
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return true;
  kept.mode = status.st_mode & 07777;
  if (const mode_t lost = set_id_bit_lost(status); lost != 0) {
    complain(path,
             lost == S_ISUID
                 ? "set-user-ID, which writing clears and this process cannot set again; left as "
                   "it was"
                 : "set-group-ID, which writing clears and this process cannot set again; left "
                   "as it was",
             0);
    return false;
  }
  kept.capability_size =
      fgetxattr(fd, CAPABILITY_ATTRIBUTE, kept.capability.data(), kept.capability.size());
  if (kept.capability_size <= 0) {
    kept.capability_size = 0;
    return true;
  }
  if (fsetxattr(fd, CAPABILITY_ATTRIBUTE, kept.capability.data(),
                static_cast<std::size_t>(kept.capability_size), 0) == 0) {
    return true;
  }
  const int error = errno;
  std::fprintf(stderr,
               "rebyte: %s: has a file capability (%s) that writing clears and this process "
               "cannot set again: %s; left as it was\n",
               path, CAPABILITY_ATTRIBUTE, std::strerror(error));
  return false;
}

bool restore_rights(const char* path, int fd, const KeptRights& kept) {
  bool ok = true;
  struct stat now {};
  if (kept.mode != 0 && fstat(fd, &now) == 0 && (now.st_mode & 07777) != kept.mode &&
      fchmod(fd, kept.mode) != 0) {
    const int error = errno;
    std::fprintf(stderr, "rebyte: %s: written, but its mode %04o could not be set again: %s\n",
                 path, static_cast<unsigned>(kept.mode), std::strerror(error));
    ok = false;
  }
  if (kept.capability_size > 0 &&
      fsetxattr(fd, CAPABILITY_ATTRIBUTE, kept.capability.data(),
                static_cast<std::size_t>(kept.capability_size), 0) != 0) {
    const int error = errno;
    std::fprintf(stderr,
                 "rebyte: %s: written, but its file capability (%s) could not be set again: %s\n",
                 path, CAPABILITY_ATTRIBUTE, std::strerror(error));
    ok = false;
  }
  return ok;
}

namespace {

// ------------------------------------------------ the counting read's choice ---
// Under an expectation --overwrite reads the file twice, counting and then writing,
// and the writing read may patch only what the counting read selected: each of its
// selections (the rule, the offset and a hash of the bytes) is kept, in memory while
// few and beyond that in a scratch file, and the writing read compares its own.
struct Selected {
  std::int64_t offset = 0;
  std::int32_t rule = 0;
  std::uint32_t bytes_hash = 0;
};
constexpr int SELECTED_LEN = 65536;  // 1 MiB of them; the scratch file moves as many at a time

struct SelectionLog {
  std::int64_t total = 0;     // selections of the counting read
  std::int64_t compared = 0;  // of those, compared by the writing read
  int used = 0;               // counting: entries in table; writing: entries compared
  int loaded = 0;             // writing: entries read into table
  int scratch = -1;           // where entries go once table is full; -1: none yet
  int error = 0;              // a failed write or read of the scratch file
};
SelectionLog selection_log;
std::array<Selected, SELECTED_LEN> selected_table;

std::uint32_t bytes_hash(const unsigned char* bytes, int n) {
  std::uint32_t hash = 2166136261U;  // FNV-1a
  for (int k = 0; k < n; ++k) hash = (hash ^ bytes[k]) * 16777619U;
  return hash;
}

bool move_all(int fd, bool writing, unsigned char* bytes, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    const ssize_t moved =
        writing ? write(fd, bytes + done, n - done) : read(fd, bytes + done, n - done);
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) {
      if (moved == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(moved);
  }
  return true;
}

bool spill_selections() {
  SelectionLog& log = selection_log;
  if (log.scratch < 0) log.scratch = scratch_file();
  if (log.scratch < 0 ||
      !move_all(log.scratch, true, reinterpret_cast<unsigned char*>(selected_table.data()),
                sizeof(Selected) * static_cast<std::size_t>(log.used))) {
    log.error = errno;
    return false;
  }
  log.used = 0;
  return true;
}

// PassSettings::on_match of the counting read.
void log_selection(int rule, std::int64_t offset, const unsigned char* matched, int matched_length,
                   const unsigned char*, int) {
  SelectionLog& log = selection_log;
  if (log.error != 0 || (log.used == SELECTED_LEN && !spill_selections())) return;
  selected_table[static_cast<std::size_t>(log.used++)] = {offset, rule,
                                                          bytes_hash(matched, matched_length)};
  ++log.total;
}

// After the counting read: the entries ready to be read back from the first.
bool rewind_selections() {
  SelectionLog& log = selection_log;
  if (log.error == 0 && log.scratch >= 0 && log.used > 0) spill_selections();
  if (log.error == 0 && log.scratch >= 0 && lseek(log.scratch, 0, SEEK_SET) != 0) log.error = errno;
  log.compared = 0;
  if (log.scratch >= 0) log.used = log.loaded = 0;
  if (log.scratch < 0) {
    log.loaded = log.used;
    log.used = 0;
  }
  return log.error == 0;
}

// Whether the writing read's next selection is the counting read's next one.
bool same_as_counted(int rule, std::int64_t offset, const unsigned char* matched, int n) {
  SelectionLog& log = selection_log;
  if (log.compared == log.total) return false;
  if (log.used == log.loaded) {
    const std::int64_t left = log.total - log.compared;
    const int n_entries = static_cast<int>(std::min<std::int64_t>(left, SELECTED_LEN));
    if (!move_all(log.scratch, false, reinterpret_cast<unsigned char*>(selected_table.data()),
                  sizeof(Selected) * static_cast<std::size_t>(n_entries))) {
      log.error = errno;
      return false;
    }
    log.used = 0;
    log.loaded = n_entries;
  }
  const Selected& counted = selected_table[static_cast<std::size_t>(log.used++)];
  ++log.compared;
  return counted.offset == offset && counted.rule == rule &&
         counted.bytes_hash == bytes_hash(matched, n);
}

void forget_selections() {
  if (selection_log.scratch >= 0) close(selection_log.scratch);
  selection_log = SelectionLog{};
}

// ------------------------------------------------------------- patching ---
// --overwrite's patches: the changed bytes of each selected match, held in a fixed
// queue until written back, so that with --report their records are written and
// synced before any of them is: a kill or a power loss at any moment leaves a
// report naming every patched site.
constexpr int PATCH_QUEUE_LEN = 8192;
constexpr int PATCH_BYTES_LEN = 1024 * 1024;  // with a site's bytes at most MAX_PATTERN

struct Patch {
  std::int64_t site = 0;  // where the match begins
  std::int64_t at = 0;    // its first changed byte
  int from = 0;           // its bytes in patch_bytes
  int length = 0;
};

enum class Stop { None, Interrupted, ReportFailed, WriteFailed, ReadFailed, Changed };

struct Overwriting {
  const char* path = nullptr;
  int fd = -1;
  bool recording = false;  // --report: records go ahead of their patches
  bool checking = false;   // under an expectation: each selection is compared with the count's
  int queued = 0;
  int bytes_used = 0;
  std::int64_t patched = 0;  // sites written back
  std::int64_t first_site = -1;
  std::int64_t last_site = -1;
  Stop stop = Stop::None;
  bool size_changed = false;  // with Stop::Changed: the pass saw the file shrink
  int error = 0;
  std::int64_t error_offset = 0;
};
Overwriting overwriting_file;
std::array<Patch, PATCH_QUEUE_LEN> patch_queue;
std::array<unsigned char, PATCH_BYTES_LEN> patch_bytes;

void stop_overwriting(Stop why, int error) {
  Overwriting& o = overwriting_file;
  if (o.stop == Stop::None) {
    o.stop = why;
    o.error = error;
  }
  o.queued = 0;
  o.bytes_used = 0;
  halt_pass = 1;
}

// Writes back the patches waiting, their records first.
bool apply_patches() {
  Overwriting& o = overwriting_file;
  if (o.queued == 0 && !o.recording) return true;
  if (halt_pass != 0) return false;
  if (o.recording && !report_write_ahead()) {
    stop_overwriting(Stop::ReportFailed, report_error());
    return false;
  }
  for (int k = 0; k < o.queued; ++k) {
    if (stop_signal != 0) {
      stop_overwriting(Stop::Interrupted, 0);
      return false;
    }
    const Patch& patch = patch_queue[static_cast<std::size_t>(k)];
    for (int done = 0; done < patch.length;) {
      const ssize_t wrote = pwrite(o.fd, patch_bytes.data() + patch.from + done,
                                   static_cast<std::size_t>(patch.length - done), patch.at + done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        o.error_offset = patch.at + done;
        stop_overwriting(Stop::WriteFailed, wrote < 0 ? errno : EIO);
        return false;
      }
      done += static_cast<int>(wrote);
    }
    ++o.patched;
    if (o.first_site < 0) o.first_site = patch.site;
    o.last_site = patch.site;
  }
  o.queued = 0;
  o.bytes_used = 0;
  return true;
}

// PassSettings::on_match of the writing read.
void patch_match(int rule, std::int64_t offset, const unsigned char* matched, int matched_length,
                 const unsigned char* written, int written_length) {
  Overwriting& o = overwriting_file;
  if (halt_pass != 0) return;  // the pass ends with its window; nothing more is patched
  if (o.checking && !same_as_counted(rule, offset, matched, matched_length)) {
    stop_overwriting(Stop::Changed, selection_log.error);
    return;
  }
  if (o.recording) {
    if (!report_room_for_record() && !apply_patches()) return;
    report_match(rule, offset, matched, matched_length, written, written_length);
  }
  int first = 0;
  while (first < written_length && matched[first] == written[first]) ++first;
  if (first == written_length) return;
  int last = written_length - 1;
  while (matched[last] == written[last]) --last;
  const int n = last + 1 - first;
  if ((o.queued == PATCH_QUEUE_LEN || o.bytes_used + n > PATCH_BYTES_LEN) && !apply_patches()) {
    return;
  }
  patch_queue[static_cast<std::size_t>(o.queued++)] = {offset, offset + first, o.bytes_used, n};
  std::memcpy(patch_bytes.data() + o.bytes_used, written + first, static_cast<std::size_t>(n));
  o.bytes_used += n;
}

// What the run had done when it stopped: "nothing was patched", or the sites.
void say_stopped(const char* path, const char* why) {
  const Overwriting& o = overwriting_file;
  if (o.patched == 0) {
    std::fprintf(stderr, "rebyte: %s: %s; nothing was patched\n", path, why);
    return;
  }
  std::fprintf(stderr, "rebyte: %s: %s; %lld %s patched, ", path, why,
               static_cast<long long>(o.patched), o.patched == 1 ? "site was" : "sites were");
  if (o.patched == 1) {
    std::fprintf(stderr, "at offset %lld", static_cast<long long>(o.first_site));
  } else {
    std::fprintf(stderr, "offsets %lld to %lld", static_cast<long long>(o.first_site),
                 static_cast<long long>(o.last_site));
  }
  if (o.recording) std::fprintf(stderr, ", each recorded in %s", report_name());
  std::fputc('\n', stderr);
}

const char* signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "SIGPIPE";
  }
}

// Words the stop, if there was one; true when there was none.
bool overwrite_completed(const char* path) {
  const Overwriting& o = overwriting_file;
  std::array<char, 160> why{};
  switch (o.stop) {
    case Stop::None:
      return true;
    case Stop::Interrupted:
      std::snprintf(why.data(), why.size(), "interrupted by %s", signal_name(stop_signal));
      break;
    case Stop::ReportFailed:
      std::snprintf(why.data(), why.size(),
                    "the report cannot be written (%s); stopped before the next patch",
                    std::strerror(o.error));
      break;
    case Stop::WriteFailed:
      std::snprintf(why.data(), why.size(), "write error at offset %lld (%s)",
                    static_cast<long long>(o.error_offset), std::strerror(o.error));
      break;
    case Stop::ReadFailed:
      std::snprintf(why.data(), why.size(), "read error (%s)", std::strerror(o.error));
      break;
    case Stop::Changed:
      if (o.error != 0) {
        std::snprintf(why.data(), why.size(), "cannot read back the first read's matches (%s)",
                      std::strerror(o.error));
      } else {
        std::snprintf(why.data(), why.size(), "changed %swhile being read",
                      o.size_changed ? "size " : "");
      }
      break;
  }
  say_stopped(path, why.data());
  return false;
}

// With --report, the records of a replacement are written and synced before it is
// made; a report that cannot be written stops it, leaving the file as it was.
bool recorded_before_replacing(const char* path) {
  if (!report_on() || report_write_ahead()) return true;
  std::fprintf(stderr, "rebyte: %s: the report cannot be written (%s); left as it was\n", path,
               std::strerror(report_error()));
  return false;
}

// The target of the one live Replacement.
Target replacing;

// ------------------------------------------------ replacements that wait ---
// In a worker given several files at once, each file's new content, complete and
// with its attributes, waits here while the others are written; then they are
// synced in a row (their writeback started as each was complete), renamed, and each
// directory synced once: a few journal commits for the batch in place of two a file.
// A file is old or new at every moment as before, and one that fails fails alone.
enum class Settled {
  Replaced,
  SyncFailed,
  NamingFailed,
  RenameFailed,
  CloseFailed,
  DirectoryFailed
};

struct Waiting {
  PathBuffer operand{};  // the name it was given, for its messages
  Target target;         // target.fd closed
  int temp_fd = -1;
  std::int64_t selected = 0;  // for -v
  int verbosity = 0;
  OwnerLost owner{};
  Settled settled = Settled::Replaced;
  int error = 0;
};
std::array<Waiting, WAITING_LEN> waiting;
int waiting_count = 0;
int waiting_finished = 0;  // of those, given their outcome by finish_replacement
bool may_wait = false;

enum class Wait { Waits, NotNow, Failed };

// Makes a complete new content wait (see above), once it has the file's attributes.
// NotNow: the replacement is to be made at once. Failed: reported, the file as it was.
Wait wait_for_settling(const char* operand, const Target& target, int temp_fd,
                       const PassResult& result, int verbosity) {
  if (!may_wait || waiting_count == WAITING_LEN || std::strlen(operand) >= NAME_LEN) {
    return Wait::NotNow;
  }
  owner_lost = OwnerLost{};
  if (!give_attributes(operand, target, temp_fd, "the new content")) return Wait::Failed;
  Waiting& w = waiting[static_cast<std::size_t>(waiting_count)];
  std::strcpy(w.operand.data(), operand);
  w.target = target;
  w.target.fd = -1;
  w.temp_fd = temp_fd;
  w.selected = result.total_selected;
  w.verbosity = verbosity;
  w.owner = owner_lost;
  w.settled = Settled::Replaced;
  w.error = 0;
  {
    SignalsBlocked blocked;
    MadeFile& made = made_files->waiting[static_cast<std::size_t>(waiting_count)];
    made.path = made_files->new_content.path;
    made.unnamed = made_files->new_content.unnamed;
    made.exists = made_files->new_content.exists;
    made_files->new_content.exists = 0;
  }
  // Written back while the next files are read, so that the sync in a row waits little.
  sync_file_range(temp_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  ++waiting_count;
  return Wait::Waits;
}

}  // namespace

void let_replacements_wait(bool wait) {
  may_wait = wait;
}

void settle_replacements() {
  for (int k = 0; k < waiting_count; ++k) {
    Waiting& w = waiting[static_cast<std::size_t>(k)];
    if (fsync(w.temp_fd) != 0) {
      w.settled = Settled::SyncFailed;
      w.error = errno;
    }
  }
  for (int k = 0; k < waiting_count; ++k) {
    Waiting& w = waiting[static_cast<std::size_t>(k)];
    MadeFile& made = made_files->waiting[static_cast<std::size_t>(k)];
    if (w.settled == Settled::Replaced) {
      SignalsBlocked blocked;
      if (!name_made(made, w.temp_fd)) {
        w.settled = Settled::NamingFailed;
        w.error = errno;
      } else if (!rename_made(made, w.target.path.data())) {
        w.settled = Settled::RenameFailed;
        w.error = errno;
      }
    }
    if (close(w.temp_fd) != 0 && w.settled == Settled::Replaced) {
      w.settled = Settled::CloseFailed;  // synced already: said all the same
      w.error = errno;
    }
    w.temp_fd = -1;  // a name it was given and kept is removed by finish_replacement, in turn
  }
  // Each directory once, for all the files renamed in it: at the first of them (a file
  // whose sync or rename failed did not rename anything there).
  const auto renamed = [](const Waiting& w) {
    return w.settled == Settled::Replaced || w.settled == Settled::CloseFailed;
  };
  for (int k = 0; k < waiting_count; ++k) {
    Waiting& w = waiting[static_cast<std::size_t>(k)];
    if (!renamed(w)) continue;
    bool synced_before = false;
    for (int j = 0; j < k && !synced_before; ++j) {
      const Waiting& earlier = waiting[static_cast<std::size_t>(j)];
      synced_before = renamed(earlier) &&
                      std::strcmp(earlier.target.directory.data(), w.target.directory.data()) == 0;
    }
    if (synced_before) continue;
    const int error = directory_sync_error(w.target);
    if (error == 0) continue;
    for (int j = k; j < waiting_count; ++j) {
      Waiting& same = waiting[static_cast<std::size_t>(j)];
      if (renamed(same) &&
          std::strcmp(same.target.directory.data(), w.target.directory.data()) == 0) {
        same.settled = Settled::DirectoryFailed;
        same.error = error;
      }
    }
  }
  waiting_finished = 0;
}

EditOutcome finish_replacement(EditOutcome outcome) {
  if (outcome != EditOutcome::Waiting) return outcome;
  if (waiting_finished == waiting_count) return EditOutcome::Failed;  // not settled: cannot be
  const auto index = static_cast<std::size_t>(waiting_finished++);
  const Waiting& w = waiting[index];
  MadeFile& made = made_files->waiting[index];
  if (waiting_finished == waiting_count) waiting_count = waiting_finished = 0;
  const char* operand = w.operand.data();
  const bool renamed = w.settled == Settled::Replaced || w.settled == Settled::CloseFailed ||
                       w.settled == Settled::DirectoryFailed;
  if (renamed) warn_if_owner_lost(operand, w.target, w.owner);
  switch (w.settled) {
    case Settled::Replaced:
      if (w.verbosity >= 1) report_count(operand, w.selected, "");
      return EditOutcome::Changed;
    case Settled::SyncFailed:
      complain(operand, "cannot sync the new content", w.error);
      break;
    case Settled::NamingFailed:
      complain(operand, "cannot give the new content a name beside it", w.error);
      break;
    case Settled::RenameFailed:
      complain(operand, "cannot rename the new content over it", w.error);
      remove_made(made);
      break;
    case Settled::CloseFailed:
      complain(operand, "closing the new content", w.error);
      break;
    case Settled::DirectoryFailed:
      complain(operand, "replaced, but its directory could not be synced", w.error);
      break;
  }
  return EditOutcome::Failed;
}

bool Replacement::begin(const char* name) {
  abandon();
  replacing = Target{};
  if (!prepare_target(name, replacing, nullptr, true)) return false;
  fd_ = create_beside(name, replacing, made_files->new_content, '.');
  if (fd_ < 0 && replacing.fd >= 0) {
    close(replacing.fd);
    replacing.fd = -1;
  }
  name_ = fd_ >= 0 ? name : nullptr;
  return fd_ >= 0;
}

std::FILE* Replacement::open_stream() const {
  if (fd_ < 0) {
    errno = EBADF;
    return nullptr;
  }
  const int stream_fd = dup(fd_);
  std::FILE* stream = stream_fd < 0 ? nullptr : fdopen(stream_fd, "wb");
  if (stream == nullptr && stream_fd >= 0) {
    const int error = errno;
    close(stream_fd);
    errno = error;
  }
  return stream;
}

bool Replacement::commit() {
  if (!recorded_before_replacing(name_)) {
    abandon();
    return false;
  }
  bool ok = install_new_content(name_, replacing, fd_, nullptr);
  if (close(fd_) != 0 && ok) {
    complain(name_, "replaced, but closing the new content failed", errno);  // synced already
    ok = false;
  }
  fd_ = -1;
  name_ = nullptr;
  if (replacing.fd >= 0) close(replacing.fd);
  replacing.fd = -1;
  return ok;
}

void Replacement::abandon() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  name_ = nullptr;
  if (replacing.fd >= 0) close(replacing.fd);
  replacing.fd = -1;
  remove_made(made_files->new_content);
}

EditOutcome edit_in_place(const char* path, const char* backup_suffix, const PassSettings& settings,
                          std::int64_t expect, int workers) {
  Target target;
  if (!prepare_target(path, target, backup_suffix, false)) return EditOutcome::Failed;
  const int temp_fd = create_beside(path, target, made_files->new_content, '.');
  if (temp_fd < 0) {
    close(target.fd);
    return EditOutcome::Failed;
  }

  PassSettings pass = settings;
  pass.output = PassOutput::Copy;
  pass.input_fd = target.fd;
  pass.output_fd = temp_fd;
  pass.write_behind = true;
  pass.on_progress = nullptr;
  if (progress_enabled) {
    progress_base = 0;
    pass.on_progress = progress_after_base;
    progress_start(path, target.status.st_size);
  }
  PassResult result;
  if (report_on()) report_input(path);
  if (!run_split_pass(pass, workers, result)) run_pass(pass, result);
  if (progress_enabled) progress_finish();

  EditOutcome outcome = EditOutcome::Failed;
  bool held = true;
  if (!pass_succeeded(path, result, "cannot write the new content")) {
  } else if (held = expectations_met(path, result, settings, expect); !held) {
  } else if (result.total_selected == 0) {
    outcome = EditOutcome::NoMatch;
  } else if (!content_changed(result, *settings.rules, target.fd, temp_fd)) {
    outcome = EditOutcome::Unchanged;
  } else if (!recorded_before_replacing(path)) {
  } else {
    // A backup, a report's records or a split pass: replaced on its own, as it goes.
    const bool alone =
        (backup_suffix != nullptr && backup_suffix[0] != '\0') || report_on() || workers > 1;
    const Wait wait =
        alone ? Wait::NotNow : wait_for_settling(path, target, temp_fd, result, settings.verbosity);
    if (wait == Wait::Waits) {
      close(target.fd);  // settle_replacements and finish_replacement end it
      return EditOutcome::Waiting;
    }
    if (wait == Wait::NotNow && install_new_content(path, target, temp_fd, backup_suffix)) {
      outcome = EditOutcome::Changed;
    }
  }
  const bool replaced = outcome == EditOutcome::Changed;
  if (close(temp_fd) != 0 && replaced) {
    complain(path, "replaced, but closing the new content failed", errno);  // synced already
    outcome = EditOutcome::Failed;
  }
  close(target.fd);
  remove_made(made_files->new_content);
  if (report_on()) report_summary(result, *settings.rules, held, replaced);
  if (settings.verbosity >= 1 && outcome != EditOutcome::Failed) {
    report_count(path, result.total_selected,
                 outcome == EditOutcome::Changed ? "" : ", left unchanged");
  }
  return outcome;
}

namespace {

// Opens a file to write back into: a regular file or a block device, not a pipe,
// with what a write clears kept in rights. Its descriptor and size (-1: unknown),
// or -1 after saying why.
int open_for_patching(const char* path, const RuleTable& rules, KeptRights& rights,
                      std::int64_t& size) {
  const int fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    complain(path, "cannot open for reading and writing", errno);
    return -1;
  }
  struct stat status {};
  size = -1;
  bool usable = false;
  if (fstat(fd, &status) != 0) {
    complain(path, "cannot read its status", errno);
  } else if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode) || lseek(fd, 0, SEEK_SET) != 0) {
    complain(path, "not seekable; --overwrite needs a file it can write back into", 0);
  } else {
    usable = true;
    if (S_ISREG(status.st_mode)) size = status.st_size;
    if (S_ISBLK(status.st_mode)) {
      size = lseek(fd, 0, SEEK_END);
      usable = size >= 0 && lseek(fd, 0, SEEK_SET) == 0;
      if (!usable) complain(path, "cannot find the size of the device", errno);
    }
    if (usable && any_rule_may_change(rules)) usable = keep_rights(path, fd, rights);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  if (usable) return fd;
  close(fd);
  return -1;
}

}  // namespace

EditOutcome overwrite_file(const char* path, const PassSettings& settings, std::int64_t expect) {
  KeptRights rights;
  std::int64_t size = -1;
  const int fd = open_for_patching(path, *settings.rules, rights, size);
  if (fd < 0) return EditOutcome::Failed;

  install_handlers();
  overwriting_file = Overwriting{.path = path, .fd = fd};
  halt_pass = 0;
  overwriting = 1;  // from here a signal stops the pass rather than the run
  PassSettings pass = settings;
  pass.input_fd = fd;
  pass.output = PassOutput::Count;
  pass.stop = &halt_pass;
  pass.on_progress = nullptr;
  const bool counting_first = has_expectations(*settings.rules, expect);
  if (progress_enabled) {
    progress_base = 0;
    pass.on_progress = progress_after_base;
    progress_start(path, size >= 0 && counting_first ? 2 * size : size);
  }
  PassResult result;
  bool ok = true;
  bool held = true;
  std::int64_t counted_bytes = -1;
  if (report_on()) report_input(path);
  if (counting_first) {
    forget_selections();
    pass.on_match = log_selection;
    run_pass(pass, result);
    ok = pass_succeeded(path, result, "") && !result.halted;
    held = !ok || expectations_met(path, result, settings, expect);
    if (ok && !held && report_on() && lseek(fd, 0, SEEK_SET) == 0) {
      pass.on_match = report_match;  // a missed expectation's report shows what was found
      run_pass(pass, result);
    }
    ok = ok && held && rewind_selections();
    if (selection_log.error != 0) {
      complain(path, "cannot keep the first read's matches", selection_log.error);
    }
    if (ok && result.total_selected > 0 && lseek(fd, 0, SEEK_SET) != 0) {
      complain(path, "cannot seek back to its start", errno);
      ok = false;
    }
    counted_bytes = result.bytes_read;
    progress_base = result.bytes_read;
  }
  if (ok && (!counting_first || result.total_selected > 0)) {
    Overwriting& o = overwriting_file;
    o.recording = report_on();
    if (o.recording) report_batch_ahead();
    o.checking = counting_first;
    pass.on_match = patch_match;
    run_pass(pass, result);
    // A read that fails midway stops the file as a failed write does, saying what
    // was patched; the patches waiting are not made.
    if (o.stop == Stop::None && halt_pass == 0 && result.read_errno != 0) {
      stop_overwriting(Stop::ReadFailed, result.read_errno);
    }
    // The last patches wait until the read has found the file as the count did.
    const bool recounted = !o.checking || (selection_log.compared == selection_log.total &&
                                           result.bytes_read == counted_bytes);
    if (o.stop == Stop::None && halt_pass == 0 && (result.input_changed || !recounted)) {
      o.size_changed = result.input_changed || result.bytes_read != counted_bytes;
      stop_overwriting(Stop::Changed, 0);
    }
    // A signal once the last patch is made interrupts nothing: the file is done.
    const bool complete = halt_pass == 0 && apply_patches();
    if (o.stop == Stop::None && !complete && stop_signal != 0) o.stop = Stop::Interrupted;
    ok = o.stop == Stop::None && pass_succeeded(path, result, "");
    if (!overwrite_completed(path)) ok = false;
  } else if (stop_signal != 0) {
    overwriting_file.stop = Stop::Interrupted;
    overwrite_completed(path);
    ok = false;
  }
  forget_selections();
  if (progress_enabled) progress_finish();
  const bool changed = overwriting_file.patched > 0;
  if (changed && !restore_rights(path, fd, rights)) ok = false;
  if (changed && fsync(fd) != 0) {
    complain(path, "cannot sync the patched bytes", errno);
    ok = false;
  }
  if (close(fd) != 0 && ok && changed) {
    complain(path, "closing after patching", errno);
    ok = false;
  }
  overwriting = 0;
  const Stop stop = overwriting_file.stop;
  if (stop_signal != 0 && stop == Stop::None) {
    std::fprintf(stderr, "rebyte: %s: interrupted by %s once it was patched in full\n", path,
                 signal_name(stop_signal));
    ok = false;
  }
  // The records of patches not made are dropped; an interrupted file has no summary,
  // nor one whose write or read failed: records already out may name sites of its
  // batch that were not patched.
  if (report_on() && stop != Stop::None) report_drop_waiting();
  if (report_on() && (stop == Stop::None || stop == Stop::Changed)) {
    report_summary(result, *settings.rules, held, changed);
  }
  if (!ok) return EditOutcome::Failed;
  if (settings.verbosity >= 1) {
    report_count(path, result.total_selected, changed ? "" : ", left unchanged");
  }
  if (result.total_selected == 0) return EditOutcome::NoMatch;
  return changed ? EditOutcome::Changed : EditOutcome::Unchanged;
}

std::size_t made_files_size() {
  return sizeof(MadeFiles);
}

void note_made_files_at(void* shared) {
  made_files = new (shared) MadeFiles{};
}

void remove_made_files_noted_at(void* shared) {
  each_made(*static_cast<MadeFiles*>(shared), [](MadeFile& made) {
    if (made.exists != 0 && unlink(made.path.data()) != 0 && errno != ENOENT) {
      std::fprintf(stderr, "rebyte: cannot remove %s: %s\n", made.path.data(),
                   std::strerror(errno));
    }
    made.exists = 0;
  });
}

bool edit_interrupted() {
  return stop_signal != 0 || (report_on() && report_error() != 0);
}
