// The process's first instruction. The kernel leaves argc, argv, envp and
// auxv on the stack, with the stack pointer 16-aligned as the ABI wants;
// processEntry reads them from the initial stack pointer.
    .text
    .globl _start
    .type _start, %function
_start:
    mov x29, #0             // the outermost frame record: stack walks stop here
    mov x30, #0
    mov x0, sp              // processEntry(initial stack pointer)
    bl processEntry
    udf #0                  // processEntry never returns
    .size _start, . - _start
    .section .note.GNU-stack, "", %progbits
