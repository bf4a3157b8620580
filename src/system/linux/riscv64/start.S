// The process's first instruction. The kernel leaves argc, argv, envp and
// auxv on the stack, with the stack pointer 16-aligned as the ABI wants;
// processEntry reads them from the initial stack pointer. First the image
// relocates itself (kavro_relocate_image): it is linked at 0, so its
// headers' address is the load bias. Its call-frame information makes it
// the outermost frame: no return address, so stack walks (and debuggers)
// stop here. The program is linked without relaxation
// (cmake/riscv64-linux-gnu.cmake): nothing addresses data through gp, which
// is left as the kernel set it.
    .cfi_sections .debug_frame
    .text
    .globl _start
    .type _start, %function
_start:
    .cfi_startproc
    .cfi_undefined ra
    li s0, 0                // the outermost frame: stack walks stop here
    li ra, 0
    mv s1, sp               // the initial stack pointer, kept across the call
    lla a0, _DYNAMIC
    lla a1, __ehdr_start
    call kavro_relocate_image
    mv a0, s1               // processEntry(initial stack pointer)
    call processEntry
    unimp                   // processEntry never returns
    .cfi_endproc
    .size _start, . - _start
    .section .note.GNU-stack, "", %progbits
