#include "files/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fail.h"

namespace {

struct Identity {
  dev_t device;
  ino_t inode;
};

// A set of identities: open addressing in a table that doubles when half full.
// malloc, not the C++ library's containers: the program links no C++ runtime.
class IdentitySet {
 public:
  IdentitySet() = default;
  IdentitySet(const IdentitySet&) = delete;
  IdentitySet& operator=(const IdentitySet&) = delete;
  ~IdentitySet() { std::free(slots_); }

  void clear() {
    std::free(slots_);
    slots_ = nullptr;
    capacity_ = used_ = 0;
  }
  bool contains(Identity identity) const { return capacity_ != 0 && slots_[find(identity)].used; }
  // False when it was there already.
  bool insert(Identity identity) {
    if (2 * (used_ + 1) > capacity_) grow();
    Slot& slot = slots_[find(identity)];
    if (slot.used) return false;
    slot = {identity, true};
    ++used_;
    return true;
  }

 private:
  struct Slot {
    Identity identity;
    bool used;
  };
  std::size_t find(Identity identity) const {
    std::size_t at = (static_cast<std::size_t>(identity.inode) * 0x9E3779B97F4A7C15u ^
                      static_cast<std::size_t>(identity.device)) &
                     (capacity_ - 1);
    while (slots_[at].used && (slots_[at].identity.device != identity.device ||
                               slots_[at].identity.inode != identity.inode)) {
      at = (at + 1) & (capacity_ - 1);
    }
    return at;
  }
  void grow() {
    Slot* old = slots_;
    const std::size_t old_capacity = capacity_;
    capacity_ = capacity_ == 0 ? 64 : 2 * capacity_;
    slots_ = static_cast<Slot*>(std::calloc(capacity_, sizeof(Slot)));
    if (slots_ == nullptr) fail("rebyte: out of memory for the files of the walk\n");
    used_ = 0;
    for (std::size_t k = 0; k < old_capacity; ++k) {
      if (old[k].used) insert(old[k].identity);
    }
    std::free(old);
  }
  Slot* slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

// A directory's entries, one after another (the kind, d_type, then the name and a
// NUL), and pointers to their names sorted.
struct Listing {
  char* text = nullptr;
  std::size_t length = 0;
  std::size_t room = 0;
  char** names = nullptr;
  std::size_t count = 0;
  Listing() = default;
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  ~Listing() {
    std::free(text);
    std::free(names);
  }
  void add(const char* name, unsigned char type) {
    const std::size_t n = std::strlen(name) + 1;
    if (length + 1 + n > room) {
      room = 2 * (length + 1 + n) + 4096;
      text = static_cast<char*>(std::realloc(text, room));
      if (text == nullptr) fail("rebyte: out of memory for a directory's names\n");
    }
    text[length] = static_cast<char>(type);
    std::memcpy(text + length + 1, name, n);
    length += 1 + n;
    ++count;
  }
  void sort() {
    names = static_cast<char**>(std::malloc((count + 1) * sizeof(char*)));
    if (names == nullptr) fail("rebyte: out of memory for a directory's names\n");
    std::size_t at = 0;
    for (std::size_t k = 0; k < count; ++k) {
      names[k] = text + at + 1;
      at += 1 + std::strlen(text + at + 1) + 1;
    }
    std::qsort(names, count, sizeof(char*), [](const void* a, const void* b) {
      // strcmp compares as unsigned char: by bytes
      return std::strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
    });
  }
  // The kind of the entry whose name this is.
  static unsigned char type_of(const char* name) { return static_cast<unsigned char>(name[-1]); }
};

// A directory's entries as getdents64 gives them, read straight into one buffer, not
// through opendir (which looks at the descriptor again, twice): 64 KiB, some 2,000 names a call.
struct Entry {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};
alignas(8) std::array<char, 64 * 1024> entries;

// A note names a path and says a few words about it.
constexpr std::size_t NOTE_LEN = PATH_MAX + 128;

struct Walk {
  char** operands = nullptr;
  int operand_count = 0;
  bool recursive = false;
  const WalkFilter* filter = nullptr;
  int verbosity = 0;
  bool identify_when_opened = false;
  const WalkVisitor* visitor = nullptr;
  IdentitySet taken;                  // files and directories taken
  IdentitySet avoided;                // files the run writes
  IdentitySet operands_named;         // regular files named as operands
  IdentitySet mounted_files;          // files bind-mounted inside a walked tree
  std::array<char, PATH_MAX> path{};  // the entry being looked at
  std::size_t below = 0;              // where its path below the operand starts
};

Walk walk;

void note(bool failed, const char* format, const char* path, const char* detail) {
  std::array<char, NOTE_LEN> text{};
  std::snprintf(text.data(), text.size(), format, path, detail);
  walk.visitor->note(text.data(), failed);
}

const char* kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

Identity identity_of(const struct stat& status) {
  return {status.st_dev, status.st_ino};
}

WalkIdentity walk_identity_of(const struct stat& status) {
  return {status.st_dev, status.st_ino, status.st_nlink};
}

// The file type a directory entry's d_type gives, as st_mode's bits; 0 when it gives none.
mode_t mode_of_type(unsigned char type) {
  switch (type) {
    case DT_REG:
      return S_IFREG;
    case DT_DIR:
      return S_IFDIR;
    case DT_LNK:
      return S_IFLNK;
    case DT_FIFO:
      return S_IFIFO;
    case DT_SOCK:
      return S_IFSOCK;
    case DT_CHR:
      return S_IFCHR;
    case DT_BLK:
      return S_IFBLK;
    default:
      return 0;
  }
}

void walk_directory(std::size_t length, bool follow);

// The entry at walk.path (length bytes) of the kind d_type says, inside a directory on device.
void walk_entry(std::size_t length, dev_t device, unsigned char type) {
  const char* path = walk.path.data();
  const char* below = path + walk.below;
  mode_t mode = mode_of_type(type);
  struct stat status {};
  // A file the walk decides on itself needs its identity; an entry of no known kind, a look.
  const bool look = mode == 0 || (S_ISREG(mode) && !walk.identify_when_opened);
  if (look) {
    if (lstat(path, &status) != 0) {
      note(true, "rebyte: %s: %s\n", path, std::strerror(errno));
      return;
    }
    mode = status.st_mode;
  }
  if (S_ISDIR(mode)) {
    if (walk_filter_takes(*walk.filter, below, true)) walk_directory(length, false);
  } else if (S_ISREG(mode)) {
    if (!walk_filter_takes(*walk.filter, below, false)) return;
    if (walk.identify_when_opened) {
      walk.visitor->file(path, look ? status.st_size : -1, device);
    } else if (walk_takes_identity(walk_identity_of(status), device)) {
      walk.visitor->file(path, status.st_size, device);
    }
  } else if (walk.verbosity >= 1 && walk_filter_takes(*walk.filter, below, false)) {
    note(false, "rebyte: %s: skipped, %s\n", path, kind_of(mode));
  }
}

// The directory at walk.path (length bytes); follow: it may be reached through a
// symbolic link (an operand). A directory reached before (a bind mount) is not walked again.
void walk_directory(std::size_t length, bool follow) {
  char* path = walk.path.data();
  const int fd =
      open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) {
    note(true, "rebyte: %s: %s\n", path, std::strerror(errno));
    if (fd >= 0) close(fd);
    return;
  }
  if (!walk.taken.insert(identity_of(status))) {
    close(fd);
    return;
  }
  Listing names;
  int read_errno = 0;
  for (;;) {
    const long got = syscall(SYS_getdents64, fd, entries.data(), entries.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      read_errno = got < 0 ? errno : 0;
      break;
    }
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const Entry*>(entries.data() + at);
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names.add(entry->d_name, entry->d_type);
      }
      at += entry->d_reclen;
    }
  }
  close(fd);
  if (read_errno != 0) {
    note(true, "rebyte: %s: %s\n", path, std::strerror(read_errno));
    return;
  }
  names.sort();
  const bool slash = length > 0 && path[length - 1] == '/';
  for (std::size_t k = 0; k < names.count; ++k) {
    const char* name = names.names[k];
    const std::size_t name_length = std::strlen(name);
    const std::size_t child = length + (slash ? 0 : 1) + name_length;
    if (child >= walk.path.size()) {
      path[length] = '\0';
      note(true, "rebyte: %s/%s: the path is too long\n", path, name);
      continue;
    }
    if (!slash) path[length] = '/';
    std::memcpy(path + length + (slash ? 0 : 1), name, name_length + 1);
    walk_entry(child, status.st_dev, Listing::type_of(name));
    path[length] = '\0';
  }
}

