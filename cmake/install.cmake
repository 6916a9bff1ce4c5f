# Installation of the program and its manual page, and a Debian package of both
# (`cpack -G DEB` in the build folder).
include(GNUInstallDirs)

install(TARGETS rebyte RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/rebyte.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rebyte)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "rebyte developers <rebyte@localhost>")
set(CPACK_PACKAGE_INSTALL_DIRECTORY rebyte)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The first line of the package description is the summary above.
set(CPACK_PACKAGE_DESCRIPTION
    "rebyte copies a byte stream from a file or standard input to a file or \
standard output, replacing every occurrence of a byte string given in hex \
or binary digits, optionally under bit masks for the search and the \
replacement. It patches executables and firmware images and turns hex text \
into raw bytes, in one pass and in constant memory.")
set(CPACK_STRIP_FILES ON)
# The library dependencies come from dpkg-shlibdeps when it is there (the binary
# needs only libc6 today); otherwise they are named explicitly.
find_program(REBYTE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(REBYTE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
endif()

include(CPack)
