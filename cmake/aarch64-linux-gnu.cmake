# Cross-builds for arm64 with Debian's g++-aarch64-linux-gnu (scripts/bootstrap.sh cross), whose
# libc6-dev-arm64-cross brings the static glibc. Boost.JSON and utf8proc come from Debian 12's arm64
# packages, unpacked by scripts/fetch_arm64_sysroot.sh into a sysroot of their own: the compiler
# keeps its own headers and C runtime, so the sysroot is searched for those two alone.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Read here rather than from the cache, since CMake's own compile checks load this file without it.
if(DEFINED ENV{ORVO_ARM64_SYSROOT})
  set(orvo_arm64_sysroot $ENV{ORVO_ARM64_SYSROOT})
else()
  get_filename_component(orvo_arm64_sysroot "${CMAKE_CURRENT_LIST_DIR}/../build/arm64/sysroot"
                         ABSOLUTE)
endif()
if(NOT EXISTS ${orvo_arm64_sysroot}/usr/include/boost/json.hpp)
  message(FATAL_ERROR "No arm64 sysroot at ${orvo_arm64_sysroot}: "
                      "run scripts/bootstrap.sh cross (or scripts/fetch_arm64_sysroot.sh)")
endif()

set(CMAKE_FIND_ROOT_PATH ${orvo_arm64_sysroot})
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the sysroot's files alone and prefixes the paths they name with it.
set(ENV{PKG_CONFIG_LIBDIR} ${orvo_arm64_sysroot}/usr/lib/aarch64-linux-gnu/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${orvo_arm64_sysroot})

# The binary is static, so qemu runs it with nothing else: this is how the build writes the
# completion scripts with it (cmake/completion.cmake), which a release cannot go without.
find_program(ORVO_QEMU_AARCH64 qemu-aarch64-static)
if(NOT ORVO_QEMU_AARCH64)
  message(FATAL_ERROR "qemu-aarch64-static is needed to write the completion scripts: "
                      "run scripts/bootstrap.sh cross")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVO_QEMU_AARCH64})
