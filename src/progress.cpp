#include "progress.h"

bool progress_enabled = false;

void progress_start(const char*, std::int64_t) {}
void progress_update(std::int64_t) {}
void progress_finish() {}
