// The classic run: -p's raw bytes, or the -s/-r search over the -i/-o streams.
#pragma once

struct RunOptions;
struct Streams;

// streams: -i and -o as opened while the options were read.
int run_classic(const RunOptions& options, Streams& streams);
