#include "cli/command_line.h"

#include <getopt.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/fail.h"
#include "base/number_text.h"
#include "base/workers.h"
#include "cli/byte_string.h"
#include "cli/classic_rule.h"
#include "cli/rule_text.h"
#include "diff/diff.h"
#include "engine/pass.h"
#include "engine/pattern.h"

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

const char* const long_options_text =
    "      --rule=TEXT          SEARCH => REPLACEMENT, SEARCH => (delete), SEARCH\n"
    "      --rules=FILE         rules from FILE, one a line (# starts a comment)\n"
    "      --skip=N             leave the first N matches of each rule unchanged\n"
    "      --max=N              change at most N matches of each rule\n"
    "      --range=START:END    search offsets START <= offset < END only\n"
    "      --align=N            a match begins only at a multiple of N (each rule)\n"
    "      --expect=N           fail unless each rule has exactly N matches\n"
    "      --count              write the match count of each rule, not the data\n"
    "      --list               write offset and bytes of each match, not the data\n"
    "      --overlapping        --list, --count: every hit of each rule, overlaps too\n"
    "      --in-place[=SUFFIX]  edit the FILE operands (old one kept as NAME+SUFFIX)\n"
    "      --overwrite          patch the FILE operands in place (same length only)\n"
    "      --recursive          walk the directory operands (regular files only)\n"
    "      --include=GLOB       --recursive: take only the files GLOB matches\n"
    "      --exclude=GLOB       --recursive: leave out what GLOB matches (DIR/: dirs)\n"
    "      --jobs=N             files or --diff on N workers (default: one a CPU)\n"
    "      --progress           show progress on standard error\n"
    "      --report=FILE        write a JSON Lines record of each match to FILE (-)\n"
    "      --undo=REPORT        with --overwrite, put back the bytes REPORT records\n"
    "      --diff OLD NEW       write rules that turn OLD into NEW, each found once\n"
    "      --context=N          --diff: at least N bytes around each change\n"
    "      --help               show this text\n"
    "      --version            show the version\n";

const char* const version_text = "rebyte " REBYTE_VERSION "\n";

namespace {

// Other tools write a wildcard byte as ??, which a classic string drops as it drops every
// character that is no digit, so that the search silently changes: said once a run,
// with the rule that means it. Nothing else about the run changes.
bool question_mark_warned = false;

// The option text on one line: a control byte (a line end, say) as \xHH. At most BUF_LEN
// bytes come in.
std::array<char, 4 * BUF_LEN + 1> one_line_text;

const char* on_one_line(const char* text) {
  std::size_t at = 0;
  for (; *text != '\0'; ++text) {
    const auto c = static_cast<unsigned char>(*text);
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(one_line_text.data() + at, 5, "\\x%02x", c);
      at += 4;
    } else {
      one_line_text[at++] = static_cast<char>(c);
    }
  }
  one_line_text[at] = '\0';
  return one_line_text.data();
}

void warn_of_question_mark(int option, const char* given, bool binary) {
  if (question_mark_warned || std::strchr(given, '?') == nullptr) return;
  question_mark_warned = true;
  const char* const text = on_one_line(given);
  const char* const digit = binary ? "binary digit" : "hex digit";
  // A rule is written in hex: after -b the text itself is no rule.
  const char* const as_in = binary ? ", in hex, as in" : ":";
  const char* const quoted = binary ? "e8 ?? ??" : text;
  switch (option) {
    case 's':
      std::fprintf(stderr,
                   "rebyte: warning: -s '%s': '?' is no %s and is ignored; a wildcard byte is "
                   "written in a rule%s --rule='%s'\n",
                   text, digit, as_in, quoted);
      break;
    case 'r':
      std::fprintf(stderr,
                   "rebyte: warning: -r '%s': '?' is no %s and is ignored; a byte kept from the "
                   "input is written in a rule%s --rule='SEARCH => %s'\n",
                   text, digit, as_in, quoted);
      break;
    case 'S':
      std::fprintf(stderr,
                   "rebyte: warning: -S '%s': '?' is no %s and is ignored; free bytes are written "
                   "in a rule: --rule='SEARCH mask=HEX', or ?? in its SEARCH\n",
                   text, digit);
      break;
    case 'R':
      std::fprintf(stderr,
                   "rebyte: warning: -R '%s': '?' is no %s and is ignored; kept bits are written "
                   "in a rule: --rule='SEARCH => REPLACEMENT replace-mask=HEX', or ?? in its "
                   "REPLACEMENT\n",
                   text, digit);
      break;
    default:
      std::fprintf(stderr, "rebyte: warning: -p '%s': '?' is no %s and is ignored\n", text, digit);
      break;
  }
}

