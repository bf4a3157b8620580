# What the toolchain files of the Linux cross builds share
# (aarch64-linux-gnu.cmake, riscv64-linux-gnu.cmake,
# arm-linux-gnueabihf.cmake): Debian's cross
# compiler of KAVRO_CROSS_TRIPLET, which each sets first with
# CMAKE_SYSTEM_PROCESSOR. The program is freestanding: it needs the compiler
# and libgcc, no C library of the target.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_CXX_COMPILER ${KAVRO_CROSS_TRIPLET}-g++)
# The C++ driver assembles the .S files too: one compiler for the whole build.
set(CMAKE_ASM_COMPILER ${KAVRO_CROSS_TRIPLET}-g++)

# Libraries and headers of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KAVRO_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