void walk_operand(const char* operand) {
  struct stat status {};
  if (!walk.recursive || stat(operand, &status) != 0 || !S_ISDIR(status.st_mode)) {
    // As without --recursive: opening it tells what is wrong with it.
    const bool regular = walk.recursive && S_ISREG(status.st_mode);
    if (regular && !walk.identify_when_opened &&
        !walk_takes_identity(walk_identity_of(status), WALK_OPERAND)) {
      return;
    }
    walk.visitor->file(operand, regular ? status.st_size : -1, WALK_OPERAND);
    return;
  }
  const std::size_t length = std::strlen(operand);
  if (length >= walk.path.size()) {
    note(true, "rebyte: %s: %s\n", operand, std::strerror(ENAMETOOLONG));
    return;
  }
  std::memcpy(walk.path.data(), operand, length + 1);
  walk.below = length + (length > 0 && operand[length - 1] == '/' ? 0 : 1);
  walk_directory(length, true);
}

// A mount point's path as /proc/self/mountinfo gives it: a space, tab, line end or
// backslash as \ and three octal digits. In place.
void unescape_mount_path(char* path) {
  char* to = path;
  for (const char* at = path; *at != '\0'; ++to) {
    if (at[0] == '\\' && at[1] >= '0' && at[1] <= '3' && at[2] >= '0' && at[2] <= '7' &&
        at[3] >= '0' && at[3] <= '7') {
      *to = static_cast<char>((at[1] - '0') * 64 + (at[2] - '0') * 8 + (at[3] - '0'));
      at += 4;
    } else {
      *to = *at++;
    }
  }
  *to = '\0';
}

