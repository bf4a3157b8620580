// The process's first instruction (Thumb code, as the whole program is: the
// entry address's bit 0 tells the kernel so). The kernel leaves argc, argv,
// envp and auxv on the stack; processEntry reads them from the initial
// stack pointer, and runs with the stack pointer 8-aligned as the ABI
// wants. First the image relocates itself (kavro_relocate_image): it is
// linked at 0, so its headers' address is the load bias. Its call-frame
// information makes it the outermost frame: no return address, so stack
// walks (and debuggers) stop here.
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
    mov r4, sp              // the initial stack pointer, kept across the call
    bic r1, r4, #7
    mov sp, r1
    ldr r0, 1f              // _DYNAMIC and the headers, from their distance
0:  add r0, pc              // to here (pc reads 4 ahead in Thumb code)
    ldr r1, 2f
3:  add r1, pc
    bl kavro_relocate_image
    mov r0, r4              // processEntry(initial stack pointer)
    bl processEntry
    udf #0                  // processEntry never returns
    .balign 4
1:  .word _DYNAMIC - (0b + 4)
2:  .word __ehdr_start - (3b + 4)
    .cfi_endproc
    .size _start, . - _start
    .section .note.GNU-stack, "", %progbits
