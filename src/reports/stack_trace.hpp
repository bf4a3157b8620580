// Stack traces of a failing point, walked as the system layer does it
// (sys::walkStack: along the frame pointers, which the code is built to keep,
// or by the functions' unwind data) and written one frame a line:
//
//   "  #<n> 0x<address> <function>+0x<offset> at <file>:<line>"
//
// <n> counts from 0 at the failing point. <address> has 16 hex digits: for
// frame 0 of a fault it is the faulting instruction, for every other frame a
// return address (the instruction after the call). A return address is looked
// up at address - 1, so a call that ends its function still names that
// function; <offset> is always <address> minus the function's start.
// <function> is the demangled name from the executable's symbol table; a
// frame outside every known function shows "???" in place of
// "<function>+0x<offset>". " at <file>:<line>" is the source line of the
// instruction (for a return address, of its call), from the line table in
// the image (reports/line_table.hpp), with the file as the build records it
// (src/time/duration_text.cpp); a program without that table, or code
// without line information, leaves it out. Nothing here allocates: a fault
// handler uses it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/output_stream.hpp"
#include "system/faults.hpp"

namespace kavro {

// From inside a function: the trace up from its frame (pass
// __builtin_frame_address(0)); frame 0 is where that function was called.
StackTrace traceFromFrame(const void* framePointer);

// Of a faulting context: the faulting instruction, then the return addresses
// of its callers. The stack pointer bounds the walk from below.
StackTrace traceFromFault(std::uintptr_t instruction, std::uintptr_t framePointer,
                          std::uintptr_t stackPointer);

// Writes the trace as above, names from the running executable.
Status writeStackTrace(OutputStream& out, const StackTrace& trace);
// A trace as a piece of writeAll (io/generic_writes.hpp).
inline Status writePiece(OutputStream& out, const StackTrace& trace) {
    return writeStackTrace(out, trace);
}

}  // namespace kavro
