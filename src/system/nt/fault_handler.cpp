// Processor faults on x86-64 NT: a vectored exception handler turns an
// access violation, an illegal instruction, a stack overflow or a misaligned
// access into the report of system/faults.hpp and status 3. Every
// other exception goes on to the handlers after it (and in the end to the
// system's default).
#include <atomic>

#include "system/faults.hpp"
#include "system/nt/fault_context.hpp"
#include "system/nt/nt_api.hpp"
#include "system/pages.hpp"
#include "system/threads.hpp"

namespace kavro::sys {

using namespace nt_abi;

namespace {

// The report's own stack (kFaultReportStackBytes). A stack overflow leaves
// the handler less than 2 KiB of the thread's stack under Wine, and Wine
// ignores SetThreadStackGuarantee; the report needs more.
constexpr std::size_t kEmergencyStackBytes = kFaultReportStackBytes;

struct FaultHandlerState {
    void* handler;                // RtlAddVectoredExceptionHandler's cookie
    std::byte* emergencyStack;    // its lowest usable byte
    std::uint64_t stackOwner;     // the thread it was set aside for
    ProcessorFault pendingFault;  // handed over to the emergency stack
};
constinit FaultHandlerState state{};
// The stack walk of the report starts from the whole faulting context.
constinit std::atomic<const Context*> faultContext{nullptr};

[[noreturn]] void reportPendingFault() { reportProcessorFault(state.pendingFault); }

[[noreturn]] __attribute__((noinline)) void reportOnStack(std::byte* top) {
    // The x86-64 convention: 32 bytes of home space above the return address,
    // and a stack pointer 16-aligned at the call.
    asm volatile(
        "movq %0, %%rsp\n\t"
        "subq $32, %%rsp\n\t"
        "xorl %%ebp, %%ebp\n\t"  // the outermost frame of that stack
        "callq *%1\n\t"
        "ud2"
        :
        : "r"(top), "r"(&reportPendingFault)
        : "memory");
    __builtin_unreachable();
}

bool onEmergencyStack(std::uintptr_t stackPointer) {
    const auto low = reinterpret_cast<std::uintptr_t>(state.emergencyStack);
    return stackPointer >= low && stackPointer - low <= kEmergencyStackBytes;
}

// Reports on the emergency stack when the main thread faults, unless it
// already runs there (a fault inside the report: the stack goes on down from
// where it is). Other threads report on their own stacks.
[[noreturn]] void report(const ProcessorFault& fault) {
    std::uintptr_t stackPointer;
    asm volatile("movq %%rsp, %0" : "=r"(stackPointer));
    if (state.emergencyStack == nullptr || state.stackOwner != currentThreadId() ||
        onEmergencyStack(stackPointer)) {
        reportProcessorFault(fault);
    }
    state.pendingFault = fault;
    reportOnStack(state.emergencyStack + kEmergencyStackBytes);
}

std::int32_t onException(ExceptionPointers* exception) {
    // A misaligned access with EFLAGS.AC set may leave AC set here: clear it
    // before the report makes misaligned reads of its own.
    asm volatile(
        "pushfq\n\t"
        "andq $~0x40000, (%%rsp)\n\t"
        "popfq" ::
            : "memory", "cc");

    const ExceptionRecord& record = *exception->record;
    const Context& context = *exception->context;
    ProcessorFault fault{ProcessorFault::Kind::segmentationFault, 0, context.rip, context.rbp,
                         context.rsp};
    switch (record.code) {
        case EXCEPTION_ACCESS_VIOLATION:
            // parameters[1] is the address that could not be read or written.
            fault.address = record.parameterCount >= 2 ? record.parameters[1] : 0;
            break;
        case EXCEPTION_ILLEGAL_INSTRUCTION:
            fault.kind = ProcessorFault::Kind::illegalInstruction;
            fault.address = reinterpret_cast<std::uintptr_t>(record.address);
            break;
        case EXCEPTION_STACK_OVERFLOW: fault.kind = ProcessorFault::Kind::stackOverflow; break;
        case EXCEPTION_DATATYPE_MISALIGNMENT:
            fault.kind = ProcessorFault::Kind::unalignedAccess;
            break;
        default: return EXCEPTION_CONTINUE_SEARCH;
    }
    faultContext.store(&context, std::memory_order_relaxed);
    report(fault);
}

void setAsideEmergencyStack() {
    // A page reserved but never committed below the stack: faults instead of
    // running into other memory.
    const std::size_t guardBytes = pageSize();
    void* base = nullptr;
    std::size_t bytes = guardBytes + kEmergencyStackBytes;
    if (!succeeded(NtAllocateVirtualMemory(currentProcess(), &base, 0, &bytes, MEM_RESERVE,
                                           PAGE_READWRITE))) {
        return;  // the report then runs on the faulting stack
    }
    void* stack = static_cast<std::byte*>(base) + guardBytes;
    bytes = kEmergencyStackBytes;
    if (!succeeded(NtAllocateVirtualMemory(currentProcess(), &stack, 0, &bytes, MEM_COMMIT,
                                           PAGE_READWRITE))) {
        bytes = 0;
        NtFreeVirtualMemory(currentProcess(), &base, &bytes, MEM_RELEASE);
        return;
    }
    state.emergencyStack = static_cast<std::byte*>(stack);
    state.stackOwner = currentThreadId();
}

}  // namespace

const Context* reportedFaultContext() { return faultContext.load(std::memory_order_relaxed); }

void installFaultHandler() {
    if (state.emergencyStack == nullptr) {
        setAsideEmergencyStack();
    }
    if (state.handler == nullptr) {
        // Last in the chain of vectored handlers: any installed before it
        // see the exception first.
        state.handler = RtlAddVectoredExceptionHandler(0, onException);
    }
}

void removeFaultHandler() {
    // The emergency stack stays: this may run on it, inside the handler.
    if (state.handler != nullptr) {
        RtlRemoveVectoredExceptionHandler(state.handler);
        state.handler = nullptr;
    }
}

}  // namespace kavro::sys