// Whether path is the directory below or any path under it.
bool inside(const char* path, const char* below) {
  const std::size_t n = std::strlen(below);
  if (std::strncmp(path, below, n) != 0) return false;
  return path[n] == '\0' || path[n] == '/' || (n > 0 && below[n - 1] == '/');
}

// A file bind-mounted over another name of the same file system has the one identity
// and one link under both names, and the directory's device: nothing in the listing
// tells it from a file reached once. So the files mounted inside the walked trees are
// found in the mount table, once, and remembered like files of several links. Without
// /proc the walk goes on without them.
void find_mounted_files() {
  std::FILE* table = std::fopen("/proc/self/mountinfo", "re");
  if (table == nullptr) return;
  std::array<char*, 64> roots{};  // the walked trees' real paths
  int root_count = 0;
  for (int k = 0; k < walk.operand_count && root_count < static_cast<int>(roots.size()); ++k) {
    struct stat status {};
    if (stat(walk.operands[k], &status) != 0 || !S_ISDIR(status.st_mode)) continue;
    char* real = realpath(walk.operands[k], nullptr);
    if (real != nullptr) roots[static_cast<std::size_t>(root_count++)] = real;
  }
  char* line = nullptr;
  std::size_t room = 0;
  while (root_count > 0 && getline(&line, &room, table) >= 0) {
    // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...": the fifth field
    char* field = line;
    for (int k = 0; k < 4 && field != nullptr; ++k) {
      field = std::strchr(field, ' ');
      if (field != nullptr) ++field;
    }
    char* end = field == nullptr ? nullptr : std::strchr(field, ' ');
    if (end == nullptr) continue;
    *end = '\0';
    unescape_mount_path(field);
    bool under = false;
    for (int k = 0; k < root_count && !under; ++k) {
      under = inside(field, roots[static_cast<std::size_t>(k)]);
    }
    struct stat status {};
    if (under && stat(field, &status) == 0 && S_ISREG(status.st_mode)) {
      walk.mounted_files.insert(identity_of(status));
    }
  }
  std::free(line);
  for (int k = 0; k < root_count; ++k) std::free(roots[static_cast<std::size_t>(k)]);
  std::fclose(table);
}

}  // namespace

