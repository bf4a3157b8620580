# ___chkstk_ms: GCC calls it from the prologue of every function whose frame
# is 4 KiB or more, with the frame's size in %rax, before it moves the stack
# pointer. NT commits a thread's stack one page at a time as its guard page
# is touched, so the probe touches each page of the new frame from the top
# down. libgcc has one too; the binary takes only the 128-bit division
# helpers from libgcc. Every register but the flags is preserved. The .seh
# directives give it unwind data like every other function.
    .text
    .globl ___chkstk_ms
    .def ___chkstk_ms; .scl 2; .type 32; .endef
___chkstk_ms:
    .seh_proc ___chkstk_ms
    pushq %rcx
    .seh_pushreg %rcx
    pushq %rax
    .seh_pushreg %rax
    .seh_endprologue
    cmpq $0x1000, %rax
    leaq 24(%rsp), %rcx     # the caller's stack pointer before its call
    jb 2f
1:  subq $0x1000, %rcx
    orq $0, (%rcx)          # touch the page
    subq $0x1000, %rax
    cmpq $0x1000, %rax
    ja 1b
2:  subq %rax, %rcx
    orq $0, (%rcx)
    popq %rax
    popq %rcx
    ret
    .seh_endproc
