// The processor-specific part of the Linux interface, for aarch64: the
// system-call instruction and numbers, and where the signal context keeps
// the interrupted registers. Only linux_api.hpp includes this; another
// processor has its own in a folder beside this one. signal_return.S holds
// one more piece of it: the number of rt_sigreturn (139).
#pragma once

#include <cstddef>
#include <cstdint>

#include "system/linux/rule_walk.hpp"

namespace kavro::linux_abi {

// System-call numbers of the generic table (include/uapi/asm-generic/
// unistd.h), which has no open or poll: linux_api.hpp calls openat and
// ppoll for them.
enum class Nr : long {
    ioctl = 29,
    openat = 56,
    close = 57,
    read = 63,
    write = 64,
    ppoll = 73,
    exit_group = 94,
    futex = 98,
    clock_gettime = 113,
    tgkill = 131,
    sigaltstack = 132,
    rt_sigaction = 134,
    rt_sigprocmask = 135,
    getpid = 172,
    gettid = 178,
    munmap = 215,
    mmap = 222,
    mprotect = 226,
};

// svc #0: number in x8, arguments in x0 to x5, the raw result in x0 (the
// value or -errno; linux_api.hpp decodes it). The kernel keeps every other
// register.
inline long syscall0(Nr nr) {
    register long x8 asm("x8") = static_cast<long>(nr);
    register long x0 asm("x0");
    asm volatile("svc #0" : "=r"(x0) : "r"(x8) : "memory");
    return x0;
}

inline long syscall1(Nr nr, long a1) {
    register long x8 asm("x8") = static_cast<long>(nr);
    register long x0 asm("x0") = a1;
    asm volatile("svc #0" : "+r"(x0) : "r"(x8) : "memory");
    return x0;
}

inline long syscall2(Nr nr, long a1, long a2) {
    register long x8 asm("x8") = static_cast<long>(nr);
    register long x0 asm("x0") = a1;
    register long x1 asm("x1") = a2;
    asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1) : "memory");
    return x0;
}

inline long syscall3(Nr nr, long a1, long a2, long a3) {
    register long x8 asm("x8") = static_cast<long>(nr);
    register long x0 asm("x0") = a1;
    register long x1 asm("x1") = a2;
    register long x2 asm("x2") = a3;
    asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
    return x0;
}

inline long syscall4(Nr nr, long a1, long a2, long a3, long a4) {
    register long x8 asm("x8") = static_cast<long>(nr);
    register long x0 asm("x0") = a1;
    register long x1 asm("x1") = a2;
    register long x2 asm("x2") = a3;
    register long x3 asm("x3") = a4;
    asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
}

inline long syscall6(Nr nr, long a1, long a2, long a3, long a4, long a5, long a6) {
    register long x8 asm("x8") = static_cast<long>(nr);
    register long x0 asm("x0") = a1;
    register long x1 asm("x1") = a2;
    register long x2 asm("x2") = a3;
    register long x3 asm("x3") = a4;
    register long x4 asm("x4") = a5;
    register long x5 asm("x5") = a6;
    asm volatile("svc #0"
                 : "+r"(x0)
                 : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                 : "memory");
    return x0;
}

// The kernel's struct ucontext up to the registers of uc_mcontext (struct
// sigcontext of asm/sigcontext.h, 16-aligned).
struct SignalContext {
    unsigned long flags;
    void* link;
    std::byte stack[24];  // uc_stack, a stack_t
    std::byte mask[128];  // uc_sigmask and room for a larger one
    alignas(16) std::uint64_t faultAddress;
    std::uint64_t registers[31];  // x0 to x30
    std::uint64_t stackPointer;
    std::uint64_t programCounter;
    std::uint64_t processorState;
};
static_assert(offsetof(SignalContext, stack) == 16 && offsetof(SignalContext, mask) == 40);
static_assert(offsetof(SignalContext, faultAddress) == 176);
static_assert(offsetof(SignalContext, registers) == 184);
static_assert(offsetof(SignalContext, stackPointer) == 432);
static_assert(offsetof(SignalContext, programCounter) == 440);

// x29 holds the frame record: {the caller's x29, the return address}, the
// same pair that the walk reads on x86-64.
inline constexpr int kRegFramePointer = 29;

inline std::uint64_t framePointer(const SignalContext& context) {
    return context.registers[kRegFramePointer];
}
inline std::uint64_t stackPointer(const SignalContext& context) { return context.stackPointer; }
inline std::uint64_t instructionPointer(const SignalContext& context) {
    return context.programCounter;
}
// x30: a function's return address until it saves it (a leaf, a prologue).
inline constexpr int kRegLinkRegister = 30;
inline std::uint64_t linkRegister(const SignalContext& context) {
    return context.registers[kRegLinkRegister];
}

// The registers that a stack walk starts from, as they are at this point of
// the function it is inlined into: there the build's rules describe them.
[[gnu::always_inline]] inline sys::WalkRegisters currentRegisters() {
    sys::WalkRegisters here{};
    asm volatile(
        "adr %0, .\n\t"
        "mov %1, sp\n\t"
        "mov %2, x29\n\t"
        "mov %3, x30"
        : "=r"(here.instruction), "=r"(here.stackPointer), "=r"(here.framePointer),
          "=r"(here.linkRegister));
    return here;
}

// No flag of the processor makes the handler's own misaligned reads fault:
// nothing to clear.
[[gnu::always_inline]] inline void clearAlignmentCheck() {}

}  // namespace kavro::linux_abi
