// The program's one error path: print a message on standard error, end with status 1.
#pragma once

[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same end after a failure whose message is out already.
[[noreturn]] void fail_reported();
