// Stack traces of a failing point, walked as the system layer does it
// (sys::walkStack: by the unwind rules of the line table on Linux, by the
// functions' unwind data on NT, along the frame pointers in a program
// without a table) and written one frame after another:
//
//   "  #<n> 0x<address> <function>+0x<offset> at <file>:<line>"
//
// or, where the compiler inlined calls at the address, one line for each
// function of the chain, the innermost first, and last the out-of-line
// function that holds the address:
//
//   "  #<n> 0x<address> <inlined function> at <file>:<line>"
//   "       inlined into <caller> at <file>:<line>"
//   "       inlined into <function>+0x<offset> at <file>:<line>"
//
// Each <file>:<line> is the place in the function beside it: for the
// innermost, the instruction's own; for each caller, its call of the
// function on the line before. The lines after the first are indented to
// the address.
//
// <n> counts from 0 at the failing point. <address> has two hex digits a
// byte of a pointer (16 on a 64-bit processor, 8 on a 32-bit one): for
// frame 0 of a fault it is the faulting instruction, for every other frame a
// return address (the instruction after the call), but for the frame after a
// signal frame, the instruction that the signal interrupted. A return
// address is looked up at address - 1, so a call that ends its function
// still names that function and its line is the call's; <offset> is always
// <address> minus the function's start. A signal frame, where a signal
// handler's frames return into the system's signal return (a failure inside
// the fault handler), is the line "  #<n> 0x<address> <signal frame>".
//
// Addresses are the run's. Where the system loaded the image elsewhere than
// at its link address (the Linux programs are position-independent and
// placed at random; a PE image that the system moved), the trace begins
// with
//
//   "  load bias 0x<bias>"
//
// and each address minus <bias> is the one that binutils take of the
// program's file (addr2line -e kavro.debug 0x<address - bias>). An address
// outside the image (a wild call's) has no such counterpart.
//
// Names and lines come from the line table in the image
// (reports/line_table.hpp), names demangled, files as the build records them
// (src/time/duration_text.cpp). " at <file>:<line>" is left out where the
// table has no line; a frame outside every function of the table, or of a
// program without the table, is "  #<n> 0x<address> ???". Nothing here
// allocates: a fault handler uses it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/output_stream.hpp"
#include "reports/line_table.hpp"
#include "system/faults.hpp"

namespace kavro {

// From inside a function: the trace up from its frame (pass
// __builtin_frame_address(0)); frame 0 is where that function was called.
StackTrace traceFromFrame(const void* framePointer);

// Of a faulting context: the faulting instruction, then the return addresses
// of its callers. The stack pointer bounds the walk from below.
StackTrace traceFromFault(std::uintptr_t instruction, std::uintptr_t framePointer,
                          std::uintptr_t stackPointer);

// Writes the trace as above, names and lines from `table`.
Status writeStackTrace(OutputStream& out, const StackTrace& trace, const LineTable& table);
// Names and lines from the running program's own table.
inline Status writeStackTrace(OutputStream& out, const StackTrace& trace) {
    return writeStackTrace(out, trace, LineTable::ofImage());
}
// A trace as a piece of writeAll (io/generic_writes.hpp).
inline Status writePiece(OutputStream& out, const StackTrace& trace) {
    return writeStackTrace(out, trace);
}

}  // namespace kavro