void take_byte_string(ByteString& target, int option, const char* text, const char* name,
                      bool binary) {
  if (std::strlen(text) > BUF_LEN) {
    fail(
        "The %s is longer than the buffer :(\n"
        "You might have to modify BUF_LEN and recompile...sorry!\n",
        name);
  }
  warn_of_question_mark(option, text, binary);
  std::strcpy(reinterpret_cast<char*>(target.bytes.data()), text);
  decode_argument(target.bytes.data(), target.length, binary);
}

// Values for the long options, outside the range of option characters.
enum LongOption : int {
  HELP_OPTION = 256,
  VERSION_OPTION,
  RULE_OPTION,  // from here on, each option makes the run a new-mode run
  RULES_OPTION,
  SKIP_OPTION,
  MAX_OPTION,
  RANGE_OPTION,
  EXPECT_OPTION,
  COUNT_OPTION,
  LIST_OPTION,
  IN_PLACE_OPTION,
  OVERWRITE_OPTION,
  PROGRESS_OPTION,
  DIFF_OPTION,
  CONTEXT_OPTION,
  REPORT_OPTION,
  UNDO_OPTION,
  RECURSIVE_OPTION,
  INCLUDE_OPTION,
  EXCLUDE_OPTION,
  JOBS_OPTION,
  ALIGN_OPTION,
  OVERLAPPING_OPTION,
};

const struct option long_options[] = {
    {"help", no_argument, nullptr, HELP_OPTION},
    {"version", no_argument, nullptr, VERSION_OPTION},
    {"rule", required_argument, nullptr, RULE_OPTION},
    {"rules", required_argument, nullptr, RULES_OPTION},
    {"skip", required_argument, nullptr, SKIP_OPTION},
    {"max", required_argument, nullptr, MAX_OPTION},
    {"range", required_argument, nullptr, RANGE_OPTION},
    {"expect", required_argument, nullptr, EXPECT_OPTION},
    {"count", no_argument, nullptr, COUNT_OPTION},
    {"list", no_argument, nullptr, LIST_OPTION},
    {"in-place", optional_argument, nullptr, IN_PLACE_OPTION},
    {"overwrite", no_argument, nullptr, OVERWRITE_OPTION},
    {"progress", no_argument, nullptr, PROGRESS_OPTION},
    {"diff", no_argument, nullptr, DIFF_OPTION},
    {"context", required_argument, nullptr, CONTEXT_OPTION},
    {"report", required_argument, nullptr, REPORT_OPTION},
    {"undo", required_argument, nullptr, UNDO_OPTION},
    {"recursive", no_argument, nullptr, RECURSIVE_OPTION},
    {"include", required_argument, nullptr, INCLUDE_OPTION},
    {"exclude", required_argument, nullptr, EXCLUDE_OPTION},
    {"jobs", required_argument, nullptr, JOBS_OPTION},
    {"align", required_argument, nullptr, ALIGN_OPTION},
    {"overlapping", no_argument, nullptr, OVERLAPPING_OPTION},
    {nullptr, 0, nullptr, 0},
};

constexpr const char* short_options = "bvp:S:R:i:o:s:r:";

// Which options the command line holds, noted before any of them is acted on.
struct OptionsSeen {
  bool new_mode = false;
  bool classic_search = false;  // -s, -S, -r or -R
  bool input = false;
  bool output = false;
  bool raw_output = false;
  bool count = false;
  bool list = false;
  bool in_place = false;
  bool overwrite = false;
  bool diff = false;
  bool context = false;
  bool recursive = false;
  const char* glob_option = nullptr;        // the first of --include and --exclude given
  const char* not_with_diff = nullptr;      // the first option given that --diff cannot take
  bool selection = false;                   // --skip, --max, --range, --align or --expect
  bool verbose_before_output = false;       // a -v came before the last -o
  const char* first_long_option = nullptr;  // of those that make a new-mode run, without "--"
};

