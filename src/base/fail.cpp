/*
 * Sends the formatted message to stderr first, then ends through std::exit, which runs exit
 * handlers.
 */
#include "base/fail.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void fail(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  fail_reported();
}

void fail_reported() {
  std::exit(1);
}
