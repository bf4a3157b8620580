// The process's first instruction. The kernel leaves argc, argv, envp and
// auxv on the stack, with the stack pointer 16-aligned as the ABI wants;
// processEntry reads them from the initial stack pointer. First the image
// relocates itself (kavro_relocate_image): it is linked at 0, so its
// headers' address is the load bias. Its call-frame information makes it
// the outermost frame: no return address, so stack walks (and debuggers)
// stop here.
    .cfi_sections .debug_frame
    .text
    .globl _start
    .type _start, %function
_start:
    .cfi_startproc
    .cfi_undefined x30
    mov x29, #0             // the outermost frame record: stack walks stop here
    mov x30, #0
    mov x19, sp             // the initial stack pointer, kept across the call
    adrp x0, _DYNAMIC
    add x0, x0, #:lo12:_DYNAMIC
    adrp x1, __ehdr_start
    add x1, x1, #:lo12:__ehdr_start
    bl kavro_relocate_image
    mov x0, x19             // processEntry(initial stack pointer)
    bl processEntry
    udf #0                  // processEntry never returns
    .cfi_endproc
    .size _start, . - _start
    .section .note.GNU-stack, "", %progbits
