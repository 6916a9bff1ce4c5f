/*
 * Builds the bytes and files that tests work with. Hex text goes through hex_bytes for both the
 * string and the vector form, and read_file also loads the usage text, the one value kept between
 * calls. A failure to create or write a file surfaces as an exception, while a failed removal of a
 * temporary directory stays silent.
 */
#include "test_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place, so this must be a writable array.
  char name[] = "/tmp/rebyte-test-XXXXXX";
  if (mkdtemp(name) == nullptr) throw std::runtime_error("cannot make a temporary directory");
  path_ = name;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw, which from a destructor would end the
  // program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string hex_bytes(const std::string& digits) {
  std::string pairs, bytes;
  for (char c : digits) {
    if (c != ' ') pairs += c;
  }
  if (pairs.size() % 2 != 0) throw std::invalid_argument("odd hex digit count: " + digits);
  for (std::size_t k = 0; k < pairs.size(); k += 2) {
    bytes += static_cast<char>(std::stoi(pairs.substr(k, 2), nullptr, 16));
  }
  return bytes;
}

std::string repeat(const std::string& text, std::size_t times) {
  std::string result;
  result.reserve(text.size() * times);
  for (std::size_t k = 0; k < times; ++k) result += text;
  return result;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& content) {
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  // Closing flushes what is still buffered, so the check must come after it to see a late write
  // error.
  file.close();
  if (!file) throw std::runtime_error("cannot write " + path);
}

void write_sparse_file(const std::string& path, std::uint64_t size, const Pieces& pieces) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The length is set first, leaving a hole that the pieces then fill.
  bool written = fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (const auto& [offset, bytes] : pieces) {
    // A short write counts as failure, and after the first failure no further piece is tried.
    written = written && pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                             static_cast<ssize_t>(bytes.size());
  }
  if (fd >= 0 && close(fd) != 0) written = false;
  if (!written) throw std::runtime_error("cannot write " + path);
}

const std::string& expected_usage() {
  static const std::string text = read_file(REBYTE_TEST_DATA "/usage.txt");
  return text;
}

std::vector<unsigned char> hex_vector(const std::string& digits) {
  const std::string bytes = hex_bytes(digits);
  return {bytes.begin(), bytes.end()};
}
