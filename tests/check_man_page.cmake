# Fails when the manual page does not render cleanly, names another version, or lacks an
# option that the page or the README should document.
# Run with -DGROFF=<groff or empty> -DMANDOC=<mandoc or empty> -DPAGE=<rebyte.1> -DVERSION=<x.y.z>.
# Without groff the page is not rendered, the rest is still checked and the test is skipped.
if(GROFF)
  execute_process(COMMAND "${GROFF}" -man -ww -z "${PAGE}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "groff -man -ww -z ${PAGE} (status ${status}):\n${err}")
  endif()
endif()

# mandoc's checker is stricter; it is used where it is installed.
if(MANDOC)
  execute_process(COMMAND "${MANDOC}" -Tlint "${PAGE}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
    message(FATAL_ERROR "mandoc -Tlint ${PAGE} (status ${status}):\n${out}${err}")
  endif()
endif()

file(STRINGS "${PAGE}" title REGEX "^\\.TH ")
if(NOT title MATCHES "\"rebyte ${VERSION}\"")
  message(FATAL_ERROR "the .TH line of ${PAGE} does not name rebyte ${VERSION}: ${title}")
endif()

# Every option has its own entry in the page (a .TP heading) and a row in the README's tables.
get_filename_component(readme "${PAGE}/../../README.md" ABSOLUTE)
file(READ "${PAGE}" page)
file(READ "${readme}" readme_text)
foreach(option -b -v -i -o -p -s -r -S -R --help --version --rule= --rules= --skip= --max=
               --range= --expect= --count --list --in-place --overwrite --progress --report=
               --undo= --recursive --include= --exclude= --jobs=)
  string(REPLACE "-" "\\\\-" roff "${option}")
  if(NOT page MATCHES "\n\\.TP\n\\.B[IR]? ${roff}[ =\n]")
    message(FATAL_ERROR "${PAGE} has no entry for ${option}")
  endif()
  string(REPLACE "=" "" plain "${option}")
  if(NOT readme_text MATCHES "\n\\| `${plain}[ =`\\[]")
    message(FATAL_ERROR "${readme} has no table row for ${option}")
  endif()
endforeach()

if(NOT GROFF)
  message("skipped: groff is not installed, so the page was not rendered (apt-get install groff-base, or scripts/setup --tests)")
endif()
