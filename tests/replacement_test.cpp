// files/ Replacement, the one way a file is replaced: the temporary beside the file is
// the run's until commit() puts it in the file's place; a scope left before that (the
// destructor, abandon()) leaves nothing behind. A run ended by fail() with one live is
// tested through the binary (fault_test.cpp: "-o under --expect" rows).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "files/file_edit.h"
#include "test_support.h"

namespace {

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

void write_all(int fd, const std::string& text) {
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

mode_t mode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

TEST(ReplacementTest, UncommittedItLeavesTheFileAndItsDirectoryAsTheyWere) {
  TempDir dir;
  const std::string file = dir / "f";
  write_file(file, "old");
  for (const bool explicit_abandon : {false, true}) {
    {
      Replacement replacement;
      ASSERT_TRUE(replacement.begin(file.c_str()));
      ASSERT_GE(replacement.fd(), 0);
      // The temporary beside it has no name until it is committed.
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
      write_all(replacement.fd(), "new");
      if (explicit_abandon) {
        replacement.abandon();
        EXPECT_EQ(replacement.fd(), -1);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
      }
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
    EXPECT_EQ(read_file(file), "old");
  }
  {
    // A file that does not exist yet is not made.
    Replacement replacement;
    ASSERT_TRUE(replacement.begin((dir / "g").c_str()));
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
}

TEST(ReplacementTest, CommitPutsTheNewContentInPlaceWithTheOldMode) {
  TempDir dir;
  const std::string file = dir / "f";
  write_file(file, "old");
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  {
    Replacement replacement;
    ASSERT_TRUE(replacement.begin(file.c_str()));
    // Written through a stream of its own, closed before the commit.
    std::FILE* stream = replacement.open_stream();
    ASSERT_NE(stream, nullptr);
    ASSERT_GE(std::fputs("new content", stream), 0);
    ASSERT_EQ(std::fclose(stream), 0);
    ASSERT_TRUE(replacement.commit());
    EXPECT_EQ(replacement.fd(), -1);
  }
  EXPECT_EQ(read_file(file), "new content");
  EXPECT_EQ(mode_of(file), 0640u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});

  // A new file gets the mode a plain -o gives it.
  const mode_t mask = umask(022);
  {
    Replacement replacement;
    ASSERT_TRUE(replacement.begin((dir / "g").c_str()));
    write_all(replacement.fd(), "made");
    ASSERT_TRUE(replacement.commit());
  }
  umask(mask);
  EXPECT_EQ(read_file(dir / "g"), "made");
  EXPECT_EQ(mode_of(dir / "g"), 0644u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"f", "g"}));
}

TEST(ReplacementTest, AFileOfSeveralLinksIsRefusedAndNothingIsMade) {
  TempDir dir;
  write_file(dir / "f", "old");
  ASSERT_EQ(link((dir / "f").c_str(), (dir / "h").c_str()), 0);
  testing::internal::CaptureStderr();
  Replacement replacement;
  EXPECT_FALSE(replacement.begin((dir / "f").c_str()));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("has 2 hard links; renaming would split them"), std::string::npos) << said;
  EXPECT_EQ(replacement.fd(), -1);
  EXPECT_EQ(replacement.open_stream(), nullptr);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"f", "h"}));
}

}  // namespace
