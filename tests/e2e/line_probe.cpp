// A program built like kavro (freestanding, with the line table) that fails
// on purpose, for the tests of the traces' chains and source lines
// (test_lines.py). The number of its arguments picks the failure. Each
// failing statement carries the comment "probe: <kind>", a call inlined
// into the function that fails "probe inlined call: <kind>", and each call
// of that function "probe call: <kind>", so that the test finds their lines
// in this file (the overrun's own marks are in support/stack_overrun.hpp).
#include <cstdint>

#include "base/panic.hpp"
#include "support/stack_overrun.hpp"
#include "support/wild_calls.hpp"
#include "system/faults.hpp"
#include "system/linux/process_start.hpp"
#include "system/process.hpp"
#include "unit/keep_frame_pointer.hpp"

namespace {

int* volatile nowhere = nullptr;
volatile int unreachableDepth = -1;

__attribute__((noinline)) void segmentationFault() {
    KAVRO_KEEP_FRAME_POINTER();  // callers in the trace
    *nowhere = 1;                // probe: segmentation fault
}

__attribute__((noinline)) void illegalInstruction() {
    KAVRO_KEEP_FRAME_POINTER();  // callers in the trace
    asm volatile("ud2");         // probe: illegal instruction
}

// EFLAGS.AC (bit 18) set, then a 4-byte load from an odd address; the
// pushes step over the red zone first.
#define MISALIGNED_LOAD                                                      \
    "lea -128(%%rsp), %%rsp\n\tpushfq\n\torq $0x40000, (%%rsp)\n\tpopfq\n\t" \
    "movl (%0), %%eax\n\t"                                                   \
    "pushfq\n\tandq $~0x40000, (%%rsp)\n\tpopfq\n\tlea 128(%%rsp), %%rsp"

__attribute__((noinline)) void unalignedAccess() {
    KAVRO_KEEP_FRAME_POINTER();  // callers in the trace
    alignas(8) static char bytes[16] = {};
    const char* odd = bytes + 1;
    asm volatile(MISALIGNED_LOAD ::"r"(odd) : "eax", "memory", "cc");  // probe: unaligned access
}

__attribute__((noinline)) int stackOverflow(int depth) {
    KAVRO_KEEP_FRAME_POINTER();  // callers in the trace
    volatile char frame[64];
    frame[0] = static_cast<char>(depth);
    if (depth == unreachableDepth) {
        return 0;
    }
    return stackOverflow(depth + 1) + frame[0];  // probe: stack overflow
}

__attribute__((noinline)) void internalError() {
    kavro::panic("the probe's internal error");  // probe: panic
}

// Always inlined: the trace shows it and the function it is inlined into,
// each at its own line. (It stores 2: a body like segmentationFault's would
// be folded into that one.)
[[gnu::always_inline]] inline void storeThrough(int* volatile* pointer) {
    **pointer = 2;  // probe: inlined segmentation fault
}

__attribute__((noinline)) void inlinedSegmentationFault() {
    KAVRO_KEEP_FRAME_POINTER();  // callers in the trace
    storeThrough(&nowhere);      // probe inlined call: inlined segmentation fault
}

}  // namespace

extern "C" [[noreturn]] void processEntry(const void* platformStart) {
    using namespace kavro;
    sys::captureProcessStart(platformStart);
    sys::setStackGuard();
    sys::installFaultHandler();
    switch (sys::linuxProcessStart().argumentCount - 1) {
        case 0:
            segmentationFault();  // probe call: segmentation fault
            break;
        case 1:
            illegalInstruction();  // probe call: illegal instruction
            break;
        case 2:
            unalignedAccess();  // probe call: unaligned access
            break;
        case 3:
            stackOverflow(0);  // probe call: stack overflow
            break;
        case 4:
            internalError();  // probe call: panic
            break;
        case 5:
            inlinedSegmentationFault();  // probe call: inlined segmentation fault
            break;
        case 6:
            probes::overrunAStackBuffer();  // probe call: stack smashing
            break;
        case 7:
            kavro::callThroughNull();  // probe call: null call
            break;
        case 8:
            kavro::callIntoUnmappedMemory();  // probe call: unmapped call
            break;
        case 9:
            kavro::callIntoWritableData();  // probe call: data call
            break;
        case 10:
            kavro::callThroughAnOverwrittenVtable();  // probe call: vtable call
            break;
        case 11:
            kavro::returnThroughAnOverwrittenAddress();  // probe call: wild return
            break;
        case 12:
            kavro::callIntoConstants();  // probe call: constant call
            break;
        default: break;
    }
    sys::exitProcess(2);
}
