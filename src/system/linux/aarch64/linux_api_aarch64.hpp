// The processor-specific part of the Linux interface, for aarch64: the
// system-call instruction (the numbers are the generic table's), and where
// the signal context keeps the interrupted registers. Only linux_api.hpp includes this; another
// processor has its own in a folder beside this one. signal_return.S holds
// one more piece of it: the number of rt_sigreturn (139).
#pragma once

#include <cstddef>
#include <cstdint>

#include "system/linux/generic_syscall_numbers.hpp"
#include "system/linux/rule_walk.hpp"

// svc #0: the number in x8, the arguments in x0 to x5.
#define KAVRO_SYSCALL_INSTRUCTION "svc #0"
#define KAVRO_SYSCALL_NUMBER "x8"
#define KAVRO_SYSCALL_ARGUMENT_1 "x0"
#define KAVRO_SYSCALL_ARGUMENT_2 "x1"
#define KAVRO_SYSCALL_ARGUMENT_3 "x2"
#define KAVRO_SYSCALL_ARGUMENT_4 "x3"
#define KAVRO_SYSCALL_ARGUMENT_5 "x4"
#define KAVRO_SYSCALL_ARGUMENT_6 "x5"
#include "system/linux/register_syscalls.hpp"

namespace kavro::linux_abi {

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

// An address of code is the instruction's own: no bit of it names an
// instruction set (instructionAddress, linux_api.hpp).
inline constexpr std::uintptr_t kInstructionSetBits = 0;

// x29 points at the frame record itself.
inline constexpr std::ptrdiff_t kFrameRecordOffset = 0;

// The handler returns into the restorer that its rt_sigaction names
// (SA_RESTORER): kavro_signal_return of signal_return.S, and nowhere else.
inline constexpr bool kHasSignalRestorer = true;

inline bool isSignalReturnCode(std::uintptr_t /*handlerReturn*/) { return true; }

// The restorer's own call-frame information gives the rule of the signal
// frame (signal_return.S): the table holds it, nothing to add.
inline bool kernelSignalFrameRule(sys::UnwindRule& /*rule*/) { return false; }

// No flag of the processor makes the handler's own misaligned reads fault:
// nothing to clear.
[[gnu::always_inline]] inline void clearAlignmentCheck() {}

// A call leaves its return address in the link register (x30) and the
// stack pointer as it was (callStateRule, linux_api.hpp).
inline constexpr std::int32_t kReturnAddressPushedBytes = 0;

// The one kind of dynamic relocation a static position-independent program
// has: the word at the offset becomes the load bias plus the addend.
inline constexpr std::uint32_t kRelativeRelocation = 1027;  // R_AARCH64_RELATIVE

}  // namespace kavro::linux_abi
