/*
 * Turns the arguments into the shared run state, then checks the byte strings against each other.
 * read_options acts on each option as getopt delivers it: files are opened and strings decoded on
 * the spot, so the order of options matters and an error may come after earlier options have
 * already taken effect. complete_settings must run after the loop, because its defaults and checks
 * need the final lengths of the strings. Errors end in fail, and the code after such a call relies
 * on it not returning.
 */
#include "command_line.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "byte_string.h"
#include "fail.h"
#include "run_state.h"

const char* const usage_text =
    "use: rebyte [options] [-i infile] [-o outfile] -s search [-r replacement]\n"
    "      search:        the string to search for\n"
    "      replacement:   the string to replace \"search\" with \n"
    "  options:\n"
    "      -v             verbose\n"
    "      -b             use binary rather than hex\n"
    "      -i [infile]    specify input file (default: stdin)\n"
    "      -p [hex]       puke raw binary\n"
    "      -o [outfile]   specify output file (default: stdout)\n"
    "      -s [hex]       string to search for (in hex, see below)\n"
    "      -r [hex]       replacement string (in hex, see below)\n"
    "      -S [hex]       search mask (see readme)\n"
    "      -R [hex]       replace mask (see readme)\n"
    "\n"
    "  String format: hex, upper or lower case.  Non-hex is ignored\n"
    "         This will work: \"021abf\"\n"
    "         As will this: \"02 1a BF\"\n"
    "         and this: \"02-1A-BF\"\n"
    "         and even this: \"02----=+$#@1A-BF\"\n"
    "            (though it's probably not a good idea)\n";

namespace {

// True when both name the same regular file, so writing one would destroy the other.
bool same_regular_file(const struct stat& a, const struct stat& b) {
  // Device and inode together identify a file whatever path or link led to it. Other kinds are let
  // through, so a terminal or /dev/null may serve as both input and output.
  return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool stream_is_file(std::FILE* stream, const struct stat& file) {
  struct stat status {};
  return fstat(fileno(stream), &status) == 0 && same_regular_file(status, file);
}

void open_input(const char* name) {
  std::fprintf(stderr, "Reading from  %s...\n", name);
  std::FILE* file = std::fopen(name, "rb");
  if (file == nullptr) fail("Error opening input file %s\n", name);
  struct stat status {};
  // Output may still be stdout here, so a shell redirection onto the input file is caught as well
  // as an earlier -o.
  if (fstat(fileno(file), &status) == 0 && stream_is_file(output, status)) {
    fail("Error: input file %s is also the output file\n", name);
  }
  // A repeated -i replaces the earlier file, which is closed; stdin itself is left open.
  if (input != stdin) std::fclose(input);
  input = file;
}

void open_output(const char* name) {
  // Depends on the options read so far: -v -o FILE prints this line, -o FILE -v does not.
  if (settings.verbosity >= 1) std::fprintf(stderr, "Writing to %s...\n", name);
  // Checked before opening, since opening empties the file.
  struct stat status {};
  if (stat(name, &status) == 0 && stream_is_file(input, status)) {
    fail("Error: output file %s is also the input file\n", name);
  }
  std::FILE* file = std::fopen(name, "wb");
  if (file == nullptr) fail("Error opening output file %s\n", name);
  // Closed only once the new file is open. With two -o options the first file has already been
  // created or emptied by then.
  if (output != stdout) std::fclose(output);
  output = file;
}

void take_byte_string(ByteString& target, const char* text, const char* name) {
  // Exactly BUF_LEN characters still fit, as the storage has one more byte for the terminator:
  // 1024 pass, 1025 are refused.
  if (std::strlen(text) > BUF_LEN) {
    fail(
        "The %s is longer than the buffer :(\n"
        "You might have to modify BUF_LEN and recompile...sorry!\n",
        name);
  }
  // The text is decoded in place, so the option's characters do not survive; the length is set by
  // the decoding.
  std::strcpy(reinterpret_cast<char*>(target.bytes.data()), text);
  decode_argument(target.bytes.data(), target.length);
}

// Values for the long options, outside the range of option characters.
constexpr int HELP_OPTION = 256;
constexpr int VERSION_OPTION = 257;

const struct option long_options[] = {
    {"help", no_argument, nullptr, HELP_OPTION},
    {"version", no_argument, nullptr, VERSION_OPTION},
    {nullptr, 0, nullptr, 0},
};

// Writes text to standard output and ends the run with status 0, or 1 if it cannot be written.
[[noreturn]] void print_and_exit(const char* text) {
  // Flushed here because exit would flush too, but without reporting a failure such as a full
  // disk.
  if (std::fputs(text, stdout) == EOF || std::fflush(stdout) != 0) {
    fail("Write error: \"%s\" :(\n", std::strerror(errno));
  }
  std::exit(0);
}

}  // namespace

void read_options(int argc, char** argv) {
  int option = 0;
  // A colon marks an option with an argument, handed over in optarg; -1 ends the loop.
  while ((option = getopt_long(argc, argv, "bvp:S:R:i:o:s:r:", long_options, nullptr)) != -1) {
    switch (option) {
      case HELP_OPTION:
        print_and_exit(usage_text);
      case VERSION_OPTION:
        print_and_exit("rebyte " REBYTE_VERSION "\n");
      case 'b':
        settings.binary = true;
        break;
      case 'v':
        ++settings.verbosity;
        break;
      case 'i':
        open_input(optarg);
        break;
      case 'o':
        open_output(optarg);
        break;
      case 's':
        take_byte_string(search, optarg, "search string");
        break;
      case 'S':
        take_byte_string(search_mask, optarg, "search mask");
        break;
      case 'r':
        take_byte_string(replacement, optarg, "replacement string");
        break;
      case 'R':
        take_byte_string(replace_mask, optarg, "replace mask");
        break;
      case 'p':
        take_byte_string(raw_output, optarg, "raw output string");
        break;
      // An unknown option or a missing argument arrives here, as getopt_long returns '?' for it.
      default:
        fail(
            "Command line parser: I don't understand option '-%c'.\nRun with no options for help\n",
            option);
    }
  }
}

void complete_settings() {
  if (search.length > 0 && search_mask.length == -1) {
    search_mask.bytes.fill(0xFF);
    search_mask.length = search.length;
  }
  // Passes when neither -s nor -S was given, both being -1; -S alone fails.
  if (search.length != search_mask.length) {
    fail("Search mask length != search string length, I don't know what do do!\n");
  }
  if (search.length == 0)
    fail("Error: the search string is empty, there is nothing to search for.\n");
  // Without both strings there is nothing to clamp to: a length of -1 would count as shorter than
  // even an absent mask, whose length is 0.
  if (search.length == -1 || replacement.length == -1) return;
  if (replace_mask.length > replacement.length || replace_mask.length > search.length) {
    std::fputs(
        "Replace mask is longer than either either the search string or replacement string,\n"
        "ignoring extra mask.\n",
        stderr);
    // With search 4, replacement 2 and mask 3 bytes long, the mask is cut to 2; the run goes on
    // after the warning.
    replace_mask.length = std::min(search.length, replacement.length);
  }
}
