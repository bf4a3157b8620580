// The report of a processor fault: one line that names the fault, the stack
// trace of the faulting point, status 3. The platform's fault handler works
// out what happened; this writes it, under the standard-error lock, with
// nothing allocated.
#pragma once

#include <cstdint>

namespace kavro {

struct ProcessorFault {
    enum class Kind : std::uint8_t {
        segmentationFault,   // "Segmentation fault at address 0x<address>"
        stackOverflow,       // "Stack overflow (no address available)"
        illegalInstruction,  // "Illegal instruction at address 0x<address>"
        unalignedAccess,     // "Unaligned memory access (no address available)"
    };

    Kind kind;
    std::uintptr_t address;  // the accessed address, or the illegal instruction's
    // The faulting context's registers, for the stack trace.
    std::uintptr_t instruction;
    std::uintptr_t framePointer;
    std::uintptr_t stackPointer;
};

// Counts as a failure stop: a fault while the report of another failure is
// written ends with "aborting due to recursive panic".
[[noreturn]] void reportProcessorFault(const ProcessorFault& fault);

}  // namespace kavro
