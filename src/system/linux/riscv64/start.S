// The process's first instruction. The kernel leaves argc, argv, envp and
// auxv on the stack, with the stack pointer 16-aligned as the ABI wants;
// processEntry reads them from the initial stack pointer.
    .text
    .globl _start
    .type _start, %function
_start:
    // gp: the linker turns accesses near __global_pointer$ into gp-relative
    // ones, so it must hold that address before any of them; this load
    // itself must not be turned into one.
    .option push
    .option norelax
    la gp, __global_pointer$
    .option pop
    li s0, 0                // the outermost frame: stack walks stop here
    li ra, 0
    mv a0, sp               // processEntry(initial stack pointer)
    call processEntry
    unimp                   // processEntry never returns
    .size _start, . - _start
    .section .note.GNU-stack, "", %progbits
