# Installing and packaging. `cmake --install` puts the program, its manual
# page and the README under the prefix; `cpack` makes a .tar.gz of the same
# files and, on Linux, a Debian package. A Windows build packs quzel.exe and
# the README side by side in a .zip instead.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME quzel)
set(CPACK_PACKAGE_VERSION ${QUZEL_CLI_VERSION})
set(CPACK_PACKAGE_VENDOR Quzel)
set(CPACK_PACKAGE_FILE_NAME
    "quzel-${QUZEL_CLI_VERSION}-${QUZEL_PLATFORM}-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_STRIP_FILES ON)

if(QUZEL_WINDOWS)
  install(TARGETS quzel RUNTIME DESTINATION . COMPONENT program)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION . COMPONENT program)
  set(CPACK_GENERATOR ZIP)
  include(CPack)
  return()
endif()

set(QUZEL_PACKAGE_MAINTAINER "Quzel <support@quzel.app>" CACHE STRING
    "Maintainer named in the Debian package")

configure_file(${CMAKE_SOURCE_DIR}/doc/quzel.1.in ${CMAKE_BINARY_DIR}/doc/quzel.1 @ONLY)

install(TARGETS quzel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT program)
install(FILES ${CMAKE_BINARY_DIR}/doc/quzel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT manual)

set(CPACK_PACKAGE_CONTACT ${QUZEL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_HOMEPAGE_URL ${QUZEL_DEFAULT_ORIGIN})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "connects an AI agent to the Quzel desktop application over MCP")
# Lines of the Debian package's long description, kept under 80 columns.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "An agent harness starts `quzel mcp` as a child process and speaks the Model"
  "Context Protocol to it over standard input and output. quzel answers the"
  "handshake and the tool list itself and forwards every other message to the"
  "Quzel desktop application's local MCP endpoint over HTTP.")
set(CPACK_GENERATOR TGZ)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  list(APPEND CPACK_GENERATOR DEB)
  # Debian wants manual pages gzip-compressed, and with -n the same page
  # always gives the same bytes. Only the Debian package takes this copy
  # (its component is left out of a plain install).
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/quzel.1.gz
    COMMAND gzip -9 -n -k -f quzel.1
    DEPENDS ${CMAKE_BINARY_DIR}/doc/quzel.1
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/doc VERBATIM)
  add_custom_target(compressed_manual ALL DEPENDS ${CMAKE_BINARY_DIR}/doc/quzel.1.gz)
  install(FILES ${CMAKE_BINARY_DIR}/doc/quzel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT debian_manual EXCLUDE_FROM_ALL)

  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # dpkg-shlibdeps names the runtime packages the binary links: libcurl4
  # (libcurl built on OpenSSL), libstdc++6, libgcc-s1 and libc6.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # cpack names the host's architecture (dpkg --print-architecture) unless
  # told otherwise; a cross build names the one it was built for.
  if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  endif()
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/cpack_generator.cmake)
endif()

include(CPack)
