// Whether a segmentation fault is a stack overflow, from the fault address,
// the interrupted stack pointer, where the system could tell, the stack
// mapping that the pointer is in, and the size of the system's pages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "system/faults.hpp"

namespace kavro::sys {

// `stack`: the mapping from findStackMapping, or nullptr where /proc could
// not be read (a sandbox, a chroot, no descriptor left).
bool isStackOverflow(std::uintptr_t faultAddress, std::uintptr_t stackPointer,
                     const AddressRange* stack, std::size_t pageBytes);

}  // namespace kavro::sys
