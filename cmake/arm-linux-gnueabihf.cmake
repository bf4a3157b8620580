# CMake toolchain file: Linux armhf (32-bit ARM, EABI, hard-float) with
# Debian's cross compiler (package g++-arm-linux-gnueabihf). `make armhf`
# uses it:
#
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
#
# qemu-arm (package qemu-user) runs the program here.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KAVRO_CROSS_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# Debian's armhf baseline: ARMv7-A with VFPv3-D16 and no promise of NEON,
# hard-float, Thumb-2 code. Named here so that the program does not follow
# a change of the compiler's defaults.
set(KAVRO_ARM_FLAGS "-march=armv7-a+fp -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb")
set(CMAKE_CXX_FLAGS_INIT "${KAVRO_ARM_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${KAVRO_ARM_FLAGS}")

