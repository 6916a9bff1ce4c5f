// Editing files where they lie, through the built binary: --in-place (a new file
// renamed over the old one) and --overwrite (changed bytes written back), what
// each leaves on disk when it succeeds, refuses, fails or is killed.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "process_runner.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

class FileEditTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temporary_.path(); }
  void TearDown() override {
    if (!mount_point_.empty()) umount2(mount_point_.c_str(), MNT_DETACH);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::string write_file(const std::string& name, const std::string& content,
                         mode_t mode = 0644) const {
    const std::string file = path(name);
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    chmod(file.c_str(), mode);
    // Far in the past, so that a rewrite shows in the modification time.
    const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    utimensat(AT_FDCWD, file.c_str(), times, 0);
    return file;
  }

  // The names in the directory, for spotting temporary files left behind.
  std::vector<std::string> names(const std::string& directory = "") const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_ / directory)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  TempDir temporary_;  // removed with everything in it
  fs::path dir_;
  std::string mount_point_;
};

std::string read_file(const std::string& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  std::string content(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  return content;
}

struct stat status_of(const std::string& file) {
  struct stat status {};
  lstat(file.c_str(), &status);
  return status;
}

bool same_file_untouched(const struct stat& before, const struct stat& after) {
  return before.st_ino == after.st_ino && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec && before.st_size == after.st_size;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ------------------------------------------------------------- in-place ---
// clang-format off
struct InPlaceRow {
  const char* name;
  std::vector<std::string> options;  // before the file operand
  std::string before;
  std::string after;       // the content afterwards
  int status;
  bool rewritten;          // a new inode with the old mode; otherwise the same inode and mtime
  std::string backup;      // name of the backup beside the file, "" for none
  std::string err;         // a part of standard error ("" : it must be empty)
};

const std::vector<InPlaceRow> in_place_rows = {
  {"replaces",                 {"--in-place", "-s", "41", "-r", "42"},                 "xAyA", "xByB", 0, true,  "",      ""},
  {"deletes",                  {"--in-place", "-s", "41"},                             "xAyA", "xy",   0, true,  "",      ""},
  {"nothing found: untouched", {"--in-place", "-s", "5a", "-r", "42"},                 "xAyA", "xAyA", 1, false, "",      ""},
  {"backup of the old content",{"--in-place=.orig", "-s", "41", "-r", "42"},           "xAyA", "xByB", 0, true,  ".orig", ""},
  {"no backup when untouched", {"--in-place=.orig", "-s", "5a", "-r", "42"},           "xAyA", "xAyA", 1, false, "",      ""},
  {"expectation met",          {"--expect=2", "--in-place", "-s", "41", "-r", "42"},   "xAyA", "xByB", 0, true,  "",      ""},
  {"expectation missed",       {"--in-place=.orig", "--expect=1", "-s", "41", "-r", "42"}, "xAyA", "xAyA", 1, false, "", "expected 1 match, found 2"},
  {"-v: one line with the count", {"-v", "--in-place", "-s", "41", "-r", "42"},        "xAyA", "xByB", 0, true,  "",      "f.bin: 2 matches\n"},
};
// clang-format on

TEST_F(FileEditTest, InPlaceEditsOrLeavesTheFileAsItWas) {
  for (const auto& row : in_place_rows) {
    SCOPED_TRACE(row.name);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    fs::create_directory(dir_);
    const std::string file = write_file("f.bin", row.before, 0640);
    const struct stat before = status_of(file);
    std::vector<std::string> arguments = row.options;
    arguments.push_back(file);
    const ProcessResult result = run_rebyte(arguments);

    EXPECT_EQ(result.status, row.status);
    if (row.err.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_TRUE(contains(result.err, row.err)) << result.err;
    }
    EXPECT_EQ(read_file(file), row.after);
    const struct stat after = status_of(file);
    if (row.rewritten) {
      EXPECT_NE(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_gid, before.st_gid);
    } else {
      EXPECT_TRUE(same_file_untouched(before, after));
    }
    std::vector<std::string> expected_names = {"f.bin"};
    if (!row.backup.empty()) {
      expected_names.push_back("f.bin" + row.backup);
      EXPECT_EQ(read_file(file + row.backup), row.before);
      EXPECT_NE(status_of(file + row.backup).st_ino, before.st_ino) << "a copy, not a link";
    }
    EXPECT_EQ(names(), expected_names) << "no temporary file left";
  }
}

TEST_F(FileEditTest, InPlaceReplacesAnExistingBackup) {
  const std::string file = write_file("f.bin", "xAyA");
  write_file("f.bin~", "an older backup");
  const ProcessResult result = run_rebyte({"--in-place=~", "-s", "41", "-r", "42", file});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(file), "xByB");
  EXPECT_EQ(read_file(file + "~"), "xAyA");
  EXPECT_EQ(names(), (std::vector<std::string>{"f.bin", "f.bin~"}));
}

TEST_F(FileEditTest, InPlaceGoesOnAfterAFailingOperand) {
  const std::string a = write_file("a.bin", "A1");
  const std::string b = write_file("b.bin", "A2");
  fs::create_directory(path("dir"));
  const ProcessResult result =
      run_rebyte({"--in-place", "-s", "41", "-r", "42", a, path("missing.bin"), path("dir"), b});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(contains(result.err, "missing.bin: ")) << result.err;
  EXPECT_TRUE(contains(result.err, "dir: not a regular file")) << result.err;
  EXPECT_EQ(read_file(a), "B1");
  EXPECT_EQ(read_file(b), "B2");
}

TEST_F(FileEditTest, InPlaceFollowsASymbolicLinkAndKeepsIt) {
  const std::string target = write_file("real/f.bin", "xAyA", 0600);
  ASSERT_EQ(symlink("real/f.bin", path("link").c_str()), 0);
  const ProcessResult result =
      run_rebyte({"--in-place=.orig", "-s", "41", "-r", "42", path("link")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(S_ISLNK(status_of(path("link")).st_mode));
  EXPECT_EQ(read_file(target), "xByB");
  EXPECT_EQ((status_of(target).st_mode & 07777), 0600u);
  EXPECT_EQ(names("real"), (std::vector<std::string>{"f.bin", "f.bin.orig"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"link", "real"}));
}

// A refused or failed file is left exactly as it was; the message names it.
TEST_F(FileEditTest, RefusedFilesAreLeftAsTheyWere) {
  struct Case {
    const char* name;
    const char* mode;
    const char* err;
    void (*prepare)(const std::string& file);
  };
  // clang-format off
  const std::vector<Case> cases = {
    {"a second hard link",  "--in-place", "f.bin: has 2 hard links; renaming would split them: use --overwrite",
     [](const std::string& file) { link(file.c_str(), (file + ".other").c_str()); }},
    {"a backup that cannot be written", "--in-place=.d", "f.bin: cannot make its backup",
     [](const std::string& file) { fs::create_directories(file + ".d/inside"); }},
  };
  // clang-format on
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    fs::create_directory(dir_);
    const std::string file = write_file("f.bin", "xAyA");
    item.prepare(file);
    const std::vector<std::string> names_before = names();
    const struct stat before = status_of(file);
    const ProcessResult result = run_rebyte({item.mode, "-s", "41", "-r", "42", file});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, item.err)) << result.err;
    EXPECT_EQ(read_file(file), "xAyA");
    EXPECT_TRUE(same_file_untouched(before, status_of(file)));
    EXPECT_EQ(names(), names_before);
  }
}

