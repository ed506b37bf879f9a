# The Debian package: `cpack -G DEB` in a build directory makes ksz_VERSION_ARCH.deb with the
# program, its manual page, and the README, copyright and changelog in /usr/share/doc/ksz.
# Cross builds (cmake/cross.cmake) get the foreign machine's architecture and libraries.
include(GNUInstallDirs)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/copyright
              ${CMAKE_CURRENT_LIST_DIR}/changelog
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ksz EXCLUDE_FROM_ALL COMPONENT package)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ksz)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};ksz;ALL;/"
                                 "${PROJECT_BINARY_DIR};ksz;package;/")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/compress.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER
    "KSZ maintainers <maintainers@users.noreply.c-seed-cdef3b3e.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ZMODEM and YMODEM-G transfers for bulletin boards")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "KSZ is an external file-transfer program that a board program starts while a
caller is on line. It moves one batch of files by ZMODEM or YMODEM-G, sending
or receiving, over a serial device, a pty, a socket or a telnet connection,
shows a full-screen status display and returns an exit code.")
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(CMAKE_CROSSCOMPILING AND KSZ_CROSS)
  execute_process(COMMAND dpkg-architecture -t ${KSZ_CROSS} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
include(CPack)
