// The restorer of the fault handler: the kernel makes the handler return
// here (x30), with the stack pointer at the signal frame it built.
// rt_sigreturn reads that frame at exactly this stack pointer, so this may
// not touch the stack first: that is why it is written here and not
// compiled.
    .text
    .globl kavro_signal_return
    .type kavro_signal_return, %function
kavro_signal_return:
    mov x8, #139            // rt_sigreturn
    svc #0
    udf #0                  // rt_sigreturn does not come back
    .size kavro_signal_return, . - kavro_signal_return
    .section .note.GNU-stack, "", %progbits
