# quzel_fast_float: the fast_float headers (exact, locale-free reading of
# decimal numbers), included as <fast_float/fast_float.h>. Header-only and
# needed only while building. Its own CMake package is used when there is
# one (Debian's libfast-float-dev and Homebrew's fast_float install it);
# otherwise the folder holding fast_float.h is searched for. A cross build
# finds neither under its own root, since the headers are not installed for
# the target system: it copies the host's fast_float folder alone into the
# build tree and includes that copy, so that no other host header is seen.
if(TARGET quzel_fast_float)
  return()
endif()
add_library(quzel_fast_float INTERFACE)

find_package(FastFloat CONFIG QUIET)
if(TARGET FastFloat::fast_float)
  target_link_libraries(quzel_fast_float INTERFACE FastFloat::fast_float)
  return()
endif()

find_path(QUZEL_FAST_FLOAT_INCLUDE_DIR fast_float/fast_float.h
  DOC "Folder that holds fast_float/fast_float.h")
if(QUZEL_FAST_FLOAT_INCLUDE_DIR)
  target_include_directories(quzel_fast_float SYSTEM INTERFACE ${QUZEL_FAST_FLOAT_INCLUDE_DIR})
  return()
endif()

find_path(QUZEL_FAST_FLOAT_HEADERS fast_float.h PATH_SUFFIXES fast_float
  NO_CMAKE_FIND_ROOT_PATH DOC "The fast_float folder itself (its headers)")
if(NOT QUZEL_FAST_FLOAT_HEADERS)
  message(FATAL_ERROR "fast_float's headers were not found: install libfast-float-dev "
    "(Debian) or fast_float (Homebrew), or set QUZEL_FAST_FLOAT_INCLUDE_DIR to the "
    "folder that holds fast_float/fast_float.h")
endif()
set(quzel_fast_float_copy ${CMAKE_BINARY_DIR}/fast_float-include)
file(REMOVE_RECURSE ${quzel_fast_float_copy})
file(COPY ${QUZEL_FAST_FLOAT_HEADERS}/ DESTINATION ${quzel_fast_float_copy}/fast_float
  FILES_MATCHING PATTERN "*.h")
target_include_directories(quzel_fast_float SYSTEM INTERFACE ${quzel_fast_float_copy})