bool walk_filter_takes(const WalkFilter& filter, const char* below, bool directory) {
  bool taken = true;
  if (!directory) {
    for (int k = 0; k < filter.count; ++k) {
      const WalkGlob& glob = filter.globs[static_cast<std::size_t>(k)];
      const std::size_t n = std::strlen(glob.text);
      if (glob.include && (n == 0 || glob.text[n - 1] != '/')) taken = false;
    }
  }
  for (int k = 0; k < filter.count; ++k) {
    const WalkGlob& glob = filter.globs[static_cast<std::size_t>(k)];
    const std::size_t n = std::strlen(glob.text);
    const bool for_directories = n > 0 && glob.text[n - 1] == '/';
    if (for_directories != directory) continue;
    std::array<char, PATH_MAX> pattern{};
    if (n >= pattern.size()) continue;  // no path is that long
    std::memcpy(pattern.data(), glob.text, for_directories ? n - 1 : n);
    if (fnmatch(pattern.data(), below, 0) == 0) taken = glob.include;
  }
  return taken;
}

void walk_begin(char** operands, int operand_count, bool recursive, const WalkFilter& filter,
                int verbosity, bool identify_when_opened) {
  walk.operands = operands;
  walk.operand_count = operand_count;
  walk.recursive = recursive;
  walk.filter = &filter;
  walk.verbosity = verbosity;
  walk.identify_when_opened = identify_when_opened;
  walk.taken.clear();
  walk.operands_named.clear();
  walk.avoided.clear();
  walk.mounted_files.clear();
  if (!recursive) return;
  find_mounted_files();
  for (int k = 0; k < operand_count; ++k) {
    struct stat status {};
    if (stat(operands[k], &status) == 0 && S_ISREG(status.st_mode)) {
      walk.operands_named.insert({status.st_dev, status.st_ino});
    }
  }
}

void walk_avoid(int fd) {
  struct stat status {};
  if (walk.recursive && fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    walk.avoided.insert({status.st_dev, status.st_ino});
  }
}

void walk_operands(const WalkVisitor& visitor) {
  walk.visitor = &visitor;
  for (int k = 0; k < walk.operand_count; ++k) walk_operand(walk.operands[k]);
}

bool walk_takes_identity(const WalkIdentity& identity, WalkPlace place) {
  if (!walk.recursive) return true;  // every operand is taken as it is named
  if (walk_avoids(identity, place)) return false;
  const Identity key{identity.device, identity.inode};
  if (walk.taken.contains(key)) return false;
  // A file of one link on the directory's own device is reached once, unless an
  // operand names it too: only the others are remembered, keeping the set small.
  if (place == WALK_OPERAND || identity.links > 1 || identity.device != place ||
      walk.operands_named.contains(key) || walk.mounted_files.contains(key)) {
    walk.taken.insert(key);
  }
  return true;
}

bool walk_avoids(const WalkIdentity& identity, WalkPlace place) {
  return walk.recursive && place != WALK_OPERAND &&
         walk.avoided.contains({identity.device, identity.inode});
}
