// Fuzz target for the streaming pass: its output, match count and reports must equal
// those of the byte-at-a-time reference for any search, masks, replacement and input.
//
// Input layout: 2 bytes search length, 2 bytes replacement length, 2 bytes replace mask
// length (each read as described below), 1 byte of flags, then the search string, the search mask,
// the replacement, the replace mask and the input bytes; missing bytes read as 00.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reference_pass.h"
#include "run_state.h"
#include "search_pass.h"

namespace {

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  unsigned take_u16() { return take_byte() | take_byte() << 8; }
  unsigned take_byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  Bytes take(std::size_t n) {
    Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<unsigned char>(take_byte());
    return bytes;
  }
  Bytes rest() { return Bytes(data_ + (pos_ < size_ ? pos_ : size_), data_ + size_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

void check(bool ok) {
  if (!ok) std::abort();
}

void set(ByteString& target, const Bytes& bytes) {
  if (!bytes.empty()) std::memcpy(target.bytes.data(), bytes.data(), bytes.size());
  target.length = static_cast<int>(bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader reader(data, size);
  // The top bit of each length picks the long range; otherwise the length is short,
  // as most search strings and replacements are and as the pass treats them apart.
  const unsigned s_code = reader.take_u16();
  const std::size_t s = 1 + (s_code & 0x8000 ? s_code % 512 : s_code % 16);
  const unsigned r_word = reader.take_u16();
  const unsigned r_none = r_word & 0x8000 ? 513 : 17;  // this value: no replacement given
  const unsigned r_code = r_word % (r_none + 1);
  const bool has_replacement = r_code != r_none;
  const std::size_t r = has_replacement ? r_code : 0;
  const std::size_t q_limit = has_replacement ? (s < r ? s : r) : s;
  const unsigned q_code = reader.take_u16();
  const std::size_t q = q_code & 0x8000 ? 0 : q_code % (q_limit + 1);
  const unsigned flags = reader.take_byte();
  const bool full_mask = flags & 1;  // the default mask, all FF
  const int verbosity = static_cast<int>((flags >> 1) % 5);

  const Bytes search_bytes = reader.take(s);
  Bytes mask_bytes = reader.take(s);
  if (full_mask) mask_bytes.assign(s, 0xFF);
  const Bytes replacement_bytes = reader.take(r);
  const Bytes replace_mask_bytes = reader.take(q);
  Bytes input_bytes = reader.rest();

  const ReferenceResult expected = reference_pass(
      input_bytes, search_bytes, mask_bytes, has_replacement ? &replacement_bytes : nullptr,
      has_replacement ? replace_mask_bytes : Bytes{}, verbosity);

  reset_run_state();
  set(search, search_bytes);
  set(search_mask, mask_bytes);
  if (has_replacement) set(replacement, replacement_bytes);
  set(replace_mask, replace_mask_bytes);
  settings.verbosity = verbosity;

  const std::size_t input_size = input_bytes.size();
  if (input_bytes.empty()) input_bytes.push_back(0);  // fmemopen needs a buffer to point at
  input = fmemopen(input_bytes.data(), input_size, "rb");
  char* out_data = nullptr;
  std::size_t out_size = 0;
  output = open_memstream(&out_data, &out_size);
  char* err_data = nullptr;
  std::size_t err_size = 0;
  std::FILE* const real_stderr = stderr;
  std::FILE* const reports = open_memstream(&err_data, &err_size);
  check(input != nullptr && output != nullptr && reports != nullptr);
  stderr = reports;  // the reports are part of what is compared

  run_search();  // closes input and output

  stderr = real_stderr;
  std::fclose(reports);
  check(match_count == expected.matches);
  check(out_size == expected.output.size());
  check(out_size == 0 || std::memcmp(out_data, expected.output.data(), out_size) == 0);
  check(std::string(err_data, err_size) == expected.reports);
  std::free(out_data);
  std::free(err_data);
  reset_run_state();
  return 0;
}
