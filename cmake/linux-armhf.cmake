# 32-bit ARM Linux, hard float (Debian armhf: ARMv7 and later, a Raspberry Pi 2
# or later with a 32-bit OS; not the ARMv6 of a Pi 1 or Zero).
set(SHELVAR_CROSS_TRIPLET arm-linux-gnueabihf)
set(SHELVAR_CROSS_PROCESSOR armv7l)
set(SHELVAR_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
# GCC notes at each std::sort that 7.1 changed how armhf passes some
# arguments; nothing here links code built before that.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
