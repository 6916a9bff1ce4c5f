// Runs the pass over bytes in memory: loads the rules, feeds the input in reads
// of chosen sizes and captures the output, the reports and the listing.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/pass.h"
#include "reference_pass.h"

struct HarnessRun {
  Bytes output;         // what went to the output descriptor (Copy), or the file after Overwrite
  std::string reports;  // what the pass wrote to its report stream
  std::string listing;  // List: the lines
  std::string records;  // with settings.on_match = harness_record: a line a selected match
  PassResult result;
};

// A PassSettings::on_match that writes each selected match as reference_record
// does into the records of the harness run, the output offset worked out as the
// report works it out (the input offset, moved by every earlier length change).
void harness_record(int rule, std::int64_t first_offset, const unsigned char* matched,
                    int matched_length, const unsigned char* written, int written_length);

// Compiles the reference rules into the rule table the pass reads.
void load_rules(const std::vector<RefRule>& rules, RuleTable& table);

// How the harness makes its files (an input read from a file only).
struct HarnessFiles {
  bool sparse_input = false;      // every 64 KiB block of zeros of the input left a hole
  bool appending_output = false;  // the output open to append, where it can have no hole
};

// read_sizes: the sizes the input arrives in, each read delivering exactly one
// (cycled; empty: the input is a file, read as fast as the pass asks).
// settings.rules, input_fd, output_fd, reports and listing are set here.
// start: where the input descriptor stands when the pass begins (a file only).
HarnessRun run_harness(const Bytes& input, PassSettings settings,
                       const std::vector<std::size_t>& read_sizes = {}, std::size_t start = 0,
                       HarnessFiles files = {});
