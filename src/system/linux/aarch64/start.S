// The process's first instruction. The kernel leaves argc, argv, envp and
// auxv on the stack, with the stack pointer 16-aligned as the ABI wants;
// processEntry reads them from the initial stack pointer. Its call-frame
// information makes it the outermost frame: no return address, so stack
// walks (and debuggers) stop here.
    .cfi_sections .debug_frame
    .text
    .globl _start
    .type _start, %function
_start:
    .cfi_startproc
    .cfi_undefined x30
    mov x29, #0             // the outermost frame record: stack walks stop here
    mov x30, #0
    mov x0, sp              // processEntry(initial stack pointer)
    bl processEntry
    udf #0                  // processEntry never returns
    .cfi_endproc
    .size _start, . - _start
    .section .note.GNU-stack, "", %progbits
