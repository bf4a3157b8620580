// The frame-pointer chain, which a program without a line table (and so
// without unwind rules: the unit tests, a sanitizer build) walks, its own
// frames built with frame pointers: on x86-64 rbp points at {the caller's
// rbp, the return address}, on aarch64 x29 at the frame record {the
// caller's x29, the saved x30}, the same two words.
#pragma once

#include <cstdint>

#include "system/faults.hpp"

namespace kavro::sys {

// Appends the return addresses along the frame-pointer chain from
// `framePointer` (its own return address first). Each frame pointer must be
// 8-aligned, lie in `stack` with room for its two words, and lie above the
// one before; the walk stops at 0, at the first that is not, and at
// StackTrace::kMaxFrames. A return into the signal restorer is a signal
// frame: the walk goes on from the interrupted instruction, on its stack
// (signal_frames.hpp), or stops there when that context is not known.
void walkFramePointers(std::uintptr_t framePointer, AddressRange stack, StackTrace& trace);

}  // namespace kavro::sys
