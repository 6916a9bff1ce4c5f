# Fails when the manual page does not render cleanly or names another version.
# Run with -DGROFF=<groff> -DMANDOC=<mandoc or empty> -DPAGE=<rebyte.1> -DVERSION=<x.y.z>.
if(NOT GROFF)
  message(FATAL_ERROR "groff is needed to check the manual page (apt-get install groff-base)")
endif()

execute_process(COMMAND "${GROFF}" -man -ww -z "${PAGE}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "groff -man -ww -z ${PAGE} (status ${status}):\n${err}")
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
