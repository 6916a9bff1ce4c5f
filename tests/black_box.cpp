/*
 * Runs each table row against the built binary and checks everything it left behind. run_row makes
 * the row's files in a temporary directory, records their status, runs the binary there with the
 * marks in its arguments replaced, and compares status, output and files with the row. The order
 * after the run matters: file details are checked while modes are as the run left them, then
 * directories are opened up so that their contents can be read. What must exist is worked out from
 * the files before with the files after applied on top. A row whose owners, attributes or options
 * cannot be had is skipped instead of failed.
 */
#include "black_box.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "test_support.h"

namespace fs = std::filesystem;

File absent(std::string name) {
  return {std::move(name), "", FileKind::absent};
}

// The target is kept in content and is relative to the row's directory; it must be listed before
// the link, since files are made in list order.
File hard_link(std::string name, std::string target) {
  return {std::move(name), std::move(target), FileKind::hard_link};
}

// The target is stored in the link as given, so a relative one resolves from the link's own
// directory, not from the row's.
File symbolic_link(std::string name, std::string target) {
  return {std::move(name), std::move(target), FileKind::symbolic_link};
}

File directory(std::string name, int mode) {
  return {.name = std::move(name), .content = "", .kind = FileKind::directory, .mode = mode};
}

File fifo(std::string name) {
  return {std::move(name), "", FileKind::fifo};
}

