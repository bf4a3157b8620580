# CMake toolchain file: Linux arm64 (aarch64) with Debian's cross compiler
# (package g++-aarch64-linux-gnu). `make arm64` uses it:
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# qemu-aarch64 (package qemu-user) runs the program here.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KAVRO_CROSS_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# Atomics inline (the load/store-exclusive loops of ARMv8.0), not libgcc's
# outlined helpers: those pick LSE instructions through the C library's
# getauxval, and this program links no C library.
set(CMAKE_CXX_FLAGS_INIT "-mno-outline-atomics")

