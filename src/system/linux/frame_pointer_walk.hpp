// The frame-pointer chain of code built with frame pointers: on x86-64 rbp
// points at {the caller's rbp, the return address}, on aarch64 x29 at the
// frame record {the caller's x29, the saved x30}, the same two words; on
// riscv64 s0 points just above the record {the caller's s0, the saved ra}
// (kFrameRecordOffset of linux_api.hpp).
#pragma once

#include <cstdint>

#include "system/faults.hpp"

namespace kavro::sys {

// Appends the return addresses along the frame-pointer chain from
// `framePointer` (its own return address first). Each frame pointer must be
// 8-aligned, lie in `stack` with room for its frame record, and lie above
// the one before; the walk stops at 0, at the first that is not, and at
// StackTrace::kMaxFrames. A return into the signal return is a signal
// frame: the walk goes on from the interrupted instruction, on its stack
// (signal_frames.hpp), or stops there when that context is not known.
void walkFramePointers(std::uintptr_t framePointer, AddressRange stack, StackTrace& trace);

}  // namespace kavro::sys
