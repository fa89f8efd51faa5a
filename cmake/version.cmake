# The program's version, stated here and nowhere else. The main project and
# the fuzz targets include this file; the program, its tests, the packages
# and the manual page all take the version from the build setting
# QUZEL_CLI_VERSION, whose default this is. The code reads it from
# version/version.h, which is written into the build folder from
# cmake/version.h.in (its folder, QUZEL_GENERATED_DIR, is on the include
# path of every target).
set(QUZEL_VERSION 0.0.1)

set(QUZEL_CLI_VERSION "${QUZEL_VERSION}" CACHE STRING "Version printed by quzel --version")
if(QUZEL_CLI_VERSION STREQUAL "")
  set(QUZEL_CLI_VERSION "${QUZEL_VERSION}")
endif()
set(QUZEL_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${QUZEL_GENERATED_DIR}/version/version.h
               @ONLY)