TEST_F(FileEditTest, SpecialFilesAreRefused) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  fs::create_directory(path("dir"));
  // clang-format off
  const std::vector<std::vector<std::string>> cases = {
    {"--in-place", path("fifo"), "fifo: not a regular file"},
    {"--in-place", path("dir"),  "dir: not a regular file"},
    {"--overwrite", path("fifo"), "fifo: not seekable"},
    {"--overwrite", path("dir"),  "dir: cannot open for reading and writing: Is a directory"},
  };
  // clang-format on
  for (const auto& item : cases) {
    SCOPED_TRACE(item[0] + " " + item[1]);
    ProcessOptions options;
    options.timeout_seconds = 20;  // a FIFO opened for reading would wait for a writer
    const ProcessResult result = run_rebyte({item[0], "-s", "41", "-r", "42", item[1]}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, item[2])) << result.err;
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"dir", "fifo"}));
  EXPECT_TRUE(fs::is_empty(path("dir")));
}

// A read that fails midway (here at once: the process's own memory at address 0).
TEST_F(FileEditTest, AReadErrorIsReportedNamingTheFile) {
  if (access("/proc/self/mem", F_OK) != 0) GTEST_SKIP() << "no /proc here";
  const ProcessResult result =
      run_rebyte({"--overwrite", "-s", "41", "-r", "42", "/proc/self/mem"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "rebyte: /proc/self/mem: read error: Input/output error\n");
}

TEST_F(FileEditTest, ACombinationWithAnotherModeIsRefused) {
  const std::string file = write_file("f.bin", "xAyA");
  const ProcessResult result =
      run_rebyte({"--in-place", "--overwrite", "-s", "41", "-r", "42", file});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err, "");
  EXPECT_EQ(read_file(file), "xAyA");
}

