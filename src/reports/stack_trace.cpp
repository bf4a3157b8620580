#include "reports/stack_trace.hpp"

#include "io/generic_writes.hpp"
#include "reports/demangle.hpp"
#include "reports/executable_symbols.hpp"

namespace kavro {
namespace {

// When the system cannot say where the stack ends, frames are followed this
// far above the stack pointer: the usual size limit of a main thread's stack.
constexpr std::uintptr_t kAssumedStackSpan = 8 * 1024 * 1024;

// The stack that `stackPointer` is in, from the stack pointer up.
sys::AddressRange stackAbove(std::uintptr_t stackPointer) {
    sys::AddressRange mapping{};
    if (sys::findStackMapping(stackPointer, mapping) && mapping.high > stackPointer) {
        return {stackPointer, mapping.high};
    }
    const std::uintptr_t room = UINTPTR_MAX - stackPointer;
    return {stackPointer, stackPointer + (room < kAssumedStackSpan ? room : kAssumedStackSpan)};
}

Status writeFrame(OutputStream& out, const ExecutableSymbols& symbols, std::size_t index,
                  std::uintptr_t address, bool isReturnAddress) {
    if (Status s = writeAll(out, "  #", decimal(index), " 0x",
                            hexadecimal(address, {16, Alignment::right, '0'}), " ");
        s.failed()) {
        return s;
    }
    const std::uintptr_t lookup = isReturnAddress ? address - 1 : address;
    const std::optional<ExecutableSymbols::Function> function = symbols.functionAt(lookup);
    if (!function) {
        return writeAll(out, "???\n");
    }
    char readable[1024];
    if (Status s = writeAll(out, demangle(function->name, readable), "+0x",
                            hexadecimal(address - function->start));
        s.failed()) {
        return s;
    }
    if (const std::optional<LineTable::Place> place = symbols.placeAt(lookup)) {
        if (Status s = writeAll(out, " at ", place->file, ":", decimal(place->line)); s.failed()) {
            return s;
        }
    }
    return writeAll(out, "\n");
}

}  // namespace

StackTrace traceFromFrame(const void* framePointer) {
    StackTrace trace;
    const auto start = reinterpret_cast<std::uintptr_t>(framePointer);
    sys::walkStack(0, start, stackAbove(start), trace);
    return trace;
}

StackTrace traceFromFault(std::uintptr_t instruction, std::uintptr_t framePointer,
                          std::uintptr_t stackPointer) {
    StackTrace trace;
    trace.startsAtFault = true;
    trace.addresses[trace.count++] = instruction;
    sys::walkStack(instruction, framePointer, stackAbove(stackPointer), trace);
    return trace;
}

Status writeStackTrace(OutputStream& out, const StackTrace& trace) {
    const ExecutableSymbols symbols;
    for (std::size_t i = 0; i < trace.count; ++i) {
        const bool isReturnAddress = i > 0 || !trace.startsAtFault;
        if (Status s = writeFrame(out, symbols, i, trace.addresses[i], isReturnAddress);
            s.failed()) {
            return s;
        }
    }
    return Status::success();
}

}  // namespace kavro
