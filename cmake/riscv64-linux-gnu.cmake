# CMake toolchain file: Linux riscv64 (RV64GC) with Debian's cross compiler
# (package g++-riscv64-linux-gnu). `make riscv64` uses it:
#
#   cmake -S . -B build-riscv64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/riscv64-linux-gnu.cmake
#
# qemu-riscv64 (package qemu-user) runs the program here.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(KAVRO_CROSS_TRIPLET riscv64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# RV64GC with the hard-float ABI, as Debian's riscv64 is built; named here
# so that the program does not follow a change of the compiler's default.
set(CMAKE_CXX_FLAGS_INIT "-march=rv64gc -mabi=lp64d")
set(CMAKE_ASM_FLAGS_INIT "-march=rv64gc -mabi=lp64d")

# No linker relaxation: it shortens calls and turns data accesses into
# gp-relative ones while the layout fragment (image_layout.ld.in) is
# placing the failure reports' segment by the addresses it has so far, and
# the final addresses can then lie out of gp's reach. The program thus
# never uses gp.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--no-relax")
