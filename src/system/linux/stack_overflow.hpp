// Whether a segmentation fault is a stack overflow, from the fault address,
// the interrupted stack pointer and, where the system could tell, the stack
// mapping that the pointer is in.
#pragma once

#include <cstdint>

#include "system/faults.hpp"

namespace kavro::sys {

// `stack`: the mapping from findStackMapping, or nullptr where /proc could
// not be read (a sandbox, a chroot, no descriptor left).
bool isStackOverflow(std::uintptr_t faultAddress, std::uintptr_t stackPointer,
                     const AddressRange* stack);

}  // namespace kavro::sys
