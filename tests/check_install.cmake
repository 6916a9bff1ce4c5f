# Installs the build into an empty prefix and runs the installed program.
# Run with -DBUILD_DIR=<build folder> -DPREFIX=<scratch folder> -DCONFIG=<config> -DPAGE=<rebyte.1>.
file(REMOVE_RECURSE "${PREFIX}")

execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                        --config "${CONFIG}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (status ${status}):\n${out}${err}")
endif()

execute_process(COMMAND "${PREFIX}/bin/rebyte" -p 41
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
# A -p run exits with 1: nothing was searched, so nothing matched.
if(NOT out STREQUAL "A" OR NOT status EQUAL 1 OR NOT err STREQUAL "")
  message(FATAL_ERROR "installed rebyte -p 41: status ${status}, output '${out}', errors '${err}'")
endif()

set(installed_page "${PREFIX}/share/man/man1/rebyte.1")
if(NOT EXISTS "${installed_page}")
  message(FATAL_ERROR "the manual page was not installed as ${installed_page}")
endif()
file(READ "${installed_page}" installed)
file(READ "${PAGE}" source)
if(NOT installed STREQUAL source)
  message(FATAL_ERROR "${installed_page} differs from ${PAGE}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
