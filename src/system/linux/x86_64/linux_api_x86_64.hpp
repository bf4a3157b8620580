// The processor-specific part of the Linux interface, for x86-64: the
// system-call instruction and numbers, and where the signal context keeps
// the interrupted registers. Only linux_api.hpp includes this; another
// processor has its own in a folder beside this one. signal_return.S holds
// one more piece of it: the number of rt_sigreturn (15).
#pragma once

#include <cstddef>
#include <cstdint>

#include "system/linux/rule_walk.hpp"

namespace kavro::linux_abi {

// System-call numbers (arch/x86/entry/syscalls/syscall_64.tbl).
enum class Nr : long {
    read = 0,
    write = 1,
    open = 2,
    close = 3,
    poll = 7,
    mmap = 9,
    mprotect = 10,
    mincore = 27,
    munmap = 11,
    rt_sigaction = 13,
    rt_sigprocmask = 14,
    ioctl = 16,
    getpid = 39,
    sigaltstack = 131,
    gettid = 186,
    futex = 202,
    clock_gettime = 228,
    exit_group = 231,
    tgkill = 234,
};

// The syscall instruction: number in rax, arguments in rdi, rsi, rdx, r10,
// r8, r9; the kernel overwrites rcx and r11. The raw result is the value
// or -errno; linux_api.hpp decodes it.
inline long syscall0(Nr nr) {
    long ret;
    asm volatile("syscall" : "=a"(ret) : "a"(static_cast<long>(nr)) : "rcx", "r11", "memory");
    return ret;
}

inline long syscall1(Nr nr, long a1) {
    long ret;
    asm volatile("syscall"
                 : "=a"(ret)
                 : "a"(static_cast<long>(nr)), "D"(a1)
                 : "rcx", "r11", "memory");
    return ret;
}

inline long syscall2(Nr nr, long a1, long a2) {
    long ret;
    asm volatile("syscall"
                 : "=a"(ret)
                 : "a"(static_cast<long>(nr)), "D"(a1), "S"(a2)
                 : "rcx", "r11", "memory");
    return ret;
}

inline long syscall3(Nr nr, long a1, long a2, long a3) {
    long ret;
    asm volatile("syscall"
                 : "=a"(ret)
                 : "a"(static_cast<long>(nr)), "D"(a1), "S"(a2), "d"(a3)
                 : "rcx", "r11", "memory");
    return ret;
}

inline long syscall4(Nr nr, long a1, long a2, long a3, long a4) {
    long ret;
    register long r10 asm("r10") = a4;
    asm volatile("syscall"
                 : "=a"(ret)
                 : "a"(static_cast<long>(nr)), "D"(a1), "S"(a2), "d"(a3), "r"(r10)
                 : "rcx", "r11", "memory");
    return ret;
}

inline long syscall6(Nr nr, long a1, long a2, long a3, long a4, long a5, long a6) {
    long ret;
    register long r10 asm("r10") = a4;
    register long r8 asm("r8") = a5;
    register long r9 asm("r9") = a6;
    asm volatile("syscall"
                 : "=a"(ret)
                 : "a"(static_cast<long>(nr)), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    return ret;
}

// The kernel's ucontext_t up to the registers (uc_mcontext.gregs, in the
// order of the REG_* indices of <sys/ucontext.h>).
struct SignalContext {
    unsigned long flags;
    void* link;
    std::byte stack[24];  // uc_stack, a stack_t
    std::uint64_t registers[23];
};
static_assert(offsetof(SignalContext, stack) == 16);
static_assert(offsetof(SignalContext, registers) == 40 && sizeof(SignalContext) == 224);

inline constexpr int kRegRbp = 10;
inline constexpr int kRegRsp = 15;
inline constexpr int kRegRip = 16;

inline std::uint64_t framePointer(const SignalContext& context) {
    return context.registers[kRegRbp];
}
inline std::uint64_t stackPointer(const SignalContext& context) {
    return context.registers[kRegRsp];
}
inline std::uint64_t instructionPointer(const SignalContext& context) {
    return context.registers[kRegRip];
}
// x86-64 has no link register: a call leaves its return address on the stack.
inline std::uint64_t linkRegister(const SignalContext& /*context*/) { return 0; }

// The registers that a stack walk starts from, as they are at this point of
// the function it is inlined into: there the build's rules describe them.
[[gnu::always_inline]] inline sys::WalkRegisters currentRegisters() {
    sys::WalkRegisters here{};
    asm volatile(
        "lea 0(%%rip), %0\n\t"
        "mov %%rsp, %1\n\t"
        "mov %%rbp, %2"
        : "=r"(here.instruction), "=r"(here.stackPointer), "=r"(here.framePointer));
    return here;
}

// An address of code is the instruction's own: no bit of it names an
// instruction set (instructionAddress, linux_api.hpp).
inline constexpr std::uintptr_t kInstructionSetBits = 0;

// rbp points at the frame record itself.
inline constexpr std::ptrdiff_t kFrameRecordOffset = 0;

// The handler returns into the restorer that its rt_sigaction names
// (SA_RESTORER): kavro_signal_return of signal_return.S, and nowhere else.
inline constexpr bool kHasSignalRestorer = true;

inline bool isSignalReturnCode(std::uintptr_t /*handlerReturn*/) { return true; }

// The restorer's own call-frame information gives the rule of the signal
// frame (signal_return.S): the table holds it, nothing to add.
inline bool kernelSignalFrameRule(sys::UnwindRule& /*rule*/) { return false; }

// A misaligned access may have come with EFLAGS.AC set, which the kernel
// leaves set in a signal handler: clear it before the handler makes
// misaligned reads of its own. The first 128 bytes below the stack pointer
// may be in use (the red zone), so step over them.
[[gnu::always_inline]] inline void clearAlignmentCheck() {
    asm volatile(
        "lea -128(%%rsp), %%rsp\n\t"
        "pushfq\n\t"
        "andq $~0x40000, (%%rsp)\n\t"
        "popfq\n\t"
        "lea 128(%%rsp), %%rsp" ::
            : "memory", "cc");
}

// A call pushes its return address on the stack: at its target's first
// instruction it is on top, the caller's stack pointer 8 above it
// (callStateRule, linux_api.hpp).
inline constexpr std::int32_t kReturnAddressPushedBytes = 8;

// The one kind of dynamic relocation a static position-independent program
// has: the word at the offset becomes the load bias plus the addend.
inline constexpr std::uint32_t kRelativeRelocation = 8;  // R_X86_64_RELATIVE

}  // namespace kavro::linux_abi
