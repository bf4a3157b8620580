# The restorer of the fault handler: the kernel makes the handler return
# here, with the stack pointer at the signal frame it built. rt_sigreturn
# reads that frame at exactly this stack pointer, so this may not push, pop
# or call anything first: that is why it is written here and not compiled.
    .text
    .globl kavro_signal_return
    .type kavro_signal_return, @function
kavro_signal_return:
    mov $15, %eax           # rt_sigreturn
    syscall
    ud2                     # rt_sigreturn does not come back
    .size kavro_signal_return, . - kavro_signal_return
    .section .note.GNU-stack, "", @progbits
