# 32-bit ARM with hardware floating point (Debian armhf, ARMv7: Raspberry Pi 2 and later on a
# 32-bit OS), built with crossbuild-essential-armhf.
set(SKYVANE_CROSS_ARCH armhf)
set(SKYVANE_CROSS_TRIPLET arm-linux-gnueabihf)
set(SKYVANE_CROSS_PROCESSOR armv7l)
set(SKYVANE_CROSS_QEMU qemu-arm-static)
# g++ notes at every passing of a vector iterator by value that GCC 7.1 changed how this ABI
# passes such arguments: nothing built here mixes code from before that change.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
