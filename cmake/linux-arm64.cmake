# 64-bit ARM Linux (Debian arm64: a Raspberry Pi 3, 4 or 5 with a 64-bit OS).
set(SHELVAR_CROSS_TRIPLET aarch64-linux-gnu)
set(SHELVAR_CROSS_PROCESSOR aarch64)
set(SHELVAR_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
