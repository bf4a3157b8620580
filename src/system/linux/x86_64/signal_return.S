# The restorer of the fault handler: the kernel makes the handler return
# here, with the stack pointer at the signal frame it built. rt_sigreturn
# reads that frame at exactly this stack pointer, so this may not push, pop
# or call anything first: that is why it is written here and not compiled.
#
# Its call-frame information describes that frame: the stack pointer is at
# the ucontext (the handler's return popped the frame's return address), and
# each register of the interrupted context is saved in its uc_mcontext, at
# 40 + 8 * its REG_* index. A stack walk (and a debugger) goes on from there
# at the interrupted instruction itself, which the signal frame's mark
# (.cfi_signal_frame) says. A return address is looked up one byte before
# it, inside the call: the nop puts that byte inside this description too.
    .cfi_sections .debug_frame
    .text
    .globl kavro_signal_return
    .type kavro_signal_frame, @function
kavro_signal_frame:
    .cfi_startproc simple
    .cfi_signal_frame
    .cfi_def_cfa %rsp, 0
    .cfi_offset %r8, 40
    .cfi_offset %r9, 48
    .cfi_offset %r10, 56
    .cfi_offset %r11, 64
    .cfi_offset %r12, 72
    .cfi_offset %r13, 80
    .cfi_offset %r14, 88
    .cfi_offset %r15, 96
    .cfi_offset %rdi, 104
    .cfi_offset %rsi, 112
    .cfi_offset %rbp, 120
    .cfi_offset %rbx, 128
    .cfi_offset %rdx, 136
    .cfi_offset %rax, 144
    .cfi_offset %rcx, 152
    .cfi_offset %rsp, 160
    .cfi_offset %rip, 168
    nop
kavro_signal_return:
    mov $15, %eax           # rt_sigreturn
    syscall
    ud2                     # rt_sigreturn does not come back
    .cfi_endproc
    .size kavro_signal_frame, . - kavro_signal_frame
    .section .note.GNU-stack, "", @progbits
