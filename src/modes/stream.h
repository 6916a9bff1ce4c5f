// The stream run of the long options: -i/-o (or standard input and output) copied
// through the pass, replaced into place under --expect only when it holds.
#pragma once

struct PassSettings;
struct RunOptions;
struct Streams;

int run_stream(const RunOptions& options, Streams& streams, PassSettings pass);
