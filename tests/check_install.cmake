# Installs the build into an empty prefix and runs the installed program; checks the
# compressed manual page, the bash completion and the copyright and changelog files.
# Run with -DBUILD_DIR=<build folder> -DPREFIX=<scratch folder> -DCONFIG=<config> -DPAGE=<rebyte.1>.
get_filename_component(source_dir "${PAGE}/../.." ABSOLUTE)
find_program(GZIP gzip REQUIRED)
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

# Installed compressed file, and the source it must decompress to.
foreach(installed_and_source "share/man/man1/rebyte.1.gz=doc/rebyte.1"
                             "share/doc/rebyte/changelog.gz=packaging/changelog")
  string(REPLACE "=" ";" pair "${installed_and_source}")
  list(GET pair 0 installed)
  list(GET pair 1 source)
  execute_process(COMMAND "${GZIP}" -dc "${PREFIX}/${installed}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE unpacked ERROR_VARIABLE err)
  file(READ "${source_dir}/${source}" expected)
  if(NOT status EQUAL 0 OR NOT unpacked STREQUAL expected)
    message(FATAL_ERROR "${PREFIX}/${installed} is missing or differs from ${source}: ${err}")
  endif()
endforeach()
foreach(installed_and_source "share/doc/rebyte/copyright=packaging/copyright"
                             "share/bash-completion/completions/rebyte=contrib/bash-completion/rebyte")
  string(REPLACE "=" ";" pair "${installed_and_source}")
  list(GET pair 0 installed)
  list(GET pair 1 source)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${PREFIX}/${installed}"
                          "${source_dir}/${source}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PREFIX}/${installed} is missing or differs from ${source}")
  endif()
endforeach()

# The completion, sourced by a bare bash, is registered and completes long options.
find_program(BASH bash)
if(BASH)
  set(script [=[
source "$1" || exit 1
complete -p rebyte
try() { COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=(); _rebyte; echo "$* -> ${COMPREPLY[*]}"; }
try rebyte --ov
try rebyte --ra
try rebyte --in
]=])
  execute_process(COMMAND "${BASH}" --norc --noprofile -c "${script}" bash
                          "${PREFIX}/share/bash-completion/completions/rebyte"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(expected "complete -F _rebyte rebyte\nrebyte --ov -> --overwrite\n\
rebyte --ra -> --range=\nrebyte --in -> --in-place --in-place=\n")
  if(NOT status EQUAL 0 OR NOT out STREQUAL expected)
    message(FATAL_ERROR "bash completion (status ${status}):\n${out}${err}\nexpected:\n${expected}")
  endif()
endif()
file(REMOVE_RECURSE "${PREFIX}")
