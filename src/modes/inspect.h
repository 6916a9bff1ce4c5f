// --count and --list: no data, a line per input or per selected match.
#pragma once

struct PassSettings;
struct RunOptions;
struct Streams;

int run_inspection(const RunOptions& options, Streams& streams, PassSettings pass);
