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

# The program needs no C++ runtime library (it throws nothing and has no guarded statics),
# which keeps about 1.3 MiB of shared library out of every run's memory.
find_program(READELF readelf)
if(READELF AND RUNTIME_FREE)
  execute_process(COMMAND "${READELF}" -d "${PREFIX}/bin/rebyte" OUTPUT_VARIABLE dynamic)
  if(dynamic MATCHES "NEEDED[^\n]*libstdc")
    message(FATAL_ERROR "rebyte needs the C++ runtime library:\n${dynamic}")
  endif()
endif()

# The large static tables (the rule table, the scanner's, the workers') are zero until a
# run fills them, so they take no room in the file and no memory until touched. A member
# with a non-zero default moves a whole table into .data: 17 MB more in the file, read
# into page cache by every start. Nothing initialised may be as large as 4 MiB.
find_program(NM nm)
if(NM)
  execute_process(COMMAND "${NM}" -S -C "${PREFIX}/bin/rebyte" OUTPUT_VARIABLE symbols)
  string(REPLACE "\n" ";" symbol_lines "${symbols}")
  foreach(line IN LISTS symbol_lines)
    if(line MATCHES "^[0-9a-f]+ ([0-9a-f]+) [dD] (.*)$")
      math(EXPR bytes "0x${CMAKE_MATCH_1}")
      if(bytes GREATER_EQUAL 4194304)
        message(FATAL_ERROR "rebyte has ${bytes} bytes of initialised data in ${CMAKE_MATCH_2}: "
                            "a table of static storage with a member whose default is not zero")
      endif()
    endif()
  endforeach()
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
                             "share/bash-completion/completions/rebyte=contrib/bash-completion/rebyte"
                             "share/zsh/vendor-completions/_rebyte=contrib/zsh-completion/_rebyte"
                             "share/fish/vendor_completions.d/rebyte.fish=contrib/fish-completion/rebyte.fish")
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
try rebyte --overw
try rebyte --ra
try rebyte --in
try rebyte --un
]=])
  execute_process(COMMAND "${BASH}" --norc --noprofile -c "${script}" bash
                          "${PREFIX}/share/bash-completion/completions/rebyte"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(expected "complete -F _rebyte rebyte\nrebyte --overw -> --overwrite\n\
rebyte --ra -> --range=\nrebyte --in -> --in-place --in-place= --include=\nrebyte --un -> --undo=\n")
  if(NOT status EQUAL 0 OR NOT out STREQUAL expected)
    message(FATAL_ERROR "bash completion (status ${status}):\n${out}${err}\nexpected:\n${expected}")
  endif()
endif()

# Each completion knows every long option that --help lists.
execute_process(COMMAND "${PREFIX}/bin/rebyte" --help OUTPUT_VARIABLE help)
string(REGEX MATCHALL "\n      --[a-z-]+" help_options "${help}")
foreach(completion share/bash-completion/completions/rebyte share/zsh/vendor-completions/_rebyte
                   share/fish/vendor_completions.d/rebyte.fish)
  file(READ "${PREFIX}/${completion}" text)
  foreach(option IN LISTS help_options)
    string(STRIP "${option}" option)
    string(REGEX REPLACE "^--" "" name "${option}")
    string(FIND "${text}" "--${name}" at_dashes)
    string(FIND "${text}" "-l ${name} " at_fish)
    if(at_dashes EQUAL -1 AND at_fish EQUAL -1)
      message(FATAL_ERROR "${completion} does not complete ${option}")
    endif()
  endforeach()
endforeach()

# zsh reads its completion function without a syntax error.
find_program(ZSH zsh)
if(ZSH)
  execute_process(COMMAND "${ZSH}" -n "${PREFIX}/share/zsh/vendor-completions/_rebyte"
                  RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "zsh completion (status ${status}): ${err}")
  endif()
else()
  message(STATUS "zsh completion not run: zsh is not installed")
endif()

# fish, given the completion, offers the long options and their descriptions.
find_program(FISH fish)
if(FISH)
  # As in bash, a file name after "--OPTION=" only for --rules, --report and --undo (choosing
  # one after --in-place= would make it the backup suffix).
  file(MAKE_DIRECTORY "${PREFIX}/files")
  file(TOUCH "${PREFIX}/files/kapp.bin")
  execute_process(COMMAND "${FISH}" --no-config -c "source $argv[1]; complete -C 'rebyte --overw'; complete -C 'rebyte --un'
                                    complete -C 'rebyte --in-place='; complete -C 'rebyte --in-place=k'
                                    complete -C 'rebyte --count='; complete -C 'rebyte --skip='
                                    complete -C 'rebyte --rules=k'; complete -C 'rebyte -i k'; complete -C 'rebyte k'"
                          "${PREFIX}/share/fish/vendor_completions.d/rebyte.fish"
                  WORKING_DIRECTORY "${PREFIX}/files"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(expected "--overwrite\tpatch the FILE operands in place (same length only)\n\
--undo\twith --overwrite, write back what a report recorded\n--rules=kapp.bin\nkapp.bin\nkapp.bin\n")
  if(NOT status EQUAL 0 OR NOT out STREQUAL expected)
    message(FATAL_ERROR "fish completion (status ${status}):\n${out}${err}\nexpected:\n${expected}")
  endif()
else()
  message(STATUS "fish completion not run: fish is not installed")
endif()
file(REMOVE_RECURSE "${PREFIX}")
