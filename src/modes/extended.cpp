#include "modes/extended.h"

#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fail.h"
#include "base/progress.h"
#include "cli/run_options.h"
#include "diff/diff.h"
#include "engine/pass.h"
#include "engine/pattern.h"
#include "engine/scan_variant.h"
#include "files/file_edit.h"
#include "files/same_file.h"
#include "modes/each_file.h"
#include "modes/edit.h"
#include "modes/inspect.h"
#include "modes/mode_support.h"
#include "modes/stream.h"
#include "modes/streams.h"
#include "report/report.h"
#include "report/undo.h"

namespace {

// --undo writes into the files as --overwrite does, and keeps what writing clears.
std::array<KeptRights, MAX_UNDO_FILES> undo_rights;

bool keep_before_undo(int index, const char* name, int fd) {
  return keep_rights(name, fd, undo_rights[static_cast<std::size_t>(index)]);
}

bool restore_after_undo(int index, const char* name, int fd) {
  return restore_rights(name, fd, undo_rights[static_cast<std::size_t>(index)]);
}

// Where a path that names no file yet would put one: the real path of its
// directory, a slash and its last part. False when the directory cannot be found.
bool new_file_place(const char* path, std::array<char, PATH_MAX + 2>& place) {
  std::array<char, PATH_MAX> directory{};
  const char* slash = std::strrchr(path, '/');
  const char* name = slash == nullptr ? path : slash + 1;
  const auto directory_length = static_cast<std::size_t>(slash == nullptr ? 0 : slash - path);
  if (directory_length >= directory.size()) return false;
  std::memcpy(directory.data(), path, directory_length);
  if (slash == nullptr) std::strcpy(directory.data(), ".");
  if (slash == path) std::strcpy(directory.data(), "/");
  std::array<char, PATH_MAX> real{};
  if (realpath(directory.data(), real.data()) == nullptr) return false;
  const int n = std::snprintf(place.data(), place.size(), "%s/%s", real.data(), name);
  return n >= 0 && static_cast<std::size_t>(n) < place.size();
}

// The report must not be a file the run reads or writes: opening it empties it.
// Neither may it be the -o file the run is about to create.
void refuse_report_as_data_file(const ExtendedSettings& extended, const char* report) {
  if (std::strcmp(report, "-") == 0) return;
  struct stat named {};
  if (stat(report, &named) != 0) {
    std::array<char, PATH_MAX + 2> report_place{};
    std::array<char, PATH_MAX + 2> output_place{};
    struct stat output_status {};
    if (extended.output_name != nullptr && stat(extended.output_name, &output_status) != 0 &&
        new_file_place(report, report_place) &&
        new_file_place(extended.output_name, output_place) &&
        std::strcmp(report_place.data(), output_place.data()) == 0) {
      fail("rebyte: --report: %s is also the output file\n", report);
    }
    return;
  }
  const auto refuse_if = [&](bool same, const char* what, const char* name) {
    if (same) fail("rebyte: --report: %s is also %s%s\n", report, what, name);
  };
  const auto named_file = [&](const char* name) {
    return name != nullptr && same_file(report, name);
  };
  refuse_if(named_file(extended.input_name), "the input file", "");
  refuse_if(named_file(extended.output_name), "the output file", "");
  for (int k = 0; k < extended.operand_count; ++k) {
    refuse_if(named_file(extended.operands[k]), "a file operand", "");
  }
  for (int k = 0; k < extended.rules_file_count; ++k) {
    refuse_if(named_file(extended.rules_files[static_cast<std::size_t>(k)]), "the rules file ",
              extended.rules_files[static_cast<std::size_t>(k)]);
  }
  // The streams count where the run reads or writes them.
  const bool edits =
      extended.action == RunAction::InPlace || extended.action == RunAction::Overwrite;
  const bool reads_input = !edits && extended.input_name == nullptr &&
                           (extended.action == RunAction::Stream || extended.operand_count == 0);
  const bool writes_output = !edits && extended.output_name == nullptr;
  refuse_if(reads_input && same_file(report, STDIN_FILENO), "standard input", "");
  refuse_if(writes_output && same_file(report, STDOUT_FILENO), "standard output", "");
}

// The run proper: the action the options chose.
int run_action(const RunOptions& options, const PassSettings& pass) {
  Streams streams;
  switch (options.extended.action) {
    case RunAction::Stream:
      return run_stream(options, streams, pass);
    case RunAction::Count:
    case RunAction::List:
      return run_inspection(options, streams, pass);
    case RunAction::InPlace:
    case RunAction::Overwrite:
      break;
  }
  return run_edits(options, pass);
}

}  // namespace

int run_extended(const RunOptions& options) {
  const ExtendedSettings& extended = options.extended;
  const RunSettings& settings = options.settings;
  // A file-size limit (ulimit -f) answers a write past it with SIGXFSZ, whose default
  // action ends the run with no message and a temporary file left behind; ignored, the
  // write fails with EFBIG and goes down the write-error path. A classic run keeps the
  // default action it always had.
  signal(SIGXFSZ, SIG_IGN);
  if (extended.diff) {
    return run_diff(extended.operands[0], extended.operands[1], extended.output_name,
                    static_cast<int>(extended.context), settings.verbosity, jobs_wanted(options));
  }
  if (settings.verbosity >= 4) {
    std::fprintf(stderr, "scanner: %s\n", scan_variant_name(scan_variant_in_use()));
  }
  if (extended.undo_name != nullptr) {
    for (int k = 0; k < extended.operand_count; ++k) {
      if (same_file(extended.operands[k], extended.undo_name)) {
        fail("rebyte: %s: it is the report --undo reads\n", extended.operands[k]);
      }
    }
    refuse_operands_naming_one_file(options);
    return undo_overwrite(extended.undo_name, extended.operands, extended.operand_count,
                          settings.verbosity, UndoGuard{keep_before_undo, restore_after_undo});
  }
  if (extended.action == RunAction::Overwrite) refuse_length_changes(options);
  progress_enabled = extended.progress;
  PassSettings pass;
  pass.rules = &options.rules;
  pass.matching = extended.overlapping   ? Matching::Overlapping
                  : extended.rules_given ? Matching::LeftmostFirst
                                         : Matching::NoRetry;
  pass.selection = extended.selection;
  pass.verbosity = settings.verbosity;
  pass.reports = progress_report_stream();
  pass.on_progress = extended.progress ? progress_update : nullptr;
  if (extended.report_name != nullptr) {
    refuse_report_as_data_file(extended, extended.report_name);
    report_open(extended.report_name, options.rules,
                extended.action == RunAction::InPlace || extended.action == RunAction::Overwrite);
    pass.on_match = report_match;
    const int status = run_action(options, pass);
    if (!report_close()) {
      fail("rebyte: --report: write error on %s (%s)\n", extended.report_name,
           std::strerror(errno));
    }
    return status;
  }
  return run_action(options, pass);
}
