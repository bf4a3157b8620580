// The stack walk by the build's unwind rules (stack_walk.cpp says when it
// runs and why a frame without a rule ends it).
#pragma once

#include <cstdint>

#include "system/faults.hpp"

namespace kavro::sys {

// The registers of a frame that a walk reads; the link register is the
// return address of a function that has not saved it yet (aarch64), 0
// where the processor has none.
struct WalkRegisters {
    std::uintptr_t instruction;
    std::uintptr_t stackPointer;
    std::uintptr_t framePointer;
    std::uintptr_t linkRegister;
};

// Appends to `trace` the frames up from `start`, the registers at an
// instruction (looked up at itself; each return address after it at
// address - 1, each instruction that a signal interrupted at itself), up to
// its frame limit. From a fault every caller, the first frame's by the
// state a call leaves where its instruction has no rule (stack_walk.cpp);
// from a running function, the callers of the first frame whose canonical
// frame address lies above `skipBelow`, its frame address. Reads only words inside
// `stack`, whose low end rises with each frame; across a signal frame, the
// interrupted stack's (stackAbove). Ends at a frame without a rule, at the
// outermost frame, and at a rule that leads outside the stack or down it.
void walkRules(const UnwindRules& rules, const WalkRegisters& start, WalkFrom from,
               std::uintptr_t skipBelow, AddressRange stack, StackTrace& trace);

}  // namespace kavro::sys
