# The process's first instruction. The kernel leaves argc, argv, envp and
# auxv on the stack; processEntry reads them from the initial stack pointer.
    .text
    .globl _start
    .type _start, @function
_start:
    xor %ebp, %ebp          # the outermost frame: stack walks stop here
    mov %rsp, %rdi          # processEntry(initial stack pointer)
    and $-16, %rsp          # the ABI wants 16-byte alignment at each call
    call processEntry
    ud2                     # processEntry never returns
    .size _start, . - _start
    .section .note.GNU-stack, "", @progbits
