// The processor-specific part of the Linux interface, for aarch64: the
// system-call instruction (the numbers are the generic table's), and where
// the signal context keeps the interrupted registers. Only linux_api.hpp includes this; another
// processor has its own in a folder beside this one. signal_return.S holds
// one more piece of it: the number of rt_sigreturn (139).
#pragma once

#include <cstddef>
#include <cstdint>

#include "system/linux/generic_syscall_numbers.hpp"

namespace kavro::linux_abi {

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

// x29 points at the frame record itself.
inline constexpr std::ptrdiff_t kFrameRecordOffset = 0;

// The handler returns into the restorer that its rt_sigaction names
// (SA_RESTORER): kavro_signal_return of signal_return.S, and nowhere else.
inline constexpr bool kHasSignalRestorer = true;

inline bool isSignalReturnCode(std::uintptr_t /*handlerReturn*/) { return true; }

// No flag of the processor makes the handler's own misaligned reads fault:
// nothing to clear.
[[gnu::always_inline]] inline void clearAlignmentCheck() {}

}  // namespace kavro::linux_abi
