// Processor faults on Linux: SIGSEGV, SIGILL and SIGBUS (misaligned access)
// become the report of system/faults.hpp and status 3. Any other signal, and
// these when another process sent them, keep the system's default. The
// registers come from the processor's signal context (linux_api.hpp).
#include "base/panic.hpp"
#include "system/faults.hpp"
#include "system/linux/linux_api.hpp"
#include "system/linux/signal_frames.hpp"
#include "system/linux/stack_overflow.hpp"
#include "system/pages.hpp"

namespace kavro::sys {

using namespace linux_abi;

namespace {

constexpr int kHandledSignals[] = {kSigSegv, kSigIll, kSigBus};

// The handler's own stack: a stack overflow leaves no room on the thread's.
// A report takes about 10 KiB of it; where the usual size cannot be mapped
// (a tight RLIMIT_AS or RLIMIT_DATA), a smaller one is tried.
constexpr std::size_t kAlternateStackBytes[] = {kFaultReportStackBytes, 16 * 1024};
constexpr std::size_t kGuardBytes = kPageSize;  // faults instead of running into other memory

// How far below its stack a fault still counts as a stack overflow: the
// kernel keeps a 1 MiB gap below a main-thread stack, and a thread stack
// ends in a guard page.
constexpr std::uintptr_t kOverflowReach = 1024 * 1024;

// Without the mapping: how far around the interrupted stack pointer a fault
// means that the stack ran out. Below it, a push, a call or the 128-byte red
// zone of a leaf function; above it, the first touch of a frame that the
// pointer has just moved down past.
constexpr std::uintptr_t kBelowStackPointer = kPageSize;
constexpr std::uintptr_t kAboveStackPointer = 64 * 1024;

constinit void* alternateStack = nullptr;
constinit std::size_t alternateStackBytes = 0;

SysResult<long> setDisposition(int signal, SignalHandler handler, unsigned long flags) {
    const KernelSigaction action{handler, flags | kSaRestorer, kavro_signal_return, {}};
    return sysRtSigaction(signal, &action, nullptr);
}

bool classifyAsStackOverflow(std::uintptr_t faultAddress, std::uintptr_t stackPointer) {
    AddressRange stack{};
    const bool known = findStackMapping(stackPointer, stack);
    return isStackOverflow(faultAddress, stackPointer, known ? &stack : nullptr);
}

// Not a fault this program reports: the default action, as if no handler
// had been installed.
void passToDefault(int signal) {
    setDisposition(signal, nullptr, 0);  // SIG_DFL
    const int process = sysGetpid();
    const int thread = sysGettid();
    sysTgkill(process, thread, signal);
    // The signal is not blocked here (SA_NODEFER): it ends the process on the
    // way back from tgkill. A fault that the kernel raised would also come
    // again when the instruction is retried.
}

void onFault(int signal, void* information, void* context) {
    clearAlignmentCheck();

    const auto* info = static_cast<const SignalInfo*>(information);
    const auto& registers = *static_cast<const SignalContext*>(context);
    // A trace taken inside this call (a fault or a panic in the handler)
    // crosses the signal's frame.
    const HandledSignal handled(registers);
    ProcessorFault fault{ProcessorFault::Kind::segmentationFault, info->address,
                         instructionPointer(registers), framePointer(registers),
                         stackPointer(registers)};
    if (info->code <= 0) {
        passToDefault(signal);
        return;
    }
    switch (signal) {
        case kSigSegv:
            if (classifyAsStackOverflow(info->address, stackPointer(registers))) {
                fault.kind = ProcessorFault::Kind::stackOverflow;
            }
            break;
        case kSigIll: fault.kind = ProcessorFault::Kind::illegalInstruction; break;
        case kSigBus:
            if (info->code != kBusAdrAln) {
                passToDefault(signal);
                return;
            }
            fault.kind = ProcessorFault::Kind::unalignedAccess;
            break;
        default: passToDefault(signal); return;
    }
    reportProcessorFault(fault);
}

// The first size of kAlternateStackBytes that can be mapped, the lowest page
// made the guard; false when none can.
bool mapAlternateStack() {
    for (const std::size_t bytes : kAlternateStackBytes) {
        const SysResult<void*> mapped =
            sysMmap(nullptr, kGuardBytes + bytes, kProtRead | kProtWrite,
                    kMapPrivate | kMapAnonymous | kMapStack, -1, 0);
        if (mapped.failed()) {
            continue;
        }
        // The stack grows down towards the guard. Without it (the mapping
        // could not be split) the stack still serves.
        sysMprotect(mapped.value, kGuardBytes, kProtNone);
        alternateStack = mapped.value;
        alternateStackBytes = bytes;
        return true;
    }
    return false;
}

}  // namespace

bool isStackOverflow(std::uintptr_t faultAddress, std::uintptr_t stackPointer,
                     const AddressRange* stack) {
    if (stack != nullptr) {
        // The fault lies just below the stack that the stack pointer is in
        // (or has just run out of): the stack grew into its guard gap.
        const bool pointerAtStack =
            stackPointer >= stack->low || stack->low - stackPointer <= kOverflowReach;
        return pointerAtStack && faultAddress < stack->low &&
               stack->low - faultAddress <= kOverflowReach;
    }
    // Memory at the stack pointer is the live stack, which faults only where
    // the stack has run out.
    if (faultAddress < stackPointer) {
        return stackPointer - faultAddress <= kBelowStackPointer;
    }
    return faultAddress - stackPointer < kAboveStackPointer;
}

void installFaultHandler() {
    // One mask for the whole process, set in one call. The three fault
    // signals are unblocked: a parent may have blocked them, the mask
    // survives execve, and a blocked fault ends the process without a word.
    // SIGPIPE and SIGXFSZ are blocked: a write to a broken pipe or past the
    // file-size limit then fails with EPIPE or EFBIG instead of ending the
    // process. Any other signal that a parent blocked has its usual effect
    // again; the program starts no other, so the mask goes no further.
    constexpr KernelSigset kBlocked = signalSet(kSigPipe, kSigXfsz);
    if (sysRtSigprocmask(kSigSetMask, &kBlocked, nullptr).failed()) {
        panic("rt_sigprocmask failed");
    }

    // Without a stack of its own the handler still reports every fault but a
    // stack overflow, on the faulting thread's stack.
    unsigned long stackFlag = 0;
    if (alternateStack != nullptr || mapAlternateStack()) {
        const SignalStack stack{static_cast<char*>(alternateStack) + kGuardBytes, 0,
                                alternateStackBytes};
        if (sysSigaltstack(&stack, nullptr).failed()) {
            panic("sigaltstack failed");
        }
        stackFlag = kSaOnStack;
    }
    for (const int signal : kHandledSignals) {
        // SA_NODEFER: the signal stays deliverable inside its own handler, so
        // that a fault in the report reaches the handler again (and the
        // recursion check) instead of ending the process without a word.
        if (setDisposition(signal, onFault, kSaSigInfo | stackFlag | kSaNoDefer).failed()) {
            panic("rt_sigaction failed");
        }
    }
}

void removeFaultHandler() {
    // The alternate stack stays: this may run on it, inside the handler.
    for (const int signal : kHandledSignals) {
        setDisposition(signal, nullptr, 0);
    }
}

}  // namespace kavro::sys
