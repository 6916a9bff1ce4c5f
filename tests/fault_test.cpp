// Faults around the run, through the built binary: outputs that cannot be written,
// inputs that cannot be read or shrink while read, files that are both input and output,
// readers that go away, a file-size limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>

#include "black_box.h"
#include "test_support.h"

namespace {

// A few MiB without the byte 41, so the output is the input and fails well before the end,
// whatever buffering the program puts in front of the output.
std::string large_text() {
  std::string text(5 << 20, '\0');
  for (std::size_t k = 0; k < text.size(); ++k) text[k] = static_cast<char>('B' + k % 20);
  return text;
}

const std::string reading_in = "Reading from  in...\n";
const std::string reading_big = "Reading from  big...\n";
const ProcessOptions output_to_full_device = {.standard_output_file = "/dev/full",
                                              .keep_standard_output_file = true};
const ProcessOptions without_standard_output = {.close_standard_output = true};

ProcessOptions reader_gone_after(std::size_t bytes, bool ignore_sigpipe) {
  return {.close_standard_output_after = bytes, .ignore_sigpipe = ignore_sigpipe};
}

// clang-format off
// A small output fails when the program writes it out at the end, a large one during the
// pass; neither passes silently.
TEST(FaultTest, OutputsThatCannotBeWritten) {
  const std::string small = "xAAyA";
  const std::string large = large_text();
  run_rows({
      {"small output, -o /dev/full", {"-i", "in", "-s", "41", "-r", "4243", "-o", "/dev/full"}, "", "", reading_in + "Nuts, write error (obused=8, result=0, err=No space left on device)!\n", 1, {{"in", small}}},
      {"small output, > /dev/full", {"-i", "in", "-s", "41", "-r", "4243"}, "", "", reading_in + "Nuts, write error (obused=8, result=0, err=No space left on device)!\n", 1, {{"in", small}}, {}, output_to_full_device},
      {"large output, -o /dev/full", {"-i", "in", "-s", "41", "-o", "/dev/full"}, "", "", reading_in + "Nuts, write error (No space left on device)!\n", 1, {{"in", large}}},
      {"large output, > /dev/full", {"-i", "in", "-s", "41"}, "", "", reading_in + "Nuts, write error (No space left on device)!\n", 1, {{"in", large}}, {}, output_to_full_device},
      {"small output, standard output closed", {"-s", "41", "-r", "4243"}, small, "", "Nuts, write error (obused=8, result=0, err=Bad file descriptor)!\n", 1, {}, {}, without_standard_output},
      {"large output, standard output closed", {"-s", "41", "-r", "4243"}, large, "", "Nuts, write error (Bad file descriptor)!\n", 1, {}, {}, without_standard_output},
      {"small output into a pipe without reader", {"-s", "41", "-r", "4243"}, small, "", "Nuts, write error (obused=8, result=0, err=Broken pipe)!\n", 1, {}, {}, reader_gone_after(0, true)},
      {"raw bytes to a full device", {"-p", "41", "-o", "/dev/full"}, "", "", "Write error: \"No space left on device\" :(\n", 1},
  });
}

// With SIGPIPE at its default action the signal ends the run; ignored, the write error does.
TEST(FaultTest, PipeWhoseReaderHasGoneEndsTheRun) {
  const std::vector<File> input = {{"in", large_text()}};
  run_rows({
      {"SIGPIPE default, reader gone at once", {"-i", "in", "-s", "41"}, "", "", reading_in, 128 + SIGPIPE, input, {}, reader_gone_after(0, false)},
      {"SIGPIPE default, reader gone after 64 KiB", {"-i", "in", "-s", "41"}, "", "<**>", reading_in, 128 + SIGPIPE, input, {}, reader_gone_after(65536, false)},
      {"SIGPIPE ignored, reader gone at once", {"-i", "in", "-s", "41"}, "", "", reading_in + "Nuts, write error (Broken pipe)!\n", 1, input, {}, reader_gone_after(0, true)},
      {"SIGPIPE ignored, reader gone after 64 KiB", {"-i", "in", "-s", "41"}, "", "<**>", reading_in + "Nuts, write error (Broken pipe)!\n", 1, input, {}, reader_gone_after(65536, true)},
  });
}

TEST(FaultTest, InputsAndOutputsThatCannotBeOpened) {
  run_rows({
      {"a directory as input is a read error", {"-i", "{dir}", "-o", "out", "-s", "41"}, "", "", "Reading from  {dir}...\nNuts, read error (Is a directory)!\n", 1, {}, {{"out", ""}}},
      {"a missing input stops the run before -o", {"-i", "missing", "-o", "out", "-s", "41"}, "", "", "Reading from  missing...\nError opening input file missing\n", 1, {}, {absent("out")}},
      {"an output that cannot be created", {"-i", "in", "-v", "-o", "no/such/dir/out", "-s", "41"}, "", "", reading_in + "Writing to no/such/dir/out...\nError opening output file no/such/dir/out\n", 1, {{"in", "AAA"}}},
  });
}

// Under a file-size limit a write past it fails with EFBIG in a run with long options, and
// takes the write-error path: nothing left behind, the file as it was (or patched only up
// to the limit, as --overwrite says). A classic run is still ended by SIGXFSZ.
TEST(FaultTest, AFileSizeLimitIsAWriteError) {
  constexpr std::size_t limit = 1 << 20;
  std::string big(3 << 20, 'x');
  big[0] = 'A';
  big[2 << 20] = 'A';
  std::string patched = big;
  patched[0] = 'B';
  std::string replaced = patched;
  replaced[2 << 20] = 'B';
  const std::vector<File> input = {{"big", big}};
  const ProcessOptions limited = {.file_size_limit = limit};
  const std::string too_large = "Nuts, write error (File too large)!\n";
  run_rows({
      {"--in-place", {"--in-place", "-s", "41", "-r", "42", "big"}, "", "", "rebyte: big: cannot write the new content: File too large\n", 1, input, {}, limited},
      {"--in-place with a backup", {"--in-place=.orig", "-s", "41", "-r", "42", "big"}, "", "", "rebyte: big: cannot write the new content: File too large\n", 1, input, {}, limited},
      {"-o under --expect, no file made", {"-i", "big", "-o", "out", "--expect=2", "-s", "41", "-r", "42"}, "", "", reading_big + too_large, 1, input, {}, limited},
      {"-o under --expect, the file kept", {"-i", "big", "-o", "out", "--expect=2", "-s", "41", "-r", "42"}, "", "", reading_big + too_large, 1, {{"big", big}, {"out", "old"}}, {}, limited},
      {"-o with --max: written up to the limit", {"-i", "big", "-o", "out", "--max=2", "-s", "41", "-r", "42"}, "", "", reading_big + too_large, 1, input, {{"out", replaced.substr(0, limit)}}, limited},
      {"--overwrite patches up to the limit", {"--overwrite", "-s", "41", "-r", "42", "big"}, "", "", "rebyte: big: write error at offset 2097152 (File too large); 1 site was patched, at offset 0\n", 1, input, {{"big", patched}}, limited},
      {"classic: ended by the signal", {"-i", "big", "-o", "out", "-s", "41", "-r", "42"}, "", "", reading_big, 128 + SIGXFSZ, input, {{"out", replaced.substr(0, limit)}}, limited},
  });
}

// An input that shrinks while it is read, cut at a known point: the run is held in a write
// to a full pipe (the -v reports of the matches at the file's start, or the output of the
// first window) while the test truncates the file, then goes on. Files of 4 MiB are
// mapped, of 1 MiB read. Whatever the mode, the run says so and fails, leaves nothing
// behind, and an inspection goes on to the next file.
TEST(FaultTest, AnInputThatShrinksWhileReadIsReported) {
  constexpr std::size_t mib = 1 << 20;
  constexpr std::size_t kept = 100 << 10;  // inside the first window either way
  const auto file_of = [](std::size_t size) {
    std::string content(size, 'x');
    content.replace(0, 8192, 8192, 'A');  // reports of 188 KiB: far more than a pipe holds
    return content;
  };
  const std::string big = file_of(4 * mib);
  const std::string small = file_of(mib);
  const std::vector<File> input = {{"t.bin", big}, {"u.bin", "xAx"}};
  const auto truncated = [](std::size_t size) {
    return [size](const std::string& dir) {
      ASSERT_EQ(truncate((dir + "/t.bin").c_str(), static_cast<off_t>(size)), 0);
    };
  };
  const auto held = [](int stream, std::function<void(const std::string&)> action) {
    return ProcessOptions{.held_stream = stream, .when_held = std::move(action)};
  };
  const std::vector<File> truncated_to_kept = {{"t.bin", big.substr(0, kept)}};
  const std::string changed = "rebyte: t.bin: changed size while being read\n";
  const std::string reading_t = "Reading from  t.bin...\n";
  run_rows({
      {"--in-place, mapped", {"--in-place", "-v", "-s", "41", "-r", "42", "t.bin"}, "", "", "<**>" + changed, 1, input, truncated_to_kept, held(2, truncated(kept))},
      {"--in-place, a later window", {"--in-place", "-v", "-s", "41", "-r", "42", "t.bin"}, "", "", "<**>" + changed, 1, input, {{"t.bin", big.substr(0, mib)}}, held(2, truncated(mib))},
      {"--in-place with a backup", {"--in-place=.orig", "-v", "-s", "41", "-r", "42", "t.bin"}, "", "", "<**>" + changed, 1, input, truncated_to_kept, held(2, truncated(kept))},
      {"--in-place, read", {"--in-place", "-v", "-s", "41", "-r", "42", "t.bin"}, "", "", "<**>" + changed, 1, {{"t.bin", small}}, truncated_to_kept, held(2, truncated(kept))},
      {"--overwrite", {"--overwrite", "-v", "-s", "41", "-r", "42", "t.bin"}, "", "", "<**>rebyte: t.bin: changed size while being read; nothing was patched\n", 1, input, truncated_to_kept, held(2, truncated(kept))},
      {"-o under --expect, no file made", {"-i", "t.bin", "-o", "out", "--expect=8192", "-v", "-s", "41", "-r", "42"}, "", "", reading_t + "<**>" + changed, 1, input, truncated_to_kept, held(2, truncated(kept))},
      {"-o under --expect, the file kept", {"-i", "t.bin", "-o", "out", "--expect=8192", "-v", "-s", "41", "-r", "42"}, "", "", reading_t + "<**>" + changed, 1, {{"t.bin", big}, {"out", "old"}}, truncated_to_kept, held(2, truncated(kept))},
      // One process (--jobs=1), so that the run is held in the middle of a pass: workers
      // write their reports out only once their file is done.
      {"--count goes on to the next file", {"--count", "--jobs=1", "-v", "-s", "41", "t.bin", "u.bin"}, "", "u.bin:1\n", "<**>" + changed + "match: 0x00000001: 41 \n Done: 1 matches.\n", 1, input, truncated_to_kept, held(2, truncated(kept))},
      {"--list goes on to the next file", {"--list", "--jobs=1", "-s", "41", "t.bin", "u.bin"}, "", "<**>u.bin:0x00000001: 41\n", changed, 1, input, truncated_to_kept, held(1, truncated(kept))},
      {"standard input", {"--count", "-v", "-s", "41"}, "", "", "<**>rebyte: standard input: changed size while being read\n", 1, input, truncated_to_kept,
       {.standard_input_file = "t.bin", .held_stream = 2, .when_held = truncated(kept)}},
      {"classic", {"-v", "-i", "t.bin", "-s", "41", "-r", "42"}, "", "<**>", reading_t + "<**>" + changed, 1, input, truncated_to_kept, held(2, truncated(kept))},
      // Held in the write of the first window, straight from the mapped pages.
      {"copied from pages that are gone", {"-i", "t.bin", "--max=1", "-s", "41", "-r", "42"}, "", "<**>", reading_t + changed, 1, input, truncated_to_kept, held(1, truncated(kept))},
      {"truncated to nothing", {"-i", "t.bin", "--max=1", "-s", "41", "-r", "42"}, "", "<**>", reading_t + changed, 1, input, {{"t.bin", ""}}, held(1, truncated(0))},
      {"the last page cut short", {"-i", "t.bin", "--max=1", "-s", "41", "-r", "42"}, "", "<**>", reading_t + changed, 1, input, {{"t.bin", big.substr(0, big.size() - 10)}}, held(1, truncated(big.size() - 10))},
      {"a file that grows is read to its new end", {"-i", "t.bin", "--max=1", "-s", "78", "-r", "79"}, "", big.substr(0, 8192) + "y" + big.substr(8193) + "xxx", reading_t, 0, input, {{"t.bin", big + "xxx"}},
       held(1, [](const std::string& dir) { std::ofstream(dir + "/t.bin", std::ios::app) << "xxx"; })},
  });
}

// --diff of files that another process changes while they are read, at a point the
// test knows: the preloaded change_file_preload changes one at its Nth read or mapping,
// or the Nth of its Pth reading from the start ("N@P"). Both 4 MiB files are first
// mapped 2 MiB at a time, side by side (each file's calls 1 and 2), each region's bytes
// and context then read from both; then OLD is counted (OLD's second reading: mapped
// where the periodic data's changes are all pinned, read for the random pair) and the
// output compared with NEW as it is made (NEW's second reading). Whether the file
// shrank or only its bytes changed, the run says so, writes nothing and fails.
TEST(FaultTest, DiffOfFilesChangedWhileReadWritesNothing) {
  std::string old_bytes(4 << 20, '\0');
  for (std::size_t k = 0; k < old_bytes.size(); ++k) old_bytes[k] = static_cast<char>(k * 7 % 251);
  std::string new_bytes = old_bytes;
  new_bytes[300000] = 'x';
  new_bytes[3900000] = 'y';
  std::string random_old(4 << 20, '\0');
  std::mt19937 random(24);
  for (char& c : random_old) c = static_cast<char>(random());
  std::string random_new = random_old;
  random_new[300000] = static_cast<char>(random_new[300000] ^ 1);
  random_new[3900000] = static_cast<char>(random_new[3900000] ^ 1);
  const auto changing = [](const std::string& file, const std::string& change, const char* at) {
    return ProcessOptions{.environment_additions = changing_file(file, change, at)};
  };
  const auto rewritten = [](std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] + 1);
    return bytes;
  };
  const std::vector<File> pair = {{"old", old_bytes}, {"new", new_bytes}};
  const std::vector<File> pair_and_rules = {{"old", old_bytes}, {"new", new_bytes}, {"rules", "kept"}};
  const std::vector<File> random_pair = {{"old", random_old}, {"new", random_new}};
  const std::string old_shorter = "rebyte: --diff: old became shorter while it was read\n";
  const std::vector<std::string> diff = {"--diff", "old", "new", "-o", "rules"};
  run_rows({
      {"OLD cut short while both are read", diff, "", "", old_shorter, 1, pair, {{"old", old_bytes.substr(0, 4096)}}, changing("old", "truncate:4096", "2")},
      {"NEW cut short while both are read", diff, "", "", "rebyte: --diff: new became shorter while it was read\n", 1, pair, {{"new", new_bytes.substr(0, 200000)}}, changing("new", "truncate:200000", "1")},
      {"NEW rewritten while both are read", diff, "", "", "rebyte: --diff: new changed while it was read; nothing written\n", 1, pair, {{"new", rewritten(new_bytes, 600000)}}, changing("new", "rewrite:600000", "2")},
      {"OLD cut short while it is counted", diff, "", "", old_shorter, 1, pair, {{"old", old_bytes.substr(0, 500000)}}, changing("old", "truncate:500000", "1@2")},
      {"OLD rewritten while it is counted", diff, "", "", "rebyte: --diff: old changed while it was read; nothing written\n", 1, pair_and_rules, {{"old", rewritten(old_bytes, 700000)}}, changing("old", "rewrite:700000", "1@2")},
      {"OLD cut short while it is counted, read", diff, "", "", old_shorter, 1, random_pair, {{"old", random_old.substr(0, 500000)}}, changing("old", "truncate:500000", "3@2")},
      {"OLD rewritten while it is counted, read", diff, "", "", "rebyte: --diff: old changed while it was read; nothing written\n", 1, random_pair, {{"old", rewritten(random_old, 700000)}}, changing("old", "rewrite:700000", "3@2")},
      {"NEW rewritten while it is compared", diff, "", "", "rebyte: --diff: new changed while it was read; nothing written\n", 1, pair_and_rules, {{"new", rewritten(new_bytes, 100)}}, changing("new", "rewrite:100", "1@2")},
  });
}

