// System calls through an instruction that takes the number in one register
// and the arguments in six others, and gives the raw result in the first of
// those (the value or -errno; linux_api.hpp decodes it), the kernel keeping
// every other register: aarch64's svc #0 (x8; x0 to x5) and riscv64's ecall
// (a7; a0 to a5). The processor's linux_api_<processor>.hpp names the
// instruction and the registers in the macros below, then includes this,
// which takes the macros back.
#pragma once

#if !defined(KAVRO_SYSCALL_INSTRUCTION) || !defined(KAVRO_SYSCALL_NUMBER) || \
    !defined(KAVRO_SYSCALL_ARGUMENT_1) || !defined(KAVRO_SYSCALL_ARGUMENT_6)
#error "the processor's linux_api header names the system-call instruction and registers"
#endif

namespace kavro::linux_abi {

inline long syscall0(Nr nr) {
    register long number asm(KAVRO_SYSCALL_NUMBER) = static_cast<long>(nr);
    register long r1 asm(KAVRO_SYSCALL_ARGUMENT_1);
    asm volatile(KAVRO_SYSCALL_INSTRUCTION : "=r"(r1) : "r"(number) : "memory");
    return r1;
}

inline long syscall1(Nr nr, long a1) {
    register long number asm(KAVRO_SYSCALL_NUMBER) = static_cast<long>(nr);
    register long r1 asm(KAVRO_SYSCALL_ARGUMENT_1) = a1;
    asm volatile(KAVRO_SYSCALL_INSTRUCTION : "+r"(r1) : "r"(number) : "memory");
    return r1;
}

inline long syscall2(Nr nr, long a1, long a2) {
    register long number asm(KAVRO_SYSCALL_NUMBER) = static_cast<long>(nr);
    register long r1 asm(KAVRO_SYSCALL_ARGUMENT_1) = a1;
    register long r2 asm(KAVRO_SYSCALL_ARGUMENT_2) = a2;
    asm volatile(KAVRO_SYSCALL_INSTRUCTION : "+r"(r1) : "r"(number), "r"(r2) : "memory");
    return r1;
}

inline long syscall3(Nr nr, long a1, long a2, long a3) {
    register long number asm(KAVRO_SYSCALL_NUMBER) = static_cast<long>(nr);
    register long r1 asm(KAVRO_SYSCALL_ARGUMENT_1) = a1;
    register long r2 asm(KAVRO_SYSCALL_ARGUMENT_2) = a2;
    register long r3 asm(KAVRO_SYSCALL_ARGUMENT_3) = a3;
    asm volatile(KAVRO_SYSCALL_INSTRUCTION : "+r"(r1) : "r"(number), "r"(r2), "r"(r3) : "memory");
    return r1;
}

inline long syscall4(Nr nr, long a1, long a2, long a3, long a4) {
    register long number asm(KAVRO_SYSCALL_NUMBER) = static_cast<long>(nr);
    register long r1 asm(KAVRO_SYSCALL_ARGUMENT_1) = a1;
    register long r2 asm(KAVRO_SYSCALL_ARGUMENT_2) = a2;
    register long r3 asm(KAVRO_SYSCALL_ARGUMENT_3) = a3;
    register long r4 asm(KAVRO_SYSCALL_ARGUMENT_4) = a4;
    asm volatile(KAVRO_SYSCALL_INSTRUCTION
                 : "+r"(r1)
                 : "r"(number), "r"(r2), "r"(r3), "r"(r4)
                 : "memory");
    return r1;
}

inline long syscall6(Nr nr, long a1, long a2, long a3, long a4, long a5, long a6) {
    register long number asm(KAVRO_SYSCALL_NUMBER) = static_cast<long>(nr);
    register long r1 asm(KAVRO_SYSCALL_ARGUMENT_1) = a1;
    register long r2 asm(KAVRO_SYSCALL_ARGUMENT_2) = a2;
    register long r3 asm(KAVRO_SYSCALL_ARGUMENT_3) = a3;
    register long r4 asm(KAVRO_SYSCALL_ARGUMENT_4) = a4;
    register long r5 asm(KAVRO_SYSCALL_ARGUMENT_5) = a5;
    register long r6 asm(KAVRO_SYSCALL_ARGUMENT_6) = a6;
    asm volatile(KAVRO_SYSCALL_INSTRUCTION
                 : "+r"(r1)
                 : "r"(number), "r"(r2), "r"(r3), "r"(r4), "r"(r5), "r"(r6)
                 : "memory");
    return r1;
}

}  // namespace kavro::linux_abi

#undef KAVRO_SYSCALL_INSTRUCTION
#undef KAVRO_SYSCALL_NUMBER
#undef KAVRO_SYSCALL_ARGUMENT_1
#undef KAVRO_SYSCALL_ARGUMENT_2
#undef KAVRO_SYSCALL_ARGUMENT_3
#undef KAVRO_SYSCALL_ARGUMENT_4
#undef KAVRO_SYSCALL_ARGUMENT_5
#undef KAVRO_SYSCALL_ARGUMENT_6
