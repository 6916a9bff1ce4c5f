// Helpers every test uses: a temporary directory, bytes written as hex, repeated text,
// whole files, and the expected usage text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();  // throws when no directory can be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Bytes from pairs of hex digits, spaces ignored: hex_bytes("de ad") is "\xde\xad".
std::string hex_bytes(const std::string& digits);
// The same as unsigned bytes.
std::vector<unsigned char> hex_vector(const std::string& digits);

std::string repeat(const std::string& text, std::size_t times);

// The whole file (throws when it cannot be read).
std::string read_file(const std::string& path);
// Creates or replaces the file, making its parent directories (throws on failure).
void write_file(const std::string& path, const std::string& content);
// Bytes written at their offsets in an otherwise sparse file.
using Pieces = std::vector<std::pair<std::uint64_t, std::string>>;
// Creates or replaces a sparse file of the given size, zero but for the pieces
// (throws on failure): gigabytes of input that cost no disk.
void write_sparse_file(const std::string& path, std::uint64_t size, const Pieces& pieces);

// The usage text, kept in tests/data/usage.txt so that the tests pin it to the letter.
const std::string& expected_usage();
