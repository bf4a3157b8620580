# The process's first instruction. The kernel leaves argc, argv, envp and
# auxv on the stack; processEntry reads them from the initial stack pointer.
# Its call-frame information makes it the outermost frame: no return
# address, so stack walks (and debuggers) stop here.
    .cfi_sections .debug_frame
    .text
    .globl _start
    .type _start, @function
_start:
    .cfi_startproc simple
    .cfi_def_cfa %rsp, 0
    .cfi_undefined %rip
    xor %ebp, %ebp          # the outermost frame: stack walks stop here
    mov %rsp, %rdi          # processEntry(initial stack pointer)
    and $-16, %rsp          # the ABI wants 16-byte alignment at each call
    call processEntry
    ud2                     # processEntry never returns
    .cfi_endproc
    .size _start, . - _start
    .section .note.GNU-stack, "", @progbits
