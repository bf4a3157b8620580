// The restorer of the fault handler: the kernel makes the handler return
// here (lr), with the stack pointer at the signal frame it built.
// rt_sigreturn reads that frame at exactly this stack pointer, so this may
// not touch the stack first: that is why it is written here and not
// compiled. It is Thumb code: its address (SA_RESTORER) carries bit 0, which
// tells the kernel the instruction set to return in.
//
// Its call-frame information describes that frame: the stack pointer is at
// the frame's siginfo (128 bytes), then comes the ucontext, whose
// uc_mcontext (at 20 in it) holds trap_no, error_code and oldmask, then r0
// to r15 (r13 sp, r14 lr, r15 pc). The interrupted program counter is a
// register of its own here (DWARF 15), not the return address in lr, which
// a leaf function may still hold. A stack walk (and a debugger) goes on
// from there at the interrupted instruction itself, which the signal
// frame's mark (.cfi_signal_frame) says. A return address is looked up one
// byte before it, inside the call: the nop puts that byte inside this
// description too.
    .syntax unified
    .thumb
    .cfi_sections .debug_frame
    .text
    .globl kavro_signal_return
    .type kavro_signal_frame, %function
    .type kavro_signal_return, %function
    .thumb_func
kavro_signal_frame:
    .cfi_startproc simple
    .cfi_signal_frame
    .cfi_return_column 15
    .cfi_def_cfa sp, 0
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
    .cfi_offset \n, 160 + 4 * \n
    .endr
    nop
    .thumb_func
kavro_signal_return:
    movs r7, #173           // rt_sigreturn
    svc #0
    udf #0                  // rt_sigreturn does not come back
    .cfi_endproc
    .size kavro_signal_frame, . - kavro_signal_frame
    .section .note.GNU-stack, "", %progbits
