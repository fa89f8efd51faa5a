# Cross-builds quzel for 64-bit Windows with Debian's mingw-w64 compilers.
# The POSIX-threads variant is used because std::thread and std::mutex need
# it; programs are linked statically so that an .exe needs nothing beyond
# Windows' own DLLs. Tests run under Wine's loader when it is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Debian's wine64 keeps its loader in Wine's library folder, off the PATH.
find_program(QUZEL_WINE_LOADER NAMES wine64 wine
  PATHS /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine NO_DEFAULT_PATH)
if(NOT QUZEL_WINE_LOADER)
  find_program(QUZEL_WINE_LOADER NAMES wine64 wine)
endif()
if(QUZEL_WINE_LOADER)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUZEL_WINE_LOADER})
endif()
