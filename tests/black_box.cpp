#include "black_box.h"

#include <gtest/gtest.h>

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

File hard_link(std::string name, std::string target) {
  return {std::move(name), std::move(target), FileKind::hard_link};
}

File symbolic_link(std::string name, std::string target) {
  return {std::move(name), std::move(target), FileKind::symbolic_link};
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
  const std::size_t at = std::min(pattern.find(line_wildcard), pattern.find(any_wildcard));
  if (at == std::string_view::npos) return pattern == text;
  if (text.substr(0, at) != pattern.substr(0, at)) return false;
  const bool any = pattern.substr(at, any_wildcard.size()) == any_wildcard;
  pattern.remove_prefix(at + (any ? any_wildcard.size() : line_wildcard.size()));
  text.remove_prefix(at);
  for (std::size_t length = 0; length <= text.size(); ++length) {
    if (matches_from(pattern, text.substr(length))) return true;
    if (!any && length < text.size() && text[length] == '\n') return false;
  }
  return false;
}

std::string substituted(std::string text, const std::string& dir) {
  for (const auto& [mark, value] :
       {std::pair<std::string, std::string>{"{dir}", dir}, {"{program}", rebyte_path()}}) {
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
    EXPECT_EQ(actual, pattern) << what;
  }
}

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
    if (entry.is_symlink()) {
      contents.files[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      contents.directories.insert(name);
    } else {
      contents.files[name] = read_file(entry.path().string());
    }
  }
  return contents;
}

void add_parent_directories(const std::string& name, std::set<std::string>& directories) {
  for (fs::path parent = fs::path(name).parent_path(); !parent.empty();
       parent = parent.parent_path()) {
    directories.insert(parent.string());
  }
}

void make_files(const std::string& dir, const std::vector<File>& files) {
  for (const File& file : files) {
    const std::string path = dir + "/" + file.name;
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
      case FileKind::absent:
        break;
    }
  }
}

Contents expected_contents(const Row& row) {
  Contents expected;
  for (const File& file : row.files_before) {
    add_parent_directories(file.name, expected.directories);
    if (file.kind == FileKind::regular) expected.files[file.name] = file.content;
    if (file.kind == FileKind::hard_link) expected.files[file.name] = expected.files[file.content];
    if (file.kind == FileKind::symbolic_link) expected.files[file.name] = "-> " + file.content;
  }
  for (const File& file : row.files_after) {
    if (file.kind == FileKind::absent) {
      expected.files.erase(file.name);
    } else {
      add_parent_directories(file.name, expected.directories);
      expected.files[file.name] = file.content;
    }
  }
  return expected;
}

void expect_contents(const Contents& actual, const Contents& expected) {
  for (const auto& [name, content] : expected.files) {
    const auto found = actual.files.find(name);
    if (found == actual.files.end()) {
      ADD_FAILURE() << "missing file " << name;
    } else {
      EXPECT_EQ(found->second, content) << "content of " << name;
    }
  }
  for (const auto& [name, content] : actual.files) {
    EXPECT_TRUE(expected.files.count(name) != 0) << "unexpected file " << name;
  }
  EXPECT_EQ(actual.directories, expected.directories);
}

}  // namespace

bool matches_pattern(const std::string& pattern, const std::string& text) {
  return matches_from(pattern, text);
}

void run_row(const Row& row) {
  SCOPED_TRACE(row.name);
  const TempDir dir;
  make_files(dir.path(), row.files_before);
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
  expect_contents(contents_of(dir.path()), expected_contents(row));
}

void run_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) run_row(row);
}
