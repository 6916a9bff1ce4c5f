#include "files/file_edit.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/progress.h"
#include "engine/expectations.h"
#include "engine/sink.h"
#include "report/report.h"

namespace {

constexpr std::size_t NAME_LEN = PATH_MAX + 32;  // a path with a few characters added
using PathBuffer = std::array<char, NAME_LEN>;

// A file this run has made and must not leave behind: the new content, the copy
// of the old content on its way to becoming the backup, and the backup itself
// until the new content has replaced the file. The signal handler reads them,
// so they change only with the signals blocked.
struct MadeFile {
  PathBuffer path{};
  volatile sig_atomic_t exists = 0;
};
MadeFile new_content;
MadeFile backup_copy;
MadeFile placed_backup;

constexpr std::array<int, 4> CLEANUP_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
sigset_t cleanup_signals;
bool handlers_installed = false;

extern "C" void remove_made_files_and_end(int signal_number) {
  for (MadeFile* made : {&new_content, &backup_copy, &placed_backup}) {
    if (made->exists != 0) unlink(made->path.data());
  }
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
         lstat(backup.data(), &status) == 0 && status.st_dev == target.status.st_dev &&
         status.st_ino == target.status.st_ino;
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

// Creates a made file beside the target; its descriptor, or -1 after reporting.
int create_beside(const char* operand, const Target& target, MadeFile& made, char mark) {
  SignalsBlocked blocked;
  if (!temporary_name(made.path, target, mark)) {
    complain(operand, "path too long for a temporary file beside it", 0);
    return -1;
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
  const int fd = create_beside(operand, target, backup_copy, '~');
  if (fd < 0) return false;
  int error = 0;
  if (!copy_content(target.fd, fd)) error = errno;
  const timespec times[2] = {target.status.st_atim, target.status.st_mtim};
  bool ok = error == 0 && give_attributes(operand, target, fd, "its backup");
  if (ok && (futimens(fd, times) != 0 || fsync(fd) != 0)) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  ok = ok && error == 0;
  if (ok) {
    SignalsBlocked blocked;
    std::strcpy(placed_backup.path.data(), backup.data());
    if (rename_made(backup_copy, backup.data())) {
      placed_backup.exists = 1;
    } else {
      error = errno;
      ok = false;
    }
  }
  if (!ok) {
    if (error != 0) {
      std::fprintf(stderr, "rebyte: %s: cannot make its backup %s: %s\n", operand, backup.data(),
                   std::strerror(error));
    }
    remove_made(backup_copy);
  }
  return ok;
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
    ok = rename_made(new_content, target.path.data());
    if (ok) placed_backup.exists = 0;  // the backup of an edit that happened: kept
    if (!ok) complain(operand, "cannot rename the new content over it", errno);
  }
  if (ok && owner_lost.lost) {
    std::fprintf(stderr, "rebyte: %s: warning: its owner %s could not be kept; it is now %s\n",
                 operand, owner_text(target.status.st_uid, target.status.st_gid).text.data(),
                 owner_text(owner_lost.uid, owner_lost.gid).text.data());
  }
  if (!ok) {
    remove_made(placed_backup);
    remove_made(new_content);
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

// ----------------------------------------------------- file capabilities ---
// Any write clears a file's capability attribute, so --overwrite sets it again
// after writing. It needs the same right as setting it anew, which is tried
// first by setting it to its own value.
constexpr const char* CAPABILITY_ATTRIBUTE = "security.capability";
constexpr std::size_t CAPABILITY_LEN = 64;  // a vfs_cap_data of any revision fits (24 bytes)

struct SavedCapability {
  std::array<char, CAPABILITY_LEN> value{};
  ssize_t size = -1;  // -1: the file has none
};

bool save_capability(const char* path, int fd, SavedCapability& saved) {
  saved.size = fgetxattr(fd, CAPABILITY_ATTRIBUTE, saved.value.data(), saved.value.size());
  if (saved.size < 0) return true;
  if (fsetxattr(fd, CAPABILITY_ATTRIBUTE, saved.value.data(), static_cast<std::size_t>(saved.size),
                0) == 0) {
    return true;
  }
  const int error = errno;
  std::fprintf(stderr,
               "rebyte: %s: has a file capability (%s) that writing clears and this process "
               "cannot set again: %s; left as it was\n",
               path, CAPABILITY_ATTRIBUTE, std::strerror(error));
  return false;
}

bool restore_capability(const char* path, int fd, const SavedCapability& saved) {
  if (saved.size < 0 || fsetxattr(fd, CAPABILITY_ATTRIBUTE, saved.value.data(),
                                  static_cast<std::size_t>(saved.size), 0) == 0) {
    return true;
  }
  const int error = errno;
  std::fprintf(stderr,
               "rebyte: %s: patched, but its file capability (%s) could not be set again: %s\n",
               path, CAPABILITY_ATTRIBUTE, std::strerror(error));
  return false;
}

// The one replacement under way for begin_replacing and finish_replacing.
Target replacing;
int replacing_fd = -1;

}  // namespace

int begin_replacing(const char* name) {
  replacing = Target{};
  if (!prepare_target(name, replacing, nullptr, true)) return -1;
  replacing_fd = create_beside(name, replacing, new_content, '.');
  if (replacing_fd < 0 && replacing.fd >= 0) {
    close(replacing.fd);
    replacing.fd = -1;
  }
  return replacing_fd;
}

bool finish_replacing(const char* name) {
  bool ok = install_new_content(name, replacing, replacing_fd, nullptr);
  if (close(replacing_fd) != 0 && ok) {
    complain(name, "closing the new content", errno);  // synced already: said all the same
    ok = false;
  }
  replacing_fd = -1;
  if (replacing.fd >= 0) close(replacing.fd);
  replacing.fd = -1;
  return ok;
}

void abandon_replacing() {
  if (replacing_fd >= 0) close(replacing_fd);
  replacing_fd = -1;
  if (replacing.fd >= 0) close(replacing.fd);
  replacing.fd = -1;
  remove_made(new_content);
}

EditOutcome edit_in_place(const char* path, const char* backup_suffix, const PassSettings& settings,
                          std::int64_t expect) {
  Target target;
  if (!prepare_target(path, target, backup_suffix, false)) return EditOutcome::Failed;
  const int temp_fd = create_beside(path, target, new_content, '.');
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
  run_pass(pass, result);
  if (progress_enabled) progress_finish();

  EditOutcome outcome = EditOutcome::Failed;
  bool held = true;
  if (!pass_succeeded(path, result, "cannot write the new content")) {
  } else if (held = expectations_met(path, result, settings, expect); !held) {
  } else if (result.total_selected == 0) {
    outcome = EditOutcome::NoMatch;
  } else if (!content_changed(result, *settings.rules, target.fd, temp_fd)) {
    outcome = EditOutcome::Unchanged;
  } else if (install_new_content(path, target, temp_fd, backup_suffix)) {
    outcome = EditOutcome::Changed;
  }
  if (close(temp_fd) != 0 && outcome == EditOutcome::Changed) {
    complain(path, "closing the new content", errno);  // synced already: said all the same
    outcome = EditOutcome::Failed;
  }
  close(target.fd);
  remove_made(new_content);
  if (report_on()) {
    report_summary(result, *settings.rules, held, outcome == EditOutcome::Changed);
  }
  if (settings.verbosity >= 1 && outcome != EditOutcome::Failed) {
    report_count(path, result.total_selected,
                 outcome == EditOutcome::Changed ? "" : ", left unchanged");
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
  SavedCapability capability;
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
    if (usable && S_ISREG(status.st_mode) && any_rule_may_change(*settings.rules)) {
      usable = save_capability(path, fd, capability);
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
  const bool counting_first = has_expectations(*settings.rules, expect);
  if (progress_enabled) {
    progress_base = 0;
    pass.on_progress = progress_after_base;
    progress_start(path, size >= 0 && counting_first ? 2 * size : size);
  }
  PassResult result;
  bool ok = true;
  bool held = true;
  if (report_on()) report_input(path);
  if (counting_first) {
    pass.output = PassOutput::Count;
    run_pass(pass, result);  // the report's records come from here
    pass.on_match = nullptr;
    ok = pass_succeeded(path, result, "");
    held = !ok || expectations_met(path, result, settings, expect);
    ok = ok && held;
    if (ok && result.total_selected > 0 && lseek(fd, 0, SEEK_SET) != 0) {
      complain(path, "cannot seek back to its start", errno);
      ok = false;
    }
    progress_base = result.bytes_read;
  }
  if (ok && (!counting_first || result.total_selected > 0)) {
    pass.output = PassOutput::Overwrite;
    run_pass(pass, result);
    ok = pass_succeeded(path, result, "write error; the file may be partly patched");
  }
  if (progress_enabled) progress_finish();
  if (result.changed && !restore_capability(path, fd, capability)) ok = false;
  if (result.changed && fsync(fd) != 0) {
    complain(path, "cannot sync the patched bytes", errno);
    ok = false;
  }
  if (close(fd) != 0 && ok && result.changed) {
    complain(path, "closing after patching", errno);
    ok = false;
  }
  if (report_on()) report_summary(result, *settings.rules, held, result.changed);
  if (!ok) return EditOutcome::Failed;
  if (settings.verbosity >= 1) {
    report_count(path, result.total_selected, result.changed ? "" : ", left unchanged");
  }
  if (result.total_selected == 0) return EditOutcome::NoMatch;
  return result.changed ? EditOutcome::Changed : EditOutcome::Unchanged;
}