// ---------------------------------------------------------- spawned runs ---
// A run that the test can kill, or that runs as another user.
struct SpawnOptions {
  uid_t user = static_cast<uid_t>(-1);  // when set, the child runs as this user and group
  std::string standard_error_file;      // "" : /dev/null
  int standard_error_fd = -1;           // when >= 0, the child's standard error
};

pid_t spawn_rebyte(const std::vector<std::string>& arguments, const SpawnOptions& spawn = {}) {
  std::vector<std::string> storage{rebyte_path()};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child != 0) return child;
  for (const int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) signal(signal_number, SIG_DFL);
  const int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  int err = null;
  if (spawn.standard_error_fd >= 0) err = spawn.standard_error_fd;
  if (!spawn.standard_error_file.empty()) {
    err = open(spawn.standard_error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  }
  dup2(err, 2);
  if (spawn.user != static_cast<uid_t>(-1)) {
    if (setgroups(0, nullptr) != 0 || setgid(spawn.user) != 0 || setuid(spawn.user) != 0)
      _exit(126);
  }
  execv(argv[0], argv.data());
  _exit(127);
}

// The exit status, or 128 + the signal that ended it.
int wait_for(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A file the user may not write is refused; as root, the run is made as "nobody"
// so that the permissions apply.
TEST_F(FileEditTest, AFileTheUserMayNotWriteIsRefused) {
  const bool root = geteuid() == 0;
  constexpr uid_t nobody = 65534;
  // clang-format off
  struct Case { const char* name; mode_t file_mode; mode_t dir_mode; const char* err; };
  const std::vector<Case> cases = {
    {"read-only file",          0444, 0777, "f.bin: not writable: Permission denied"},
    {"read-only directory",     0666, 0555, "f.bin: cannot create a file in its directory"},
  };
  // clang-format on
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    const std::string sub = path(item.name);
    fs::create_directory(sub);
    const std::string file = write_file(std::string(item.name) + "/f.bin", "xAyA", item.file_mode);
    chmod(dir_.c_str(), 0755);
    chmod(sub.c_str(), item.dir_mode);
    const struct stat before = status_of(file);
    const std::string err = path(std::string(item.name) + ".err");
    chmod(dir_.c_str(), 0777);
    SpawnOptions options;
    options.standard_error_file = err;
    if (root) options.user = nobody;
    const int status =
        wait_for(spawn_rebyte({"--in-place", "-s", "41", "-r", "42", file}, options));
    chmod(sub.c_str(), 0755);
    chmod(dir_.c_str(), 0700);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(contains(read_file(err), item.err)) << read_file(err);
    EXPECT_EQ(read_file(file), "xAyA");
    EXPECT_TRUE(same_file_untouched(before, status_of(file)));
    EXPECT_EQ(names(item.name), (std::vector<std::string>{"f.bin"}));
  }
}

// Bytes that look random, the same on every run, with the byte 41 among them.
std::string noise(std::size_t size, std::uint32_t seed) {
  std::string text(size, '\0');
  std::uint64_t state = seed;
  for (auto& c : text) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>(state >> 56);
  }
  return text;
}

