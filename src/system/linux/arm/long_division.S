// __aeabi_uldivmod, which the compiler calls for a 64-bit unsigned division
// (32-bit ARM has no instruction for it): the dividend in r0:r1, the
// divisor in r2:r3; the quotient back in r0:r1, the remainder in r2:r3, a
// pair of results that no C++ function returns, hence this stub around
// kavro_divide_u64 (long_division.cpp). It stands in for libgcc's, whose
// code has no call-frame information: a stack walk through a division could
// not go on, and the table tool checks that every instruction has its rule.
    .syntax unified
    .thumb
    .cfi_sections .debug_frame
    .text
    .globl __aeabi_uldivmod
    .type __aeabi_uldivmod, %function
    .thumb_func
__aeabi_uldivmod:
    .cfi_startproc
    push {r4, lr}
    .cfi_def_cfa_offset 8
    .cfi_offset r4, -8
    .cfi_offset lr, -4
    sub sp, sp, #16         // [sp]: the remainder's address, [sp + 8]: the remainder
    .cfi_def_cfa_offset 24
    add r4, sp, #8
    str r4, [sp]
    bl kavro_divide_u64
    ldrd r2, r3, [sp, #8]
    add sp, sp, #16
    .cfi_def_cfa_offset 8
    pop {r4, pc}
    .cfi_endproc
    .size __aeabi_uldivmod, . - __aeabi_uldivmod
    .section .note.GNU-stack, "", %progbits
