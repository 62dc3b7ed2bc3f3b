# Shared part of the cross toolchain files: Debian 12's cross compilers (crossbuild-essential-*)
# against a sysroot holding that architecture's Debian 12 -dev packages (scripts/cross-sysroot.sh).
# The including file sets SKYVANE_CROSS_ARCH (Debian's name), SKYVANE_CROSS_TRIPLET,
# SKYVANE_CROSS_PROCESSOR and SKYVANE_CROSS_QEMU.
#
# The sysroot: -DSKYVANE_SYSROOT=<path>, else the environment's SKYVANE_SYSROOT, else the one
# scripts/cross-sysroot.sh makes or reuses.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${SKYVANE_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${SKYVANE_CROSS_TRIPLET})
set(CMAKE_C_COMPILER ${SKYVANE_CROSS_TRIPLET}-gcc-12)
set(CMAKE_CXX_COMPILER ${SKYVANE_CROSS_TRIPLET}-g++-12)

if(NOT SKYVANE_SYSROOT AND DEFINED ENV{SKYVANE_SYSROOT})
  set(SKYVANE_SYSROOT "$ENV{SKYVANE_SYSROOT}")
endif()
if(NOT SKYVANE_SYSROOT)
  message(STATUS "No SKYVANE_SYSROOT given: making or reusing the ${SKYVANE_CROSS_ARCH} sysroot")
  execute_process(COMMAND "${CMAKE_CURRENT_LIST_DIR}/../../scripts/cross-sysroot.sh" ${SKYVANE_CROSS_ARCH}
                  OUTPUT_VARIABLE SKYVANE_SYSROOT RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "scripts/cross-sysroot.sh ${SKYVANE_CROSS_ARCH} failed")
  endif()
endif()
if(NOT EXISTS "${SKYVANE_SYSROOT}/usr/lib/${SKYVANE_CROSS_TRIPLET}/libc.so")
  message(FATAL_ERROR "${SKYVANE_SYSROOT} is no ${SKYVANE_CROSS_ARCH} sysroot "
                      "(scripts/cross-sysroot.sh ${SKYVANE_CROSS_ARCH} makes one)")
endif()
set(SKYVANE_SYSROOT "${SKYVANE_SYSROOT}" CACHE PATH "Root holding the target's Debian -dev packages" FORCE)
# try_compile projects read this file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SKYVANE_SYSROOT)

set(CMAKE_SYSROOT "${SKYVANE_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# protobuf_generate runs the compiler of this machine (the sysroot holds the same version's
# headers, which scripts/cross-sysroot.sh checks).
set(Protobuf_PROTOC_EXECUTABLE /usr/bin/protoc CACHE FILEPATH "protoc of the build machine")

# pkg-config (libsystemd) reads the target's .pc files and prefixes their paths with the sysroot.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${SKYVANE_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${SKYVANE_SYSROOT}/usr/lib/${SKYVANE_CROSS_TRIPLET}/pkgconfig:${SKYVANE_SYSROOT}/usr/share/pkgconfig")

# Target programs (test discovery, ctest) run under qemu-user with the sysroot as their root:
# there is no binfmt_misc registration to pick the emulator by itself.
find_program(SKYVANE_QEMU ${SKYVANE_CROSS_QEMU})
if(NOT SKYVANE_QEMU)
  set(SKYVANE_QEMU ${SKYVANE_CROSS_QEMU})  # fails when run, naming the missing program
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${SKYVANE_QEMU};-L;${SKYVANE_SYSROOT}")

# The architecture of the Debian package (cmake/Packaging.cmake).
set(SKYVANE_DEB_ARCHITECTURE ${SKYVANE_CROSS_ARCH})
