# Cross-builds quzel for 64-bit ARM Linux (aarch64) with Debian's cross
# compiler. Libraries come from Debian's arm64 packages installed beside the
# host's through multiarch (libcurl4-openssl-dev:arm64, libgtest-dev:arm64):
# their files sit in /usr/lib/aarch64-linux-gnu, their headers in /usr/include.
# Test programs run under qemu's user-mode emulator with the cross
# toolchain's libraries when it is installed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Search the multiarch folders of the arm64 packages, never the host's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
# pkg-config (which finds libcurl) reads the arm64 packages' .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Debian's qemu-user (7.2, and 10.0 from backports) hangs a dynamically
# linked arm64 program at the start of its first new thread, while a
# statically linked one runs its threads; so the tests are linked
# statically (json_test starts a thread with a small stack). The program
# itself stays dynamically linked against the system's libcurl.
set(QUZEL_TEST_LINK_OPTIONS -static)
find_program(QUZEL_QEMU_AARCH64 qemu-aarch64)
if(QUZEL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUZEL_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
endif()
