// The system layer: processor faults, and what a report of one needs to
// know of the process's memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavro {

// What the platform's fault handler found.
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

// The one entry point from the system layer into the failure reports: the
// fault handler hands over what it found. The reports define it
// (reports/fault_report.cpp): one line that names the fault, the stack trace
// of the faulting point, status 3, written under the standard-error lock
// with nothing allocated. Counts as a failure stop: a fault while a fault
// report is written ends with "aborting due to recursive panic". A panic
// removes the handler before its report, so a fault during a panic report
// takes the system's default action: the process ends by the signal
// (SIGSEGV, SIGILL or SIGBUS), after what the report wrote so far.
[[noreturn]] void reportProcessorFault(const ProcessorFault& fault);

// The frames of a failing point, as the system layer walks them.
struct StackTrace {
    static constexpr std::size_t kMaxFrames = 64;

    // What a frame's address is.
    enum class Frame : std::uint8_t {
        returnAddress,  // the instruction after a call
        instruction,    // a faulting instruction, or one a signal interrupted
        signalReturn,   // the return of a signal handler into the restorer
    };

    std::uintptr_t addresses[kMaxFrames];
    Frame frames[kMaxFrames];
    std::size_t count = 0;

    // False when the trace is full.
    bool add(std::uintptr_t address, Frame frame) {
        if (count == kMaxFrames) {
            return false;
        }
        addresses[count] = address;
        frames[count++] = frame;
        return true;
    }
};

}  // namespace kavro

namespace kavro::sys {

// The stack that a fault report runs on: the handler's own stack, which a
// stack overflow leaves as the only room. The stack traces and the line
// table's reader must fit it whatever the table holds.
inline constexpr std::size_t kFaultReportStackBytes = 128 * 1024;

// Processor faults become a report on standard error and status 3.
// installFaultHandler prepares the calling thread (the main thread) only:
// the report of a stack overflow needs a stack of its own per thread. Where
// that stack cannot be had, every other fault is still reported. A system
// call of it that fails although its arguments are valid is an internal
// error (base/panic.hpp) that names the call.
void installFaultHandler();
// Faults keep the system's default again; what install set aside is kept.
void removeFaultHandler();

// What a stack trace needs of the system. Asks the system afresh, allocates
// nothing and is safe in a fault handler; a run that does not fail never
// calls it.

// A range of the process's address space, [low, high).
struct AddressRange {
    std::uintptr_t low;
    std::uintptr_t high;
};

// The readable and writable mapping that holds `address`, or else the lowest
// one above it: for a stack pointer, its stack (also when an overflow left
// the pointer just below it). False when the system cannot tell.
bool findStackMapping(std::uintptr_t address, AddressRange& mapping);

// The stack that `stackPointer` is in, from the stack pointer up. When the
// system cannot say where it ends, frames are followed this far above the
// stack pointer: the usual size limit of a main thread's stack.
inline constexpr std::uintptr_t kAssumedStackSpan = 8 * 1024 * 1024;
inline AddressRange stackAbove(std::uintptr_t stackPointer) {
    AddressRange mapping{};
    if (findStackMapping(stackPointer, mapping) && mapping.high > stackPointer) {
        return {stackPointer, mapping.high};
    }
    const std::uintptr_t room = UINTPTR_MAX - stackPointer;
    return {stackPointer, stackPointer + (room < kAssumedStackSpan ? room : kAssumedStackSpan)};
}

// How to find a frame's caller from the frame's registers at one address:
// the build's unwind rules (tools/line_table.py describes them), which the
// Linux walk follows. The canonical frame address (CFA) is the stack or
// frame pointer plus `offset`; each of the caller's registers is recovered
// by its own rule.
struct UnwindRule {
    enum class Base : std::uint8_t { stackPointer, framePointer };
    enum class Kind : std::uint8_t {
        undefined,     // for the program counter: the outermost frame
        unchanged,     // for the program counter: still in the link register
        frameAddress,  // the CFA itself
        saved,         // the word at CFA + offset
    };
    struct Register {
        Kind kind;
        std::int32_t offset;
    };
    // The caller's registers that a rule recovers, in this order.
    enum Recovered : std::uint8_t {
        programCounter,
        stackPointer,
        framePointer,
        linkRegister,
        kRecovered
    };

    Base base;
    std::int32_t offset;
    // The kernel's signal frame: the registers are the interrupted
    // context's, and its program counter is an instruction, not a return
    // address.
    bool signalFrame;
    Register registers[kRecovered];
};

// Where a walk finds the rules: the line table of the image.
class UnwindRules {
public:
    // False where no rule covers `address` (a return address is looked up
    // at address - 1, inside its call).
    virtual bool ruleAt(std::uintptr_t address, UnwindRule& rule) const = 0;

protected:
    ~UnwindRules() = default;
};

// Where a walk starts, said outright: any address, 0 included, can be a
// faulting instruction (a call through a null function pointer faults at 0).
enum class WalkFrom : std::uint8_t {
    fault,            // the faulting context's registers
    runningFunction,  // a function of the calling thread, by its frame address
};

// Appends to `trace` the frames up the calling thread's stack, up to its
// frame limit. From a fault: the callers of the faulting context with that
// instruction, frame pointer `framePointer` and stack pointer `stack.low`.
// From a running function (`instruction` unused): `framePointer` is its
// frame address, and the first address is where it was called. Reads no
// stack outside `stack` but the walk's own frames. Linux follows `rules`,
// or the frame pointers in a program without them; NT the functions'
// unwind data.
void walkStack(WalkFrom from, std::uintptr_t instruction, std::uintptr_t framePointer,
               AddressRange stack, StackTrace& trace, const UnwindRules* rules = nullptr);

}  // namespace kavro::sys
