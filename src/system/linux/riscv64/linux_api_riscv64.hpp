// The processor-specific part of the Linux interface, for riscv64: the
// system-call instruction (the numbers are the generic table's), where the
// signal context keeps the interrupted registers, where a frame pointer
// leaves the frame record, and how the kernel returns from a signal
// handler. Only linux_api.hpp includes this; another processor has its own
// in a folder beside this one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "system/linux/generic_syscall_numbers.hpp"
#include "system/linux/rule_walk.hpp"

// ecall: the number in a7, the arguments in a0 to a5.
#define KAVRO_SYSCALL_INSTRUCTION "ecall"
#define KAVRO_SYSCALL_NUMBER "a7"
#define KAVRO_SYSCALL_ARGUMENT_1 "a0"
#define KAVRO_SYSCALL_ARGUMENT_2 "a1"
#define KAVRO_SYSCALL_ARGUMENT_3 "a2"
#define KAVRO_SYSCALL_ARGUMENT_4 "a3"
#define KAVRO_SYSCALL_ARGUMENT_5 "a4"
#define KAVRO_SYSCALL_ARGUMENT_6 "a5"
#include "system/linux/register_syscalls.hpp"

namespace kavro::linux_abi {

// The kernel's struct ucontext up to the registers of uc_mcontext: room for
// a larger sigset_t follows uc_sigmask, then struct sigcontext (16-aligned),
// which starts with user_regs_struct: pc, then x1 to x31.
struct SignalContext {
    unsigned long flags;
    void* link;
    std::byte stack[24];  // uc_stack, a stack_t
    std::byte mask[128];  // uc_sigmask and the room after it
    alignas(16) std::uint64_t programCounter;
    std::uint64_t registers[31];  // x1 to x31
};
static_assert(offsetof(SignalContext, stack) == 16 && offsetof(SignalContext, mask) == 40);
static_assert(offsetof(SignalContext, programCounter) == 176);
static_assert(offsetof(SignalContext, registers) == 184 && sizeof(SignalContext) == 432);

inline constexpr int kRegReturnAddress = 1;  // ra
inline constexpr int kRegStackPointer = 2;   // sp
inline constexpr int kRegFramePointer = 8;   // s0

inline std::uint64_t registerX(const SignalContext& context, int number) {
    return context.registers[number - 1];
}
inline std::uint64_t framePointer(const SignalContext& context) {
    return registerX(context, kRegFramePointer);
}
inline std::uint64_t stackPointer(const SignalContext& context) {
    return registerX(context, kRegStackPointer);
}
inline std::uint64_t instructionPointer(const SignalContext& context) {
    return context.programCounter;
}
// ra: a function's return address until it saves it (a leaf, a prologue).
inline std::uint64_t linkRegister(const SignalContext& context) {
    return registerX(context, kRegReturnAddress);
}

// The registers that a stack walk starts from, as they are at this point of
// the function it is inlined into: there the build's rules describe them.
[[gnu::always_inline]] inline sys::WalkRegisters currentRegisters() {
    sys::WalkRegisters here{};
    asm volatile(
        "auipc %0, 0\n\t"
        "mv %1, sp\n\t"
        "mv %2, s0\n\t"
        "mv %3, ra"
        : "=r"(here.instruction), "=r"(here.stackPointer), "=r"(here.framePointer),
          "=r"(here.linkRegister));
    return here;
}

// An address of code is the instruction's own: no bit of it names an
// instruction set (instructionAddress, linux_api.hpp).
inline constexpr std::uintptr_t kInstructionSetBits = 0;

// s0 points at the top of its frame, just above the frame record that
// x86-64 and aarch64 keep where their frame pointer points: {the caller's
// s0, the return address} lies 16 bytes below it. (A function that calls
// nothing saves s0 alone there, under GCC 12: the frame-pointer walk, which
// only a program without unwind rules takes, does not follow such a frame.)
inline constexpr std::ptrdiff_t kFrameRecordOffset = -16;

// No SA_RESTORER: the kernel makes every handler return through the vDSO's
// __vdso_rt_sigreturn (qemu-user, which has no vDSO, through a page of its
// own with the same code): `li a7, 139` (rt_sigreturn), `ecall`. A handler
// is called with it as its return address, which this recognises by that
// code. Read only there, where the handler returns anyway.
inline constexpr bool kHasSignalRestorer = false;

inline bool isSignalReturnCode(std::uintptr_t handlerReturn) {
    constexpr std::uint32_t kCode[] = {0x08b00893, 0x00000073};
    std::uint32_t code[2];
    __builtin_memcpy(code, reinterpret_cast<const void*>(handlerReturn), sizeof code);
    return code[0] == kCode[0] && code[1] == kCode[1];
}

// There the stack pointer is at the kernel's signal frame: struct
// rt_sigframe, a siginfo (128 bytes) and then the ucontext, whose
// uc_mcontext (at 176 in it) holds pc and then x1 to x31. The table cannot
// describe that code, which is not the program's: this is its rule.
inline bool kernelSignalFrameRule(sys::UnwindRule& rule) {
    using Kind = sys::UnwindRule::Kind;
    constexpr std::int32_t kRegisters = 128 + 176;  // pc, then x1 (ra), x2 (sp), ...
    rule = {sys::UnwindRule::Base::stackPointer,
            0,
            true,
            {{Kind::saved, kRegisters},
             {Kind::saved, kRegisters + 8 * kRegStackPointer},
             {Kind::saved, kRegisters + 8 * kRegFramePointer},
             {Kind::saved, kRegisters + 8 * kRegReturnAddress}}};
    return true;
}

// Misaligned accesses are the kernel's or the firmware's to emulate or
// refuse; no flag of the processor changes that for the handler's own
// misaligned reads: nothing to clear.
[[gnu::always_inline]] inline void clearAlignmentCheck() {}

// A call leaves its return address in the link register (ra) and the
// stack pointer as it was (callStateRule, linux_api.hpp).
inline constexpr std::int32_t kReturnAddressPushedBytes = 0;

// The one kind of dynamic relocation a static position-independent program
// has: the word at the offset becomes the load bias plus the addend.
inline constexpr std::uint32_t kRelativeRelocation = 3;  // R_RISCV_RELATIVE

}  // namespace kavro::linux_abi
