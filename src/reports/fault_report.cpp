// The report of a processor fault (system/faults.hpp): one line that names
// the fault, then the stack trace of the faulting point.
#include <string_view>

#include "io/generic_writes.hpp"
#include "reports/failure_stop.hpp"
#include "reports/stack_trace.hpp"
#include "reports/stderr_lock.hpp"
#include "system/faults.hpp"

namespace kavro {
namespace {

Status writeFaultReport(OutputStream& out, const ProcessorFault& fault, const StackTrace& trace) {
    std::string_view lead;
    switch (fault.kind) {
        case ProcessorFault::Kind::segmentationFault:
            lead = "Segmentation fault at address 0x";
            break;
        case ProcessorFault::Kind::illegalInstruction:
            lead = "Illegal instruction at address 0x";
            break;
        case ProcessorFault::Kind::stackOverflow:
            // Returns here because this kind has no address to print; only the two kinds that
            // break reach the final line, which appends one.
            return writeAll(out, "Stack overflow (no address available)\n", trace);
        case ProcessorFault::Kind::unalignedAccess:
            return writeAll(out, "Unaligned memory access (no address available)\n", trace);
    }
    return writeAll(out, lead, hexadecimal(fault.address), "\n", trace);
}

}  // namespace

// Only the first stop writes a report; a later one skips straight to the exit.
[[noreturn]] void reportProcessorFault(const ProcessorFault& fault) {
    if (beginFailureStop()) {
        // Walks from the registers of the faulting context, not from this function's own frame. It
        // runs after the stop is counted, so a fault during the walk counts as the second stop.
        const StackTrace trace =
            traceFromFault(fault.instruction, fault.framePointer, fault.stackPointer);
        char buffer[512];
        FileStream& out = lockStderr(buffer).stream;
        // A failed write changes nothing, since the process ends next either way.
        ignoreFailure(writeFaultReport(out, fault, trace));
        unlockStderr();
    }
    endFailureStop();
}

}  // namespace kavro
