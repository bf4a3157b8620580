// The restorer of the fault handler: the kernel makes the handler return
// here (x30), with the stack pointer at the signal frame it built.
// rt_sigreturn reads that frame at exactly this stack pointer, so this may
// not touch the stack first: that is why it is written here and not
// compiled.
//
// Its call-frame information describes that frame: the stack pointer is at
// the frame's siginfo (128 bytes), then comes the ucontext, whose
// uc_mcontext (at 176 in it) holds x0 to x30 from 8, then sp and pc. The
// interrupted program counter is a register of its own here (DWARF 32),
// not the return address in x30, which a leaf function may still hold. A
// stack walk (and a debugger) goes on from there at the interrupted
// instruction itself, which the signal frame's mark (.cfi_signal_frame)
// says. A return address is looked up one byte before it, inside the call:
// the nop puts that byte inside this description too.
    .cfi_sections .debug_frame
    .text
    .globl kavro_signal_return
    .type kavro_signal_frame, %function
kavro_signal_frame:
    .cfi_startproc simple
    .cfi_signal_frame
    .cfi_return_column 32
    .cfi_def_cfa sp, 0
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30
    .cfi_offset \n, 312 + 8 * \n
    .endr
    .cfi_offset sp, 560
    .cfi_offset 32, 568
    nop
kavro_signal_return:
    mov x8, #139            // rt_sigreturn
    svc #0
    udf #0                  // rt_sigreturn does not come back
    .cfi_endproc
    .size kavro_signal_frame, . - kavro_signal_frame
    .section .note.GNU-stack, "", %progbits
