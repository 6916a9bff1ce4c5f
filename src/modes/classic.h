// The classic run: -p's raw bytes, or the -s/-r search over the -i/-o streams.
#pragma once

int run_classic();
