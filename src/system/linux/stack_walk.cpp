// Linux's stack walk: the frame-pointer chain, which every function keeps.
#include "runtime/stack_trace.hpp"
#include "system/system.hpp"

namespace kavro::sys {

void walkStack(std::uintptr_t /*instruction*/, std::uintptr_t framePointer, AddressRange stack,
               StackTrace& trace) {
    walkFramePointers(framePointer, stack, trace);
}

}  // namespace kavro::sys
