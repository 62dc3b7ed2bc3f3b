# 64-bit ARM (Debian arm64: Raspberry Pi 3, 4, 5 and Zero 2 on a 64-bit OS), built with
# crossbuild-essential-arm64.
set(SKYVANE_CROSS_ARCH arm64)
set(SKYVANE_CROSS_TRIPLET aarch64-linux-gnu)
set(SKYVANE_CROSS_PROCESSOR aarch64)
set(SKYVANE_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
