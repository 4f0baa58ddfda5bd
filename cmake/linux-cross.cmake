# A Debian cross build for another Linux architecture: the cross compiler of
# the triplet, the multiarch -dev packages of that architecture
# (/usr/lib/<triplet>), and qemu-user to run what is built here, with the cross
# toolchain's C library as its root. Included by the per-architecture files,
# which set SHELVAR_CROSS_TRIPLET, SHELVAR_CROSS_PROCESSOR and SHELVAR_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${SHELVAR_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${SHELVAR_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SHELVAR_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${SHELVAR_CROSS_TRIPLET})
# Only that architecture's .pc files: the build machine's would link the wrong libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${SHELVAR_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_CROSSCOMPILING_EMULATOR ${SHELVAR_QEMU} -L /usr/${SHELVAR_CROSS_TRIPLET})