std::string replaced(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

// Killed at any moment, --in-place leaves the old content or the new one, whole.
// kill -9 may leave the temporary file (nothing can remove it); a catchable signal
// must not.
TEST_F(FileEditTest, KilledAtAnyMomentTheFileIsOldOrNewAndWhole) {
  const std::string old_content = noise(64 << 20, 1);
  const std::string new_content = replaced(old_content, 'A', 'B');
  const std::string file = path("big.bin");
  const std::vector<std::string> arguments = {"--in-place", "-s", "41", "-r", "42", file};

  // The longest of a few whole runs, prepared as the killed ones are.
  std::chrono::steady_clock::duration whole_run{};
  for (int run = 0; run < 3; ++run) {
    write_file("big.bin", old_content);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(wait_for(spawn_rebyte(arguments)), 0);
    whole_run = std::max(whole_run, std::chrono::steady_clock::now() - start);
    ASSERT_EQ(read_file(file), new_content);
  }
  std::random_device entropy;
  const unsigned seed = entropy();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const auto longest = std::chrono::duration_cast<std::chrono::microseconds>(whole_run * 1.5);
  std::uniform_int_distribution<long> moment(0, longest.count());
  for (const int signal_number : {SIGKILL, SIGTERM, SIGINT}) {
    int old_seen = 0, new_seen = 0, temporaries_left = 0;
    const int runs = signal_number == SIGKILL ? 30 : 10;
    for (int run = 0; run < runs; ++run) {
      write_file("big.bin", old_content);
      const pid_t child = spawn_rebyte(arguments);
      std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
      kill(child, signal_number);
      const int status = wait_for(child);
      const std::string content = read_file(file);
      const bool is_old = content == old_content;
      const bool is_new = content == new_content;
      ASSERT_TRUE(is_old || is_new) << "signal " << signal_number << ", run " << run;
      if (status == 0) {
        EXPECT_TRUE(is_new);
      }
      old_seen += is_old;
      new_seen += is_new;
      for (const auto& name : names()) {
        if (name == "big.bin") continue;
        ++temporaries_left;
        EXPECT_EQ(signal_number, SIGKILL) << "left behind: " << name;
        EXPECT_EQ(name.rfind(".big.bin.", 0), 0u) << name;
        fs::remove(path(name));
      }
    }
    std::printf(
        "signal %d within %ld us: %d runs ended with the old content, %d with the new; %d "
        "temporary files left\n",
        signal_number, static_cast<long>(longest.count()), old_seen, new_seen, temporaries_left);
  }
}

// On a full file system the new content cannot be written: the original stays whole and
// the temporary file goes. --overwrite needs no room and still works there.
TEST_F(FileEditTest, AFullFileSystemLeavesTheOriginalWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  mount_point_ = path("small");
  fs::create_directory(mount_point_);
  if (mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=1m") != 0) {
    mount_point_.clear();
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  const std::string content = noise(700 << 10, 2);
  const std::string file = write_file("small/f.bin", content);
  const struct stat before = status_of(file);
  ProcessResult result = run_rebyte({"--in-place=.orig", "-s", "41", "-r", "42", file});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(contains(result.err, "f.bin: cannot write the new content: No space left on device"))
      << result.err;
  EXPECT_EQ(read_file(file), content);
  EXPECT_TRUE(same_file_untouched(before, status_of(file)));
  EXPECT_EQ(names("small"), (std::vector<std::string>{"f.bin"}));

  result = run_rebyte({"--overwrite", "-s", "41", "-r", "42", file});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(file), replaced(content, 'A', 'B'));
  EXPECT_EQ(status_of(file).st_ino, before.st_ino);
}

// ------------------------------------------------------------ overwrite ---
TEST_F(FileEditTest, OverwriteKeepsTheInodeAndItsLinks) {
  // clang-format off
  struct Case { const char* name; std::vector<std::string> options; const char* after; int status; bool touched; const char* err; };
  const std::vector<Case> cases = {
    {"patches",                 {"-s", "41", "-r", "42"},                 "xByB", 0, true,  ""},
    {"nothing found",           {"-s", "5a", "-r", "42"},                 "xAyA", 1, false, ""},
    {"identical bytes",         {"-s", "41", "-r", "41"},                 "xAyA", 0, false, ""},
    {"expectation missed",      {"--expect=1", "-s", "41", "-r", "42"},   "xAyA", 1, false, "expected 1 match, found 2"},
    {"expectation met",         {"--expect=2", "-s", "41", "-r", "42"},   "xByB", 0, true,  ""},
    {"-v: one line",            {"-v", "-s", "79", "-r", "59"},           "xAYA", 0, true,  "f.bin: 1 match\n"},
  };
  // clang-format on
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    fs::create_directory(dir_);
    const std::string file = write_file("f.bin", "xAyA", 0640);
    ASSERT_EQ(link(file.c_str(), path("other").c_str()), 0);
    const struct stat before = status_of(file);
    std::vector<std::string> arguments = {"--overwrite"};
    arguments.insert(arguments.end(), item.options.begin(), item.options.end());
    arguments.push_back(file);
    const ProcessResult result = run_rebyte(arguments);
    EXPECT_EQ(result.status, item.status);
    if (item.err[0] == '\0') {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_TRUE(contains(result.err, item.err)) << result.err;
    }
    EXPECT_EQ(read_file(path("other")), item.after);
    const struct stat after = status_of(file);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec != before.st_mtim.tv_sec, item.touched);
  }
}