OptionsSeen seen;

// What --diff and --context need to know of each option.
void note_diff_option(int option) {
  static constexpr std::pair<int, const char*> not_with_diff[] = {
      {'s', "-s"},
      {'S', "-S"},
      {'r', "-r"},
      {'R', "-R"},
      {'i', "-i"},
      {'p', "-p"},
      {'b', "-b"},
      {RULE_OPTION, "--rule"},
      {RULES_OPTION, "--rules"},
      {SKIP_OPTION, "--skip"},
      {MAX_OPTION, "--max"},
      {RANGE_OPTION, "--range"},
      {ALIGN_OPTION, "--align"},
      {OVERLAPPING_OPTION, "--overlapping"},
      {EXPECT_OPTION, "--expect"},
      {COUNT_OPTION, "--count"},
      {LIST_OPTION, "--list"},
      {IN_PLACE_OPTION, "--in-place"},
      {OVERWRITE_OPTION, "--overwrite"},
      {PROGRESS_OPTION, "--progress"},
      {REPORT_OPTION, "--report"},
      {UNDO_OPTION, "--undo"},
      {RECURSIVE_OPTION, "--recursive"},
      {INCLUDE_OPTION, "--include"},
      {EXCLUDE_OPTION, "--exclude"}};
  if (option == DIFF_OPTION) seen.diff = true;
  if (option == CONTEXT_OPTION) seen.context = true;
  for (const auto& [value, name] : not_with_diff) {
    if (option == value && seen.not_with_diff == nullptr) seen.not_with_diff = name;
  }
}

// A first getopt pass that acts on nothing and reports nothing (the real pass
// reports every bad option); it leaves getopt ready to start again.
void note_options(int argc, char** argv) {
  seen = OptionsSeen{};
  optind = 0;  // a command line read before is done with
  opterr = 0;
  int option = 0;
  int index = -1;
  bool verbose = false;
  while ((option = getopt_long(argc, argv, short_options, long_options, &index)) != -1) {
    if (option >= RULE_OPTION) {
      seen.new_mode = true;
      if (seen.first_long_option == nullptr) seen.first_long_option = long_options[index].name;
    }
    note_diff_option(option);
    switch (option) {
      case 'v':
        verbose = true;
        break;
      case 's':
      case 'S':
      case 'r':
      case 'R':
        seen.classic_search = true;
        break;
      case 'i':
        seen.input = true;
        break;
      case 'o':
        seen.output = true;
        seen.verbose_before_output = verbose;
        break;
      case 'p':
        seen.raw_output = true;
        break;
      case COUNT_OPTION:
        seen.count = true;
        break;
      case LIST_OPTION:
        seen.list = true;
        break;
      case IN_PLACE_OPTION:
        seen.in_place = true;
        break;
      case OVERWRITE_OPTION:
        seen.overwrite = true;
        break;
      case RECURSIVE_OPTION:
        seen.recursive = true;
        break;
      case INCLUDE_OPTION:
      case EXCLUDE_OPTION:
        if (seen.glob_option == nullptr) seen.glob_option = long_options[index].name;
        break;
      case SKIP_OPTION:
      case MAX_OPTION:
      case RANGE_OPTION:
      case ALIGN_OPTION:
      case EXPECT_OPTION:
        seen.selection = true;
        break;
      default:
        break;
    }
  }
  opterr = 1;
  optind = 0;  // glibc: start afresh, reading the environment again
}

// part: "" or which side of the option's value ("START ", "END ").
std::int64_t number_or_fail(const char* option, const char* part, const char* begin,
                            const char* end) {
  std::int64_t value = 0;
  const int length = static_cast<int>(end - begin);
  switch (parse_number(begin, end, value)) {
    case NumberError::None:
      return value;
    case NumberError::Empty:
      fail("rebyte: %s: %sthe number is missing\n", option, part);
    case NumberError::Negative:
      fail("rebyte: %s: %s'%.*s' is negative; it must be 0 or more\n", option, part, length, begin);
    case NumberError::TooLarge:
      fail("rebyte: %s: %s'%.*s' is too large (at most %lld)\n", option, part, length, begin,
           static_cast<long long>(INT64_MAX));
    case NumberError::Malformed:
      break;
  }
  fail("rebyte: %s: %s'%.*s' is not a number (write it in decimal or as 0x hex)\n", option, part,
       length, begin);
}