namespace {

constexpr std::string_view line_wildcard = "<*>";
constexpr std::string_view any_wildcard = "<**>";

bool has_wildcard(const std::string& pattern) {
  return pattern.find(line_wildcard) != std::string::npos ||
         pattern.find(any_wildcard) != std::string::npos;
}

// Literal stretches are compared in one go; only a wildcard tries its possible lengths.
bool matches_from(std::string_view pattern, std::string_view text) {
  // npos is the largest size_t, so the minimum is the first wildcard of either kind, and npos only
  // when there is none. Neither mark contains the other, so the two searches cannot stop at the
  // same place.
  const std::size_t at = std::min(pattern.find(line_wildcard), pattern.find(any_wildcard));
  if (at == std::string_view::npos) return pattern == text;
  if (text.substr(0, at) != pattern.substr(0, at)) return false;
  const bool any = pattern.substr(at, any_wildcard.size()) == any_wildcard;
  pattern.remove_prefix(at + (any ? any_wildcard.size() : line_wildcard.size()));
  text.remove_prefix(at);
  // The length runs up to and including text.size(), so a wildcard may match nothing or all the
  // rest.
  for (std::size_t length = 0; length <= text.size(); ++length) {
    if (matches_from(pattern, text.substr(length))) return true;
    // Tested after the attempt, so "<*>" may end just before a newline but never take it in:
    // "a<*>" against "abc\n" tries the rests "bc\n", "c\n" and "\n", then gives up.
    if (!any && length < text.size() && text[length] == '\n') return false;
  }
  return false;
}

std::string substituted(std::string text, const std::string& dir) {
  for (const auto& [mark, value] :
       {std::pair<std::string, std::string>{"{dir}", dir}, {"{program}", rebyte_path()}}) {
    // The search resumes behind the inserted value, so a value that itself contained the mark
    // could not make the loop endless.
    for (std::size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

void expect_text(const char* what, const std::string& pattern, const std::string& actual) {
  if (has_wildcard(pattern)) {
    EXPECT_TRUE(matches_pattern(pattern, actual)) << what << ", expected:\n"
                                                  << pattern << "\nactual:\n"
                                                  << actual;
  } else {
    // Without wildcards the plain comparison is used, because its failure message shows how the
    // two texts differ.
    EXPECT_EQ(actual, pattern) << what;
  }
}

// What stands for a FIFO's content: it is not read.
const std::string fifo_content = "<a FIFO>";

// What a directory holds: each regular file's content, each link's "-> target", and the
// set of directories, all named relative to it.
struct Contents {
  std::map<std::string, std::string> files;
  std::set<std::string> directories;
};

Contents contents_of(const fs::path& root) {
  Contents contents;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    // Links come first because is_fifo and is_directory follow them: a link to a directory would
    // otherwise be recorded as a directory.
    if (entry.is_symlink()) {
      contents.files[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_fifo()) {
      // Opening a FIFO for reading would block until something opened it for writing.
      contents.files[name] = fifo_content;
    } else if (entry.is_directory()) {
      contents.directories.insert(name);
    } else {
      contents.files[name] = read_file(entry.path().string());
    }
  }
  return contents;
}

// Adds the parents of a name but not the name itself: "a/b/c" gives "a/b" and "a". A caller that
// wants the directory too passes "a/b/.". The name must be relative, as the parent of "/" is "/"
// and the loop would not end.
void add_parent_directories(const std::string& name, std::set<std::string>& directories) {
  for (fs::path parent = fs::path(name).parent_path(); !parent.empty();
       parent = parent.parent_path()) {
    directories.insert(parent.string());
  }
}

// Far in the past, so that a rewrite shows in the modification time.
constexpr timespec LONG_AGO = {1'000'000'000, 0};

// Why the files cannot be made as the row describes ("" when they were).
std::string make_files(const std::string& dir, const std::vector<File>& files) {
  for (const File& file : files) {
    const std::string path = file.name == "." ? dir : dir + "/" + file.name;
    switch (file.kind) {
      case FileKind::regular:
        write_file(path, file.content);
        break;
      case FileKind::hard_link:
        fs::create_hard_link(dir + "/" + file.content, path);
        break;
      case FileKind::symbolic_link:
        fs::create_symlink(file.content, path);
        break;
      case FileKind::directory:
        // An existing directory is accepted here, so a row can list a directory after the files in
        // it. It has to when the directory's mode would forbid creating them.
        fs::create_directories(path);
        break;
      case FileKind::fifo:
        if (mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + path);
        break;
      case FileKind::absent:
        break;
    }
    // Links stop here because chown and chmod on their path would act on the target, whose own
    // entry describes it.
    if (file.kind != FileKind::regular && file.kind != FileKind::directory) continue;
    // The owner first (it clears set-id bits and file capabilities), the mode last.
    if ((file.uid >= 0 || file.gid >= 0) &&
        chown(path.c_str(), static_cast<uid_t>(file.uid), static_cast<gid_t>(file.gid)) != 0) {
      // Returned, not thrown, so that run_row skips the row: changing owners usually needs
      // privileges. An id left at -1 tells chown to keep that one.
      return "cannot give " + file.name + " its owner: " + std::strerror(errno);
    }
    for (const auto& [name, value] : file.xattrs) {
      if (setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
        return "cannot set the extended attribute " + name + " here: " + std::strerror(errno);
      }
    }
    // Setting a user attribute needs write permission on the file, another reason for a read-only
    // mode to come after the attributes.
    if (file.mode >= 0 && chmod(path.c_str(), static_cast<mode_t>(file.mode)) != 0) {
      throw std::runtime_error("chmod " + path);
    }
    const timespec times[2] = {LONG_AGO, LONG_AGO};
    if (file.kind == FileKind::regular) utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  return "";
}

Contents expected_contents(const Row& row) {
  Contents expected;
  for (const File& file : row.files_before) {
    add_parent_directories(file.name, expected.directories);
    if (file.kind == FileKind::regular) expected.files[file.name] = file.content;
    // The content is copied from the target's entry, which must come earlier in the list. The
    // names are independent from here on: if the run changes the data both share, files_after must
    // list each name.
    if (file.kind == FileKind::hard_link) expected.files[file.name] = expected.files[file.content];
    if (file.kind == FileKind::symbolic_link) expected.files[file.name] = "-> " + file.content;
    if (file.kind == FileKind::fifo) expected.files[file.name] = fifo_content;
    if (file.kind == FileKind::directory && file.name != ".") {
      // "d/." has the parent "d", so the directory itself is added with its parents. "." is left
      // out because contents_of never lists the root.
      add_parent_directories(file.name + "/.", expected.directories);
    }
  }
  for (const File& file : row.files_after) {
    if (file.kind == FileKind::absent) {
      // Only the file goes; its parent directories are still expected to exist.
      expected.files.erase(file.name);
    } else if (file.kind == FileKind::directory) {
      add_parent_directories(file.name + "/.", expected.directories);
    } else {
      add_parent_directories(file.name, expected.directories);
      expected.files[file.name] = file.content;
    }
  }
  return expected;
}

void expect_contents(const Contents& actual, const Contents& expected) {
  std::set<std::string> matched;
  for (const auto& [name, content] : expected.files) {
    // Exact names are settled first, so that a wildcard cannot take a file that the row names
    // outright.
    if (name.find(line_wildcard) != std::string::npos) continue;
    const auto found = actual.files.find(name);
    if (found == actual.files.end()) {
      ADD_FAILURE() << "missing file " << name;
    } else {
      matched.insert(name);
      EXPECT_EQ(found->second, content) << "content of " << name;
    }
  }
  // Each name with a wildcard takes one file that no other name took.
  for (const auto& [pattern, content] : expected.files) {
    // Patterns are map keys, so the same pattern listed twice still stands for one file.
    if (pattern.find(line_wildcard) == std::string::npos) continue;
    bool found = false;
    for (const auto& [name, actual_content] : actual.files) {
      if (matched.count(name) != 0 || !matches_pattern(pattern, name)) continue;
      matched.insert(name);
      found = true;
      EXPECT_EQ(actual_content, content) << "content of " << name;
      // One pattern accounts for one file; a second file that fits it is reported as unexpected
      // below.
      break;
    }
    EXPECT_TRUE(found) << "no file " << pattern;
  }
  for (const auto& [name, content] : actual.files) {
    EXPECT_TRUE(matched.count(name) != 0) << "unexpected file " << name;
  }
  EXPECT_EQ(actual.directories, expected.directories);
}

// Uses lstat, so a link is described itself, not its target. A path that cannot be examined gives
// an all-zero status.
struct stat status_of(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) status.st_ino = 0;
  return status;
}

// A missing attribute and an empty one both give "", which is why an empty value in a row can mean
// that the attribute must not be there.
std::string attribute_of(const std::string& path, const std::string& name) {
  std::string value(65536, '\0');
  const ssize_t n = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
  value.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return value;
}

// The checks of the files after beyond their content.
void expect_file_details(const std::string& dir, const std::vector<File>& files_after,
                         const std::map<std::string, struct stat>& before) {
  for (const File& file : files_after) {
    // A wildcard name gives no path to examine, so only its content is checked, in
    // expect_contents.
    if (file.kind == FileKind::absent || file.name.find(line_wildcard) != std::string::npos) {
      continue;
    }
    SCOPED_TRACE(file.name);
    const std::string path = file.name == "." ? dir : dir + "/" + file.name;
    const struct stat now = status_of(path);
    if (file.mode >= 0) {
      // The mask drops the file type bits that st_mode also carries.
      EXPECT_EQ(now.st_mode & 07777, static_cast<mode_t>(file.mode)) << std::oct << now.st_mode;
    }
    if (file.links >= 0) {
      EXPECT_EQ(now.st_nlink, static_cast<nlink_t>(file.links)) << "hard links";
    }
    if (file.uid >= 0) {
      EXPECT_EQ(now.st_uid, static_cast<uid_t>(file.uid));
    }
    if (file.gid >= 0) {
      EXPECT_EQ(now.st_gid, static_cast<gid_t>(file.gid));
    }
    for (const auto& [name, value] : file.xattrs) {
      EXPECT_EQ(attribute_of(path, name), value) << "extended attribute " << name;
    }
    // Only the inode and modification time checks need the earlier status, so only they require
    // the file to be in files_before as well.
    if (file.inode == Inode::any && !file.mtime_kept) continue;
    const auto old = before.find(file.name);
    if (old == before.end()) {
      ADD_FAILURE() << "no file " << file.name << " before the run to compare with";
      continue;
    }
    if (file.inode == Inode::same) {
      EXPECT_EQ(now.st_ino, old->second.st_ino) << "the same inode";
    }
    if (file.inode == Inode::fresh) {
      EXPECT_NE(now.st_ino, old->second.st_ino) << "a new inode";
    }
    if (file.mtime_kept) {
      EXPECT_EQ(now.st_mtim.tv_sec, old->second.st_mtim.tv_sec) << "the modification time";
      EXPECT_EQ(now.st_mtim.tv_nsec, old->second.st_mtim.tv_nsec) << "the modification time";
    }
  }
}

// Lets the runner read and remove what a row made unreadable or unwritable.
void open_up_directories(const std::string& dir) {
  // The top directory comes first, since the iterator has to open it.
  chmod(dir.c_str(), 0700);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // The iterator enters a directory only when it advances, so the new mode is in place by then.
    // Links are left alone because chmod would change their target, which may lie outside this
    // directory.
    if (entry.is_directory() && !entry.is_symlink()) chmod(entry.path().c_str(), 0700);
  }
}

}  // namespace

bool matches_pattern(const std::string& pattern, const std::string& text) {
  return matches_from(pattern, text);
}

void run_row(const Row& row) {
  SCOPED_TRACE(row.name);
  const std::string lack = what_options_lack(row.options);
  if (!lack.empty()) GTEST_SKIP() << row.name << ": " << lack;
  const TempDir dir;
  const std::string unmade = make_files(dir.path(), row.files_before);
  if (!unmade.empty()) GTEST_SKIP() << row.name << ": " << unmade;
  bool mode_given = false;
  for (const File& file : row.files_before) mode_given = mode_given || file.name == ".";
  // Another user needs search permission on the directory to reach the files in it by name.
  if (row.options.user >= 0 && !mode_given) chmod(dir.path().c_str(), 0755);
  std::map<std::string, struct stat> before;
  for (const File& file : row.files_before) {
    // Taken after all files are made, so that later hard links are counted, and before the run can
    // touch anything.
    before[file.name] = status_of(file.name == "." ? dir.path() : dir / file.name);
  }
  std::vector<std::string> arguments;
  for (const std::string& argument : row.arguments) {
    arguments.push_back(substituted(argument, dir.path()));
  }
  ProcessOptions options = row.options;
  options.standard_input = row.standard_input;
  options.working_directory = dir.path();
  options.timeout_seconds = 60;
  options.standard_input_file = substituted(options.standard_input_file, dir.path());
  options.standard_output_file = substituted(options.standard_output_file, dir.path());
  const ProcessResult result = run_rebyte(arguments, options);

  EXPECT_FALSE(result.timed_out) << "the run was killed after " << options.timeout_seconds << " s";
  EXPECT_EQ(result.status, row.status) << result.err;
  expect_text("standard output", substituted(row.expected_out, dir.path()), result.out);
  expect_text("standard error", substituted(row.expected_err, dir.path()), result.err);
  // Must precede open_up_directories, which sets directory modes to 0700 and would spoil the mode
  // checks.
  expect_file_details(dir.path(), row.files_after, before);
  open_up_directories(dir.path());
  expect_contents(contents_of(dir.path()), expected_contents(row));
}

void run_rows(const std::vector<Row>& rows) {
  // A skip returns from run_row only, so the rows after it still run.
  for (const Row& row : rows) run_row(row);
}
