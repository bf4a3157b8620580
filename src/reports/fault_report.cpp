
#include <string_view>

#include "io/generic_writes.hpp"
#include "reports/failure_stop.hpp"
#include "reports/stack_trace.hpp"
#include "reports/stderr_lock.hpp"

namespace kavro {
namespace {

Status writeFaultLine(OutputStream& out, const ProcessorFault& fault) {
    std::string_view lead;
    switch (fault.kind) {
        case ProcessorFault::Kind::segmentationFault:
            lead = "Segmentation fault at address 0x";
            break;
        case ProcessorFault::Kind::illegalInstruction:
            lead = "Illegal instruction at address 0x";
            break;
        case ProcessorFault::Kind::stackOverflow:
            return writeAll(out, "Stack overflow (no address available)\n");
        case ProcessorFault::Kind::unalignedAccess:
            return writeAll(out, "Unaligned memory access (no address available)\n");
    }
    if (Status s = writeAll(out, lead); s.failed()) return s;
    if (Status s = printUnsigned(out, fault.address, 16); s.failed()) return s;
    return writeAll(out, "\n");
}

}  // namespace

[[noreturn]] void reportProcessorFault(const ProcessorFault& fault) {
    if (beginFailureStop()) {
        const StackTrace trace =
            traceFromFault(fault.instruction, fault.framePointer, fault.stackPointer);
        char buffer[512];
        FileStream& out = lockStderr(buffer).stream;
        (void)(writeFaultLine(out, fault).ok() && writeStackTrace(out, trace).ok());
        unlockStderr();
    }
    endFailureStop();
}

}  // namespace kavro