TEST(FaultTest, SameFileAsInputAndOutputIsRefusedAndKept) {
  const std::string content = "xxAAyyAA";
  const std::vector<File> f = {{"f", content}};
  const std::string reading = "Reading from  f...\n";
  const ProcessOptions stdin_is_f = {.standard_input_file = "f"};
  const ProcessOptions stdout_is_f = {.standard_output_file = "f", .keep_standard_output_file = true};
  run_rows({
      {"-i f -o f", {"-i", "f", "-o", "f", "-s", "41", "-r", "42"}, "", "", reading + "Error: output file f is also the input file\n", 1, f},
      {"-i f -o link", {"-i", "f", "-o", "link", "-s", "41", "-r", "42"}, "", "", reading + "Error: output file link is also the input file\n", 1, {{"f", content}, symbolic_link("link", "f")}},
      {"-i f -o hard link", {"-i", "f", "-o", "hard", "-s", "41"}, "", "", reading + "Error: output file hard is also the input file\n", 1, {{"f", content}, hard_link("hard", "f")}},
      {"-o f < f", {"-o", "f", "-s", "41", "-r", "42"}, "", "", "Error: output file f is also the input file\n", 1, f, {}, stdin_is_f},
      {"-i f > f", {"-i", "f", "-s", "41", "-r", "42"}, "", "", reading + "Error: input file f is also the output file\n", 1, f, {}, stdout_is_f},
      // -o came first and emptied f before -i named it; what is refused is reading it.
      {"-o f -i f", {"-o", "f", "-i", "f", "-s", "41"}, "", "", reading + "Error: input file f is also the output file\n", 1, f, {{"f", ""}}},
  });
}
// clang-format on

}  // namespace
