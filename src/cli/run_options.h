// The options of one run as one value: the five classic byte strings, the settings of
// the short options, what the long options ask for and the rules. cli/command_line
// reads them from argv; main owns the value and hands it to the mode, which passes
// what each piece needs down by const reference.
#pragma once

#include <array>
#include <cstdint>

#include "engine/pass_types.h"
#include "engine/pattern.h"
#include "files/tree_walk.h"

constexpr int BUF_LEN = 1024;
// --rules files one run reads: as many as it takes rules (one may hold none, but
// a run needs them all named to check that --report replaces none of them).
constexpr int MAX_RULES_FILES = MAX_RULES;

// A decoded byte-string argument. The storage first holds the option text
// (up to BUF_LEN characters and its terminator), then the decoded bytes.
// length -1: option not given; 0: given without any digit.
struct ByteString {
  std::array<unsigned char, BUF_LEN + 1> bytes{};
  int length = -1;
};

struct RunSettings {
  int verbosity = 0;
  bool binary = false;
};

// What a run given any of the long options beyond --help and --version does
// with its matches. Such a run reads every option before it opens a file.
enum class RunAction { Stream, Count, List, InPlace, Overwrite };

struct ExtendedSettings {
  bool new_mode = false;     // some long option beyond --help and --version was given
  bool rules_given = false;  // --rule or --rules
  std::array<const char*, MAX_RULES_FILES> rules_files{};  // the --rules files, as given
  int rules_file_count = 0;
  Selection selection;
  std::int64_t expect = -1;  // --expect; -1: not given
  RunAction action = RunAction::Stream;
  bool overlapping = false;             // --overlapping: every hit of each rule (--list, --count)
  const char* backup_suffix = nullptr;  // --in-place=SUFFIX
  bool progress = false;
  const char* input_name = nullptr;    // -i, opened once every option is checked
  const char* output_name = nullptr;   // -o, likewise
  bool verbose_before_output = false;  // a -v came before the last -o ("Writing to" is said)
  const char* report_name = nullptr;   // --report=FILE ("-": standard output)
  const char* undo_name = nullptr;     // --undo=REPORT
  char** operands = nullptr;           // the arguments that are not options
  bool diff = false;                   // --diff OLD NEW: the operands
  std::int64_t context = 0;            // --context
  int operand_count = 0;
  bool recursive = false;  // --recursive: directory operands are walked
  WalkFilter filter;       // --include and --exclude, in the order given
  std::int64_t jobs = 0;   // --jobs; 0: not given (one worker a CPU)
};

struct RunOptions {
  constexpr explicit RunOptions(RuleTable& table) : rules(table) {}

  ByteString search;                                  // -s
  ByteString search_mask;                             // -S
  ByteString replacement;                             // -r
  ByteString replace_mask{.bytes = {}, .length = 0};  // -R, starts at length 0
  ByteString raw_output;                              // -p
  RunSettings settings;
  ExtendedSettings extended;
  // --rule and --rules in the order given, or the classic strings as rule 0 once they
  // are checked (a run with -s); empty for -p alone, --diff and --undo. A table of its
  // own owner's: 17 MB that must stay zero-initialised storage (.bss, pages touched only
  // as rules are added), which it would not be as a member beside the -1s above.
  RuleTable& rules;
};
