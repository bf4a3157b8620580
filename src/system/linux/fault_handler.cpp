// Processor faults on x86-64 Linux: SIGSEGV, SIGILL and SIGBUS (misaligned
// access) become the report of runtime/fault_report.hpp and status 3. Any
// other signal, and these when another process sent them, keep the system's
// default.
#include "runtime/fault_report.hpp"
#include "system/linux/fault_stack.hpp"
#include "system/linux/syscall.hpp"
#include "system/system.hpp"

// The restorer (signal_return.S): only rt_sigreturn.
extern "C" void kavro_signal_return();

namespace kavro::sys {

using namespace linux_abi;

namespace {

constexpr int kSigIll = 4;
constexpr int kSigBus = 7;
constexpr int kSigSegv = 11;
constexpr int kHandledSignals[] = {kSigSegv, kSigIll, kSigBus};

constexpr unsigned long kSaSigInfo = 0x00000004;
constexpr unsigned long kSaOnStack = 0x08000000;
constexpr unsigned long kSaRestorer = 0x04000000;
// The signal stays deliverable inside its own handler, so that a fault in
// the report reaches the handler again (and the recursion check) instead of
// killing the process without a word.
constexpr unsigned long kSaNoDefer = 0x40000000;

constexpr int kBusAdrAln = 1;  // si_code of SIGBUS: misaligned address

// The kernel's struct sigaction on x86-64: the mask comes last.
struct KernelSigaction {
    void (*handler)(int, void*, void*);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};
constexpr long kSigsetBytes = 8;

// The start of the kernel's siginfo_t: a fault's address is at offset 16.
struct SignalInfo {
    int signal;
    int error;
    int code;  // <= 0 when a process sent it (kill, tgkill, sigqueue)
    int padding;
    std::uintptr_t address;
};

// The kernel's ucontext_t up to the registers (uc_mcontext.gregs).
struct SignalContext {
    unsigned long flags;
    void* link;
    struct {
        void* pointer;
        int flags;
        std::size_t size;
    } stack;
    std::uint64_t registers[23];
};
constexpr int kRegRbp = 10;
constexpr int kRegRsp = 15;
constexpr int kRegRip = 16;

struct SignalStack {
    void* pointer;
    int flags;
    std::size_t size;
};

// The handler's own stack: a stack overflow leaves no room on the thread's.
constexpr std::size_t kAlternateStackBytes = kFaultReportStackBytes;
constexpr std::size_t kGuardBytes = kPageSize;  // faults instead of running into other memory

// How far below its stack a fault still counts as a stack overflow: the
// kernel keeps a 1 MiB gap below a main-thread stack, and a thread stack
// ends in a guard page.
constexpr std::uintptr_t kOverflowReach = 1024 * 1024;

constinit void* alternateStack = nullptr;

void setDisposition(int signal, void (*handler)(int, void*, void*), unsigned long flags) {
    const KernelSigaction action{handler, flags | kSaRestorer, kavro_signal_return, 0};
    syscall4(Nr::rt_sigaction, signal, reinterpret_cast<long>(&action), 0, kSigsetBytes);
}

// The fault lies just below the stack that the stack pointer is in (or has
// just run out of): the stack grew into its guard gap.
bool isStackOverflow(std::uintptr_t faultAddress, std::uintptr_t stackPointer) {
    AddressRange stack{};
    if (!findStackMapping(stackPointer, stack)) {
        return false;
    }
    const bool pointerAtStack =
        stackPointer >= stack.low || stack.low - stackPointer <= kOverflowReach;
    return pointerAtStack && faultAddress < stack.low && stack.low - faultAddress <= kOverflowReach;
}

// Not a fault this program reports: the default action, as if no handler
// had been installed.
void passToDefault(int signal) {
    setDisposition(signal, nullptr, 0);  // SIG_DFL
    const long process = syscall0(Nr::getpid);
    const long thread = syscall0(Nr::gettid);
    syscall3(Nr::tgkill, process, thread, signal);
    // The signal is not blocked here (SA_NODEFER): it ends the process on the
    // way back from tgkill. A fault that the kernel raised would also come
    // again when the instruction is retried.
}

void onFault(int signal, void* information, void* context) {
    // A misaligned access may have come with EFLAGS.AC set, which the kernel
    // leaves set: clear it before the report makes misaligned reads of its
    // own. The first 128 bytes below the stack pointer may be in use (the
    // red zone), so step over them.
    asm volatile(
        "lea -128(%%rsp), %%rsp\n\t"
        "pushfq\n\t"
        "andq $~0x40000, (%%rsp)\n\t"
        "popfq\n\t"
        "lea 128(%%rsp), %%rsp" ::
            : "memory", "cc");

    const auto* info = static_cast<const SignalInfo*>(information);
    const auto* registers = static_cast<const SignalContext*>(context)->registers;
    ProcessorFault fault{ProcessorFault::Kind::segmentationFault, info->address, registers[kRegRip],
                         registers[kRegRbp], registers[kRegRsp]};
    if (info->code <= 0) {
        passToDefault(signal);
        return;
    }
    switch (signal) {
        case kSigSegv:
            if (isStackOverflow(info->address, registers[kRegRsp])) {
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

}  // namespace

void installFaultHandler() {
    constexpr long kProtNone = 0x0;
    constexpr long kProtReadWrite = 0x1 | 0x2;
    constexpr long kMapPrivateAnonymousStack = 0x02 | 0x20 | 0x20000;
    if (alternateStack == nullptr) {
        const SyscallResult mapped =
            decode(syscall6(Nr::mmap, 0, kGuardBytes + kAlternateStackBytes, kProtReadWrite,
                            kMapPrivateAnonymousStack, -1, 0));
        if (mapped.failed()) {
            return;  // without a stack of its own the handler could not report an overflow
        }
        // The lowest page becomes the guard: the stack grows down towards it.
        syscall3(Nr::mprotect, mapped.value, kGuardBytes, kProtNone);
        alternateStack = reinterpret_cast<void*>(mapped.value);
    }
    const SignalStack stack{static_cast<char*>(alternateStack) + kGuardBytes, 0,
                            kAlternateStackBytes};
    syscall2(Nr::sigaltstack, reinterpret_cast<long>(&stack), 0);
    for (const int signal : kHandledSignals) {
        setDisposition(signal, onFault, kSaSigInfo | kSaOnStack | kSaNoDefer);
    }
}

void removeFaultHandler() {
    // The alternate stack stays: this may run on it, inside the handler.
    for (const int signal : kHandledSignals) {
        setDisposition(signal, nullptr, 0);
    }
}

}  // namespace kavro::sys
