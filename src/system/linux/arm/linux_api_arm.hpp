// The processor-specific part of the Linux interface, for 32-bit ARM (EABI,
// hard-float, Thumb-2 code: Debian's armhf): the system-call instruction and
// arm's own numbers, where the signal context keeps the interrupted
// registers, and what a Thumb address carries. Only linux_api.hpp includes
// this; another processor has its own in a folder beside this one.
// signal_return.S holds one more piece of it: the number of rt_sigreturn
// (173).
#pragma once

#include <cstddef>
#include <cstdint>

#include "system/linux/rule_walk.hpp"

namespace kavro::linux_abi {

// System-call numbers of arm's EABI table (arch/arm/tools/syscall.tbl), not
// the generic one. It has open and poll; mmap2 counts its offset in 4 KiB
// units; clock_gettime64 takes a 64-bit time, where clock_gettime's 32-bit
// seconds end in 2038.
enum class Nr : long {
    read = 3,
    write = 4,
    open = 5,
    close = 6,
    getpid = 20,
    ioctl = 54,
    munmap = 91,
    mprotect = 125,
    poll = 168,
    rt_sigaction = 174,
    rt_sigprocmask = 175,
    sigaltstack = 186,
    mmap2 = 192,
    mincore = 219,
    gettid = 224,
    futex = 240,
    exit_group = 248,
    tgkill = 268,
    clock_gettime64 = 403,
};

}  // namespace kavro::linux_abi

// svc #0: the number in r7, the arguments in r0 to r5. r7 is also Thumb
// code's frame pointer, which the program keeps no function in.
#define KAVRO_SYSCALL_INSTRUCTION "svc #0"
#define KAVRO_SYSCALL_NUMBER "r7"
#define KAVRO_SYSCALL_ARGUMENT_1 "r0"
#define KAVRO_SYSCALL_ARGUMENT_2 "r1"
#define KAVRO_SYSCALL_ARGUMENT_3 "r2"
#define KAVRO_SYSCALL_ARGUMENT_4 "r3"
#define KAVRO_SYSCALL_ARGUMENT_5 "r4"
#define KAVRO_SYSCALL_ARGUMENT_6 "r5"
#include "system/linux/register_syscalls.hpp"

namespace kavro::linux_abi {

// The kernel's struct ucontext up to uc_mcontext (struct sigcontext of
// asm/sigcontext.h): trap number, error code and old mask, then r0 to r15
// (r13 sp, r14 lr, r15 pc), cpsr and the fault's address.
struct SignalContext {
    unsigned long flags;
    void* link;
    std::byte stack[12];  // uc_stack, a stack_t
    std::uint32_t trapNumber;
    std::uint32_t errorCode;
    std::uint32_t oldMask;
    std::uint32_t registers[16];
    std::uint32_t processorState;
    std::uint32_t faultAddress;
};
static_assert(offsetof(SignalContext, stack) == 8 && offsetof(SignalContext, trapNumber) == 20);
static_assert(offsetof(SignalContext, registers) == 32 && sizeof(SignalContext) == 104);

// Thumb code keeps its frame pointer in r7 (ARM code's is r11).
inline constexpr int kRegFramePointer = 7;
inline constexpr int kRegStackPointer = 13;
inline constexpr int kRegLinkRegister = 14;
inline constexpr int kRegProgramCounter = 15;

inline std::uintptr_t framePointer(const SignalContext& context) {
    return context.registers[kRegFramePointer];
}
inline std::uintptr_t stackPointer(const SignalContext& context) {
    return context.registers[kRegStackPointer];
}
// The interrupted instruction's own address: the Thumb state is in cpsr,
// not in bit 0.
inline std::uintptr_t instructionPointer(const SignalContext& context) {
    return context.registers[kRegProgramCounter];
}
// lr: a function's return address until it saves it (a leaf, a prologue),
// with the Thumb bit of the caller's code.
inline std::uintptr_t linkRegister(const SignalContext& context) {
    return context.registers[kRegLinkRegister];
}

// A return address or a function's address carries the instruction set in
// bit 0 (1: Thumb); the instruction itself is at the even address, where
// every lookup and every trace takes it (instructionAddress, linux_api.hpp).
inline constexpr std::uintptr_t kInstructionSetBits = 1;

// The registers that a stack walk starts from, as they are at this point of
// the function it is inlined into: there the build's rules describe them.
// adr gives the label's own address, without the Thumb bit.
[[gnu::always_inline]] inline sys::WalkRegisters currentRegisters() {
    sys::WalkRegisters here{};
    asm volatile(
        "0: adr %0, 0b\n\t"
        "mov %1, sp\n\t"
        "mov %2, r7\n\t"
        "mov %3, lr"
        : "=r"(here.instruction), "=r"(here.stackPointer), "=r"(here.framePointer),
          "=r"(here.linkRegister));
    return here;
}

// GCC's Thumb frame pointer (r7) points below the frame's locals, not at a
// pair {caller's r7, lr}: the frame-pointer walk, which only a program
// without unwind rules takes, finds no record there. Every armhf program
// this builds has its rules; the walk from a running function reads this
// only as the lower end of its own frame, which r7 is.
inline constexpr std::ptrdiff_t kFrameRecordOffset = 0;

// The handler returns into the restorer that its rt_sigaction names
// (SA_RESTORER): kavro_signal_return of signal_return.S, Thumb code, whose
// address's bit 0 tells the kernel so.
inline constexpr bool kHasSignalRestorer = true;

inline bool isSignalReturnCode(std::uintptr_t /*handlerReturn*/) { return true; }

// The restorer's own call-frame information gives the rule of the signal
// frame (signal_return.S): the table holds it, nothing to add.
inline bool kernelSignalFrameRule(sys::UnwindRule& /*rule*/) { return false; }

// Whether a misaligned access faults is the kernel's choice (its alignment
// fix-up), not a flag that the handler could clear: nothing to clear.
[[gnu::always_inline]] inline void clearAlignmentCheck() {}

// A call leaves its return address in the link register (lr) and the
// stack pointer as it was (callStateRule, linux_api.hpp).
inline constexpr std::int32_t kReturnAddressPushedBytes = 0;

// The one kind of dynamic relocation a static position-independent program
// has: the word at the offset gets the load bias added (REL: the addend is
// the word itself).
inline constexpr std::uint32_t kRelativeRelocation = 23;  // R_ARM_RELATIVE

}  // namespace kavro::linux_abi
