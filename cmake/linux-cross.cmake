# A Debian cross build for another Linux architecture: the cross compiler of
# the triplet, the multiarch -dev packages of that architecture
# (/usr/lib/<triplet>), and qemu-user to run what is built here. Included by
# the per-architecture files, which set SHELVAR_CROSS_TRIPLET,
# SHELVAR_CROSS_PROCESSOR and SHELVAR_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${SHELVAR_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${SHELVAR_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SHELVAR_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${SHELVAR_CROSS_TRIPLET})
# Only that architecture's .pc files: the build machine's would link the wrong libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${SHELVAR_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# The programs run on the multiarch runtime packages (libc6:ARCH ...), the very
# ones the router's package depends on. Not on the cross toolchain's own C
# library under /usr/<triplet>: qemu falls back to / for what that lacks, and
# its ld.so then loads the multiarch libc.so.6 of another build, with which a
# forked child hangs (arm64) or crashes (armhf).
set(CMAKE_CROSSCOMPILING_EMULATOR ${SHELVAR_QEMU} -L /)
