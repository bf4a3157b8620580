# The process's first instruction. The kernel leaves argc, argv, envp and
# auxv on the stack; processEntry reads them from the initial stack pointer.
# First the image relocates itself (kavro_relocate_image): it is linked at
# 0, so its headers' address is the load bias. Its call-frame information
# makes it the outermost frame: no return address, so stack walks (and
# debuggers) stop here.
    .cfi_sections .debug_frame
    .text
    .globl _start
    .type _start, @function
_start:
    .cfi_startproc simple
    .cfi_def_cfa %rsp, 0
    .cfi_undefined %rip
    xor %ebp, %ebp          # the outermost frame: stack walks stop here
    mov %rsp, %rbx          # the initial stack pointer, kept across the call
    and $-16, %rsp          # the ABI wants 16-byte alignment at each call
    lea _DYNAMIC(%rip), %rdi
    lea __ehdr_start(%rip), %rsi
    call kavro_relocate_image
    mov %rbx, %rdi          # processEntry(initial stack pointer)
    call processEntry
    ud2                     # processEntry never returns
    .cfi_endproc
    .size _start, . - _start
    .section .note.GNU-stack, "", @progbits