std::int64_t count_argument(const char* option, const char* text) {
  return number_or_fail(option, "", text, text + std::strlen(text));
}

void take_range(Selection& selection, const char* text) {
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr) {
    fail("rebyte: --range: '%s' has no colon; write START:END (either side may be empty)\n", text);
  }
  const char* end = colon + std::strlen(colon);
  selection.range_start = colon == text ? 0 : number_or_fail("--range", "START ", text, colon);
  selection.range_end =
      colon + 1 == end ? NO_LIMIT : number_or_fail("--range", "END ", colon + 1, end);
  if (selection.range_start > selection.range_end) {
    fail("rebyte: --range: START %lld is past END %lld\n",
         static_cast<long long>(selection.range_start),
         static_cast<long long>(selection.range_end));
  }
}

void take_rules_option(RunOptions& options, int option, const char* text) {
  if (seen.classic_search)
    fail("rebyte: -s, -S, -r and -R cannot be combined with --rule or --rules\n");
  if (seen.diff) {
    fail("rebyte: --diff cannot be combined with %s\n",
         option == RULE_OPTION ? "--rule" : "--rules");
  }
  ExtendedSettings& extended = options.extended;
  extended.rules_given = true;
  if (option == RULE_OPTION) {
    add_rule_text(options.rules, text);
  } else {
    if (extended.rules_file_count == MAX_RULES_FILES) {
      fail("rebyte: --rules: at most %d rules files in one run\n", MAX_RULES_FILES);
    }
    extended.rules_files[static_cast<std::size_t>(extended.rules_file_count++)] = text;
    add_rules_file(options.rules, text);
  }
}

void take_glob(WalkFilter& filter, bool include, const char* glob) {
  if (filter.count == MAX_GLOBS) {
    fail("rebyte: --%s: more than %d globs\n", include ? "include" : "exclude", MAX_GLOBS);
  }
  filter.globs[static_cast<std::size_t>(filter.count++)] = {glob, include};
}

// The options a new-mode run takes; false for the classic ones.
bool take_long_option(RunOptions& options, int option, const char* argument) {
  ExtendedSettings& extended = options.extended;
  switch (option) {
    case RULE_OPTION:
    case RULES_OPTION:
      take_rules_option(options, option, argument);
      return true;
    case SKIP_OPTION:
      extended.selection.skip = count_argument("--skip", argument);
      return true;
    case MAX_OPTION:
      extended.selection.max = count_argument("--max", argument);
      return true;
    case RANGE_OPTION:
      take_range(extended.selection, argument);
      return true;
    case EXPECT_OPTION:
      extended.expect = count_argument("--expect", argument);
      return true;
    case ALIGN_OPTION:
      extended.selection.align = count_argument("--align", argument);
      if (extended.selection.align == 0) {
        fail("rebyte: --align: 0: a match begins at a multiple of N, which is 1 or more\n");
      }
      return true;
    case OVERLAPPING_OPTION:
      extended.overlapping = true;
      return true;
    case COUNT_OPTION:
      extended.action = RunAction::Count;
      return true;
    case LIST_OPTION:
      extended.action = RunAction::List;
      return true;
    case IN_PLACE_OPTION:
      extended.action = RunAction::InPlace;
      extended.backup_suffix = argument;
      return true;
    case OVERWRITE_OPTION:
      extended.action = RunAction::Overwrite;
      return true;
    case PROGRESS_OPTION:
      extended.progress = true;
      return true;
    case DIFF_OPTION:
      extended.diff = true;
      return true;
    case CONTEXT_OPTION:
      extended.context = count_argument("--context", argument);
      if (extended.context > MAX_CONTEXT) {
        fail("rebyte: --context: %s is too large (at most %d)\n", argument, MAX_CONTEXT);
      }
      return true;
    case REPORT_OPTION:
      extended.report_name = argument;
      return true;
    case UNDO_OPTION:
      extended.undo_name = argument;
      return true;
    case RECURSIVE_OPTION:
      extended.recursive = true;
      return true;
    case INCLUDE_OPTION:
    case EXCLUDE_OPTION:
      take_glob(extended.filter, option == INCLUDE_OPTION, argument);
      return true;
    case JOBS_OPTION:
      extended.jobs = count_argument("--jobs", argument);
      if (extended.jobs < 1 || extended.jobs > MAX_WORKERS) {
        fail("rebyte: --jobs: %s is out of range (1 to %d)\n", argument, MAX_WORKERS);
      }
      return true;
    default:
      return false;
  }
}

