// Fuzz target for byte-string decoding: every text of up to 1024 characters, read as
// hex and as binary digits, must clean and decode exactly as the plain rule below says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/byte_string.h"
#include "cli/run_options.h"

namespace {

// The rule, written independently: keep the digits (hex ones upper-cased), drop every
// other character, read pairs (hex) or octets (binary) most significant digit first.
struct Expected {
  std::string digits;
  bool valid = false;
  std::vector<unsigned char> bytes;
};

int digit_value(char c, bool binary) {
  if (binary) return c == '0' ? 0 : c == '1' ? 1 : -1;
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Expected expected_decoding(const std::string& text, bool binary) {
  Expected e;
  std::vector<int> values;
  for (char c : text) {
    const int v = digit_value(c, binary);
    if (v < 0) continue;
    values.push_back(v);
    e.digits += binary ? c : "0123456789ABCDEF"[v];
  }
  const std::size_t per_byte = binary ? 8 : 2;
  e.valid = values.size() % per_byte == 0;
  if (!e.valid) return e;
  for (std::size_t k = 0; k < values.size(); k += per_byte) {
    int byte = 0;
    for (std::size_t d = 0; d < per_byte; ++d) byte = byte * (binary ? 2 : 16) + values[k + d];
    e.bytes.push_back(static_cast<unsigned char>(byte));
  }
  return e;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// A heap copy of exactly the text and its terminator, so that any access beyond it is seen.
std::unique_ptr<unsigned char[]> exact_copy(const std::string& text) {
  auto copy = std::make_unique<unsigned char[]>(text.size() + 1);
  std::memcpy(copy.get(), text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Option texts are NUL-terminated: the text ends at the first NUL, and at 1024 characters.
  std::string text(reinterpret_cast<const char*>(data), size > BUF_LEN ? BUF_LEN : size);
  text.resize(std::strlen(text.c_str()));

  for (const bool binary : {false, true}) {
    const Expected e = expected_decoding(text, binary);

    auto cleaned = exact_copy(text);
    const int count = clean_text(reinterpret_cast<char*>(cleaned.get()), binary);
    check(count == static_cast<int>(e.digits.size()));
    check(std::strcmp(reinterpret_cast<const char*>(cleaned.get()), e.digits.c_str()) == 0);

    // Invalid texts end the program; they are exactly those with a digit count that
    // does not divide into bytes, which the count check above has settled.
    if (!e.valid) continue;
    for (int kind = 0; kind < 2; ++kind) {
      auto storage = exact_copy(text);
      int length = -1;
      if (kind == 0) {
        decode_argument(storage.get(), length, binary);
      } else if (binary) {
        decode_binary(storage.get(), length);
      } else {
        decode_hex(storage.get(), length);
      }
      check(length == static_cast<int>(e.bytes.size()));
      check(e.bytes.empty() || std::memcmp(storage.get(), e.bytes.data(), e.bytes.size()) == 0);
    }
  }
  return 0;
}
