#include "file_edit.h"

#include "fail.h"

EditOutcome edit_in_place(const char*, const char*, const PassSettings&, std::int64_t) {
  fail("rebyte: --in-place is not built yet\n");
}

EditOutcome overwrite_file(const char*, const PassSettings&, std::int64_t) {
  fail("rebyte: --overwrite is not built yet\n");
}
