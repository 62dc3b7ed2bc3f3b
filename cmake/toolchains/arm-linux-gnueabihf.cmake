# 32-bit ARM with hardware floating point (Debian armhf, ARMv7: Raspberry Pi 2 and later on a
# 32-bit OS), built with crossbuild-essential-armhf.
set(SKYVANE_CROSS_ARCH armhf)
set(SKYVANE_CROSS_TRIPLET arm-linux-gnueabihf)
set(SKYVANE_CROSS_PROCESSOR armv7l)
set(SKYVANE_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
