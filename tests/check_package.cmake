# Builds the Debian package, checks its metadata and contents, runs the program
# unpacked from it (without installing it into the system), and runs lintian on it
# where lintian is installed: any error or warning fails.
# Run with -DCPACK=<cpack> -DBUILD_DIR=<build folder> -DOUT=<scratch folder> -DCONFIG=<config>
# -DVERSION=<x.y.z>.
find_program(DPKG_DEB dpkg-deb REQUIRED)
file(REMOVE_RECURSE "${OUT}")

execute_process(COMMAND "${CPACK}" --config "${BUILD_DIR}/CPackConfig.cmake" -G DEB
                        -C "${CONFIG}" -B "${OUT}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(GLOB packages "${OUT}/*.deb")
list(LENGTH packages count)
if(NOT status EQUAL 0 OR NOT count EQUAL 1)
  message(FATAL_ERROR "cpack -G DEB (status ${status}) made ${count} packages:\n${out}${err}")
endif()

foreach(field_and_value "Package=rebyte" "Version=${VERSION}" "Section=utils")
  string(REPLACE "=" ";" pair "${field_and_value}")
  list(GET pair 0 field)
  list(GET pair 1 expected)
  execute_process(COMMAND "${DPKG_DEB}" -f "${packages}" "${field}" OUTPUT_VARIABLE value
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT value STREQUAL expected)
    message(FATAL_ERROR "package field ${field} is '${value}', expected '${expected}'")
  endif()
endforeach()
execute_process(COMMAND "${DPKG_DEB}" -f "${packages}" Depends OUTPUT_VARIABLE depends)
if(NOT depends MATCHES "libc6")
  message(FATAL_ERROR "the package does not depend on libc6: '${depends}'")
endif()

execute_process(COMMAND "${DPKG_DEB}" -x "${packages}" "${OUT}/root" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -x ${packages} failed")
endif()
foreach(path usr/share/man/man1/rebyte.1.gz usr/share/bash-completion/completions/rebyte
             usr/share/zsh/vendor-completions/_rebyte
             usr/share/fish/vendor_completions.d/rebyte.fish
             usr/share/doc/rebyte/copyright usr/share/doc/rebyte/changelog.gz)
  if(NOT EXISTS "${OUT}/root/${path}")
    message(FATAL_ERROR "the package does not hold ${path}")
  endif()
endforeach()
# Debian's permissions, which lintian checks too: 0755 directories and binary, 0644 files.
execute_process(COMMAND "${DPKG_DEB}" -c "${packages}" OUTPUT_VARIABLE listing)
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" listing "${listing}")
foreach(line IN LISTS listing)
  if(line MATCHES " \\./usr/bin/rebyte$")
    set(expected "-rwxr-xr-x root/root")
  elseif(line MATCHES "/$")
    set(expected "drwxr-xr-x root/root")
  else()
    set(expected "-rw-r--r-- root/root")
  endif()
  string(FIND "${line}" "${expected} " at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "package entry with wrong mode or owner, expected ${expected}:\n${line}")
  endif()
endforeach()
execute_process(COMMAND "${OUT}/root/usr/bin/rebyte" --version
                RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out STREQUAL "rebyte ${VERSION}\n")
  message(FATAL_ERROR "usr/bin/rebyte from the package: status ${status}, '${out}'")
endif()
find_program(LINTIAN lintian)
if(LINTIAN)
  execute_process(COMMAND "${LINTIAN}" "${packages}" OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCHALL "(^|\n)[EW]: [^\n]*" complaints "${out}")
  if(complaints)
    message(FATAL_ERROR "lintian ${packages}:\n${out}${err}")
  endif()
else()
  message(STATUS "lintian is not installed: the package was not checked with it")
endif()
file(REMOVE_RECURSE "${OUT}")
