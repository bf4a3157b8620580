// The process's first instruction. The kernel leaves argc, argv, envp and
// auxv on the stack, with the stack pointer 16-aligned as the ABI wants;
// processEntry reads them from the initial stack pointer. The program is
// linked without relaxation (cmake/riscv64-linux-gnu.cmake): nothing
// addresses data through gp, which is left as the kernel set it.
    .text
    .globl _start
    .type _start, %function
_start:
    li s0, 0                // the outermost frame: stack walks stop here
    li ra, 0
    mv a0, sp               // processEntry(initial stack pointer)
    call processEntry
    unimp                   // processEntry never returns
    .size _start, . - _start
    .section .note.GNU-stack, "", %progbits
