// The rules file: hex bytes, names with control bytes escaped, the digests.
#include "diff/rules_file.h"

#include <array>

#include "base/hex.h"
#include "diff/sha256.h"

namespace {

// A file name in a comment line: control bytes as \xHH, so the comment stays one line.
void write_name(std::FILE* out, const char* name) {
  for (const char* c = name; *c != '\0'; ++c) {
    // Through unsigned char, as a plain char may be signed: a UTF-8 byte such as 0xC3 would then
    // be negative, pass the test for below 0x20 and be escaped.
    const auto byte = static_cast<unsigned char>(*c);
    if (byte < 0x20 || byte == 0x7F) {
      std::fprintf(out, "\\x%02x", byte);
    } else {
      std::fputc(byte, out);
    }
  }
}

// Writes in pieces, so a rule of any length needs only the one small buffer: 300 bytes go out as
// 256 and then 44. With n at 0 nothing is written.
void write_hex(std::FILE* out, const unsigned char* bytes, int n) {
  std::array<char, 3 * 256> line{};  // " hh" for 256 bytes at a time
  for (int start = 0; start < n; start += 256) {
    char* at = line.data();
    // The separator goes between the bytes of a piece, so a later piece brings the space that
    // joins it to the one before. That makes 1 + 2 * 256 + 255 = 768 characters at most, just what
    // the array holds.
    if (start > 0) *at++ = ' ';
    at = hex::put_bytes(at, bytes + start, n - start < 256 ? n - start : 256, ' ');
    std::fwrite(line.data(), 1, static_cast<std::size_t>(at - line.data()), out);
  }
}

// Ends the hash through sha256_hex, which changes its state, so a hash can be written only once.
void write_file_line(std::FILE* out, const char* which, const char* name, std::int64_t size,
                     Sha256& hash) {
  std::array<char, 65> hex{};
  sha256_hex(hash, hex);
  std::fprintf(out, "# %s: ", which);
  write_name(out, name);
  std::fprintf(out, ", %lld bytes, sha256 %s\n", static_cast<long long>(size), hex.data());
}

}  // namespace

// Expects rules.rules[k] to be the rule of result.regions[k], as build_rules leaves them when it
// takes every region.
void write_rules(std::FILE* out, const char* old_name, const char* new_name, std::int64_t size,
                 Sha256& old_hash, Sha256& new_hash, const DiffResult& result,
                 const RuleTable& rules) {
  std::fputs("# rebyte " REBYTE_VERSION " --diff: the rules that turn old into new\n", out);
  write_file_line(out, "old", old_name, size, old_hash);
  write_file_line(out, "new", new_name, size, new_hash);
  if (result.count == 0) std::fputs("# old and new are the same: no rule\n", out);
  for (int k = 0; k < result.count; ++k) {
    const DiffRegion& region = result.regions[static_cast<std::size_t>(k)];
    const Rule& rule = rules.rules[static_cast<std::size_t>(k)];
    // This is where the first changed byte lies. The rule's own bytes start at region.start, which
    // is lower when there is context before the change.
    std::fprintf(out, "# 0x%08llx: %lld %s changed\n",
                 static_cast<unsigned long long>(region.first),
                 static_cast<long long>(region.changed), region.changed == 1 ? "byte" : "bytes");
    if (region.pin == DiffRegion::Pin::NotUnique) {
      std::fputs(
          "# pinned to its offset: these bytes occur elsewhere in old even with 4096 bytes of "
          "context\n",
          out);
    } else if (region.pin == DiffRegion::Pin::NeighbourTooClose) {
      std::fputs(
          "# pinned to its offset: one rule for it and the change beside it would pass 4096 "
          "bytes\n",
          out);
    } else if (region.pin == DiffRegion::Pin::AppliesToNew) {
      std::fputs(
          "# pinned to its offset: with any context these rules would also apply to new, each "
          "once\n",
          out);
    }
    // Both sides were read from the same offset with the same length, so applying the rule moves
    // nothing after it.
    write_hex(out, rule.value, rule.length);
    std::fputs(" => ", out);
    write_hex(out, rule.replacement, rule.replacement_length);
    std::fprintf(out, " expect=1 name=site-%d", k + 1);
    // Only a pinned rule is tied to its place. The end is exclusive: 8 bytes at 0x200 give
    // range=0x200:0x208.
    if (region.pin != DiffRegion::Pin::None) {
      std::fprintf(out, " range=0x%llx:0x%llx", static_cast<unsigned long long>(region.start),
                   static_cast<unsigned long long>(region.stop));
    }
    std::fputc('\n', out);
  }
}