// Ends the run when mode was given together with an option it cannot take.
void refuse_combination(const char* mode, bool given, const char* other) {
  if (given) fail("rebyte: %s cannot be combined with %s\n", mode, other);
}

// --overlapping lists or counts hits that may share bytes, which no output could
// replace all of: it takes no option that changes bytes.
void refuse_byte_changes_with_overlapping(const RunOptions& options) {
  const RunAction action = options.extended.action;
  if (action != RunAction::Count && action != RunAction::List) {
    fail("rebyte: --overlapping goes with --list or --count: it changes no bytes\n");
  }
  if (options.replacement.length != -1) {
    fail("rebyte: --overlapping changes no bytes: -r gives a replacement (-s alone lists)\n");
  }
  for (int k = 0; k < options.rules.count; ++k) {
    const Rule& rule = options.rules.rules[static_cast<std::size_t>(k)];
    if (!rule.find_only) {
      fail(
          "rebyte: --overlapping changes no bytes: rule '%s' has a replacement (SEARCH alone "
          "lists)\n",
          rule_shown_name(rule));
    }
  }
}

void check_diff_settings(const RunOptions& options) {
  const ExtendedSettings& extended = options.extended;
  if (seen.context && !seen.diff) fail("rebyte: --context needs --diff\n");
  if (!seen.diff) return;
  if (seen.not_with_diff != nullptr) refuse_combination("--diff", true, seen.not_with_diff);
  if (extended.operand_count != 2) fail("rebyte: --diff needs two files: --diff OLD NEW\n");
}

void check_extended_settings(const RunOptions& options) {
  const ExtendedSettings& extended = options.extended;
  refuse_combination("--count", seen.count && seen.list, "--list");
  refuse_combination("--in-place", seen.in_place && seen.overwrite, "--overwrite");
  for (const auto& [mode, given] :
       {std::pair{"--in-place", seen.in_place}, std::pair{"--overwrite", seen.overwrite}}) {
    if (!given) continue;
    refuse_combination(mode, seen.input, "-i (the files to edit are the operands)");
    refuse_combination(mode, seen.output, "-o (the files to edit are the operands)");
    refuse_combination(mode, seen.raw_output, "-p");
    refuse_combination(mode, seen.count, "--count");
    refuse_combination(mode, seen.list, "--list");
    if (extended.operand_count == 0) {
      fail("rebyte: %s needs the files to edit as operands: %s FILE...\n", mode, mode);
    }
  }
  if (seen.glob_option != nullptr && !seen.recursive) {
    fail("rebyte: --%s needs --recursive\n", seen.glob_option);
  }
  if (seen.recursive && !seen.count && !seen.list && !seen.in_place && !seen.overwrite) {
    fail(
        "rebyte: --recursive walks the FILE operands of --count, --list, --in-place or "
        "--overwrite\n");
  }
  if (seen.recursive && extended.operand_count == 0) {
    fail("rebyte: --recursive needs the directories to walk as operands\n");
  }
  if (extended.overlapping) refuse_byte_changes_with_overlapping(options);
  if ((seen.count || seen.list) && seen.input && extended.operand_count > 0) {
    fail("rebyte: %s reads either -i or the FILE operands, not both\n",
         seen.count ? "--count" : "--list");
  }
  if (extended.undo_name != nullptr) {
    if (!seen.overwrite) fail("rebyte: --undo=REPORT goes with --overwrite FILE... only\n");
    refuse_combination("--undo", seen.selection, "--skip, --max, --range, --align or --expect");
    refuse_combination("--undo", seen.classic_search || extended.rules_given,
                       "rules (the report gives the bytes to put back)");
    refuse_combination("--undo", extended.report_name != nullptr, "--report");
    refuse_combination("--undo", seen.recursive, "--recursive (the report names the files)");
    return;
  }
  // Standard output holds the data unless the data goes elsewhere or nowhere.
  if (extended.report_name != nullptr && std::strcmp(extended.report_name, "-") == 0 &&
      extended.action == RunAction::Stream && !seen.output) {
    fail(
        "rebyte: --report=- needs standard output for the records, but the data goes there: "
        "give -o FILE, or --list, --count, --in-place or --overwrite\n");
  }
  if (options.search.length == -1 && !extended.rules_given) {
    // Some long option made this a new-mode run, and each of them needs a search.
    if (seen.raw_output) {
      fail(
          "rebyte: -p takes no search options: --%s needs something to search for (-s, --rule "
          "or --rules)\n",
          seen.first_long_option);
    }
    fail("rebyte: --%s needs something to search for: give -s, --rule or --rules\n",
         seen.first_long_option);
  }
  if (extended.rules_given && options.rules.count == 0) {
    fail("rebyte: the rules given hold no rule: nothing to search for\n");
  }
}

