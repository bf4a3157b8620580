// The program relocates itself: it is linked position-independent and
// static, so the kernel loads it at a random address with no loader to
// apply its relocations. _start calls this first, before any code that
// reads a stored address (a virtual table, a table of names) runs.
#pragma once

#include <cstdint>

#include "system/linux/linux_api.hpp"

// Adds `loadBias` (the run's address of the image minus its link address)
// to each word that the relative relocations of the dynamic section
// `dynamic` name. It reads only memory the kernel mapped, writes only the
// words named, makes no system call and needs no relocated pointer itself.
extern "C" void kavro_relocate_image(const kavro::linux_abi::DynamicEntry* dynamic,
                                     std::uintptr_t loadBias);
