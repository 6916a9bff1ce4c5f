# Installation of the program, its manual page, its bash, zsh and fish completions, its
# copyright and changelog, and a Debian package of them (`cpack -G DEB` in the
# build folder) that lintian passes without an error or a warning.
include(GNUInstallDirs)

# Debian wants manual pages and changelogs compressed with gzip -9, without the
# name and time stamp that would make two builds differ (gzip -n).
find_program(REBYTE_GZIP gzip REQUIRED)
set(rebyte_compressed_dir ${PROJECT_BINARY_DIR}/compressed)
set(rebyte_compressed_files)
foreach(source_and_name "doc/rebyte.1=rebyte.1" "packaging/changelog=changelog")
  string(REPLACE "=" ";" pair "${source_and_name}")
  list(GET pair 0 source)
  list(GET pair 1 name)
  add_custom_command(
    OUTPUT ${rebyte_compressed_dir}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${rebyte_compressed_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source} ${rebyte_compressed_dir}/${name}
    COMMAND ${REBYTE_GZIP} -9nf ${rebyte_compressed_dir}/${name}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
  list(APPEND rebyte_compressed_files ${rebyte_compressed_dir}/${name}.gz)
endforeach()
add_custom_target(rebyte_compressed_docs ALL DEPENDS ${rebyte_compressed_files})

# Directories are 0755 in the prefix and in the package whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_permissions.cmake)
install(TARGETS rebyte RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${rebyte_compressed_dir}/rebyte.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/bash-completion/rebyte
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# Where Debian's zsh and fish look for the completions that packages bring.
install(FILES ${PROJECT_SOURCE_DIR}/contrib/zsh-completion/_rebyte
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/fish-completion/rebyte.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${rebyte_compressed_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(REBYTE_MAINTAINER "rebyte developers <rebyte@example.org>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rebyte)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "search and replace byte strings in binary files and streams")
set(CPACK_PACKAGE_CONTACT "${REBYTE_MAINTAINER}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY rebyte)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${REBYTE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The first line of the package description is the summary above; Debian wants
# the lines of the rest under 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
    "rebyte copies a byte stream, replacing byte strings given in hex, as byte
signatures with wildcards (48 8B ?? ?? 89) or as text, optionally under bit
masks. Many rules are applied in one pass, in constant memory, and the
matches can be listed, counted, chosen and checked before anything changes.
Files can be patched in place, atomically, or by overwriting only the changed
bytes, which keeps hard links and works on block devices. It is made for
patching executables, firmware and disk images.")
set(CPACK_STRIP_FILES ON)
# The library dependencies come from dpkg-shlibdeps when it is there;
# otherwise they are named explicitly.
find_program(REBYTE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(REBYTE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
endif()

include(CPack)