void complete_settings(RunOptions& options) {
  ByteString& search = options.search;
  ByteString& search_mask = options.search_mask;
  const ByteString& replacement = options.replacement;
  ByteString& replace_mask = options.replace_mask;
  if (search.length > 0 && search_mask.length == -1) {
    search_mask.bytes.fill(0xFF);
    search_mask.length = search.length;
  }
  if (search.length != search_mask.length) {
    fail("Search mask length != search string length, I don't know what do do!\n");
  }
  if (search.length == 0)
    fail("Error: the search string is empty, there is nothing to search for.\n");
  if (search.length == -1 || replacement.length == -1) return;
  if (replace_mask.length > replacement.length || replace_mask.length > search.length) {
    std::fputs(
        "Replace mask is longer than either either the search string or replacement string,\n"
        "ignoring extra mask.\n",
        stderr);
    replace_mask.length = std::min(search.length, replacement.length);
  }
}

// Whether read_options is inside a command line: its first call notes the options,
// later ones go on where getopt stopped, and one after the last stop starts afresh.
bool reading = false;

// Every option read: the operands, the settings completed, and for a run of the long
// options every check, before the run opens anything.
void finish_options(int argc, char** argv, RunOptions& options) {
  ExtendedSettings& extended = options.extended;
  extended.operands = argv + optind;
  extended.operand_count = argc - optind;
  complete_settings(options);
  if (extended.new_mode) {
    check_diff_settings(options);
    if (!extended.diff) check_extended_settings(options);
  }
  if (!extended.rules_given && options.search.length > 0) {
    compile_classic_rule(options, options.rules);
  }
}

}  // namespace

OptionStop read_options(int argc, char** argv, RunOptions& options) {
  ExtendedSettings& extended = options.extended;
  RunSettings& settings = options.settings;
  if (!reading) {
    reading = true;
    question_mark_warned = false;
    note_options(argc, argv);
    extended.new_mode = seen.new_mode;
    extended.verbose_before_output = seen.verbose_before_output;
  }
  int option = 0;
  while ((option = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
    switch (option) {
      case HELP_OPTION:
        reading = false;  // the last stop
        return {OptionStop::Help, nullptr};
      case VERSION_OPTION:
        reading = false;
        return {OptionStop::Version, nullptr};
      case 'b':
        settings.binary = true;
        break;
      case 'v':
        ++settings.verbosity;
        break;
      case 'i':
        if (!extended.new_mode) return {OptionStop::InputFile, optarg};
        extended.input_name = optarg;
        break;
      case 'o':
        if (!extended.new_mode) return {OptionStop::OutputFile, optarg};
        extended.output_name = optarg;
        break;
      case 's':
        take_byte_string(options.search, 's', optarg, "search string", settings.binary);
        break;
      case 'S':
        take_byte_string(options.search_mask, 'S', optarg, "search mask", settings.binary);
        break;
      case 'r':
        take_byte_string(options.replacement, 'r', optarg, "replacement string", settings.binary);
        break;
      case 'R':
        take_byte_string(options.replace_mask, 'R', optarg, "replace mask", settings.binary);
        break;
      case 'p':
        take_byte_string(options.raw_output, 'p', optarg, "raw output string", settings.binary);
        break;
      default:
        if (take_long_option(options, option, optarg)) break;
        fail(
            "Command line parser: I don't understand option '-%c'.\nRun with no options for help\n",
            option);
    }
  }
  reading = false;
  finish_options(argc, argv, options);
  return {OptionStop::Done, nullptr};
}
