// The process's first instruction (Thumb code, as the whole program is: the
// entry address's bit 0 tells the kernel so). The kernel leaves argc, argv,
// envp and auxv on the stack; processEntry reads them from the initial
// stack pointer, and runs with the stack pointer 8-aligned as the ABI
// wants. Its call-frame information makes it the outermost frame: no
// return address, so stack walks (and debuggers) stop here.
    .syntax unified
    .thumb
    .cfi_sections .debug_frame
    .text
    .globl _start
    .type _start, %function
    .thumb_func
_start:
    .cfi_startproc
    .cfi_undefined lr
    movs r7, #0             // the outermost frame: stack walks stop here
    mov r11, r7
    mov lr, r7
    mov r0, sp              // processEntry(initial stack pointer)
    bic r1, r0, #7
    mov sp, r1
    bl processEntry
    udf #0                  // processEntry never returns
    .cfi_endproc
    .size _start, . - _start
    .section .note.GNU-stack, "", %progbits
