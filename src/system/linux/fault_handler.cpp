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
// A report takes about 10 KiB of it, the kernel's signal frame about 5 KiB
// (aarch64); where the usual size cannot be mapped (a tight RLIMIT_AS or
// RLIMIT_DATA), a smaller one is tried. Each is rounded up to whole pages
// and has a guard page below it, which faults instead of letting the stack
// run into other memory.
constexpr std::size_t kAlternateStackBytes[] = {kFaultReportStackBytes, 16 * 1024};

// How far below its stack a fault still counts as a stack overflow: the
// kernel keeps a gap of 256 pages (its default stack_guard_gap) below a
// growing stack, and a thread stack ends in a guard page.
constexpr std::uintptr_t kStackGuardGapPages = 256;

// Without the mapping: how far around the interrupted stack pointer a fault
// means that the stack ran out. Below it, a push, a call or the 128-byte red
// zone of a leaf function, within the page below the pointer; above it, the
// first touch of a frame that the pointer has just moved down past.
constexpr std::uintptr_t kAboveStackPointer = 64 * 1024;

constinit void* alternateStack = nullptr;  // its lowest usable byte, above the guard
constinit std::size_t alternateStackBytes = 0;

// The handler returns into kavro_signal_return where the processor lets it
// name a restorer (SA_RESTORER); elsewhere the kernel picks the way back.
template <typename Action>
void setRestorer(Action& action) {
    if constexpr (requires { action.restorer; }) {
        action.flags |= kSaRestorer;
        action.restorer = kavro_signal_return;
    }
}

SysResult<long> setDisposition(int signal, SignalHandler handler, unsigned long flags) {
    KernelSigaction action{};
    action.handler = handler;
    action.flags = flags;
    setRestorer(action);
    return sysRtSigaction(signal, &action, nullptr);
}

[[gnu::cold]] bool classifyAsStackOverflow(std::uintptr_t faultAddress,
                                           std::uintptr_t stackPointer) {
    AddressRange stack{};
    const bool known = findStackMapping(stackPointer, stack);
    return isStackOverflow(faultAddress, stackPointer, known ? &stack : nullptr, pageSize());
}

// Not a fault this program reports: the default action, as if no handler
// had been installed.
[[gnu::cold]] void passToDefault(int signal) {
    setDisposition(signal, nullptr, 0);  // SIG_DFL
    const int process = sysGetpid();
    const int thread = sysGettid();
    sysTgkill(process, thread, signal);
    // The signal is not blocked here (SA_NODEFER): it ends the process on the
    // way back from tgkill. A fault that the kernel raised would also come
    // again when the instruction is retried.
}

[[gnu::cold]] void onFault(int signal, void* information, void* context) {
    clearAlignmentCheck();

    const auto* info = static_cast<const SignalInfo*>(information);
    const auto& registers = *static_cast<const SignalContext*>(context);
    // A trace taken inside this call (a fault or a panic in the handler)
    // crosses the signal's frame, which this call returns through.
    const HandledSignal handled(registers,
                                reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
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

// The first size of kAlternateStackBytes that can be mapped, below it the
// guard page; false when none can.
bool mapAlternateStack() {
    const std::size_t guardBytes = pageSize();
    for (const std::size_t wanted : kAlternateStackBytes) {
        const std::size_t bytes = roundToPages(wanted);
        const SysResult<void*> mapped = sysMmap(nullptr, guardBytes + bytes, kProtRead | kProtWrite,
                                                kMapPrivate | kMapAnonymous | kMapStack, -1);
        if (mapped.failed()) {
            continue;
        }
        // The stack grows down towards the guard. Without it (the mapping
        // could not be split) the stack still serves.
        sysMprotect(mapped.value, guardBytes, kProtNone);
        alternateStack = static_cast<char*>(mapped.value) + guardBytes;
        alternateStackBytes = bytes;
        return true;
    }
    return false;
}

}  // namespace

[[gnu::cold]] bool isStackOverflow(std::uintptr_t faultAddress, std::uintptr_t stackPointer,
                                   const AddressRange* stack, std::size_t pageBytes) {
    if (stack != nullptr) {
        // The fault lies just below the stack that the stack pointer is in
        // (or has just run out of): the stack grew into its guard gap.
        const std::uintptr_t reach = kStackGuardGapPages * pageBytes;
        const bool pointerAtStack =
            stackPointer >= stack->low || stack->low - stackPointer <= reach;
        return pointerAtStack && faultAddress < stack->low && stack->low - faultAddress <= reach;
    }
    // Memory at the stack pointer is the live stack, which faults only where
    // the stack has run out.
    if (faultAddress < stackPointer) {
        return stackPointer - faultAddress <= pageBytes;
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
        const SignalStack stack{alternateStack, 0, alternateStackBytes};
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

[[gnu::cold]] void removeFaultHandler() {
    // The alternate stack stays: this may run on it, inside the handler.
    for (const int signal : kHandledSignals) {
        setDisposition(signal, nullptr, 0);
    }
}

}  // namespace kavro::sys