// ------------------------------------------------------------- progress ---
TEST_F(FileEditTest, ProgressEndsWithAPlainLineWhenNotOnATerminal) {
  const std::string a = write_file("a.bin", std::string(3072, 'A'));
  const std::string b = write_file("b.bin", "xyz");
  const ProcessResult result =
      run_rebyte({"--progress", "--in-place", "-s", "41", "-r", "42", a, b});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string a_line = "rebyte: " + a + ": 3.0 KiB of 3.0 KiB (100%), ";
  const std::string b_line = "rebyte: " + b + ": 3 B of 3 B (100%), ";
  ASSERT_TRUE(contains(result.err, a_line)) << result.err;
  ASSERT_TRUE(contains(result.err, b_line)) << result.err;
  EXPECT_LT(result.err.find(a_line), result.err.find(b_line));
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
  EXPECT_TRUE(contains(result.err, " elapsed\n")) << result.err;
  EXPECT_EQ(result.err.find('\r'), std::string::npos);
}

TEST_F(FileEditTest, ProgressRedrawsOneLineOnATerminal) {
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
    GTEST_SKIP() << "no pseudo-terminal here";
  }
  const int side = open(ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(side, 0);
  // Long enough for several redraws: reading 1 GiB of holes in a sparse file.
  const std::string file = path("sparse.bin");
  write_file("sparse.bin", "");
  ASSERT_EQ(truncate(file.c_str(), std::int64_t{1} << 30), 0);
  SpawnOptions options;
  options.standard_error_fd = side;
  const pid_t child =
      spawn_rebyte({"--progress", "--overwrite", "-s", "41", "-r", "42", file}, options);
  close(side);
  std::string shown;
  std::array<char, 4096> chunk{};
  for (ssize_t n; (n = read(terminal, chunk.data(), chunk.size())) > 0;)
    shown.append(chunk.data(), static_cast<std::size_t>(n));
  close(terminal);
  EXPECT_EQ(wait_for(child), 1);  // nothing found
  const std::string line = "\rrebyte: " + file + ": ";
  ASSERT_TRUE(contains(shown, line)) << shown;
  EXPECT_TRUE(contains(shown, " of 1.0 GiB (")) << shown;
  EXPECT_TRUE(contains(shown, " left")) << shown;
  EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
  // The line is cleared at the end: a return, blanks over all of it, a return.
  ASSERT_EQ(shown.back(), '\r');
  const std::size_t clear_start = shown.rfind('\r', shown.size() - 2);
  const std::string blanks = shown.substr(clear_start + 1, shown.size() - clear_start - 2);
  EXPECT_EQ(blanks.find_first_not_of(' '), std::string::npos) << blanks;
  const std::size_t last_draw = shown.rfind(line);
  std::string last_text = shown.substr(last_draw + 1, clear_start - last_draw - 1);
  last_text.erase(last_text.find_last_not_of(' ') + 1);
  EXPECT_GE(blanks.size(), last_text.size()) << last_text;
}

}  // namespace
