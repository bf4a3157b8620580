/*
 * The requirements floor: the kernel-visible work that KAVRO is required to
 * do, and nothing else. Where floor.S is the least a program can do and
 * still print the same texts, this one also pays for what the program must
 * set up, in KAVRO's order and with its arguments:
 *
 *   mmap          128 KiB + a guard page for the fault handler's own stack
 *   mprotect      the lowest page of it becomes the guard (PROT_NONE)
 *   sigaltstack   the handler runs there, so a stack overflow is reported
 *   rt_sigaction  SIGSEGV, SIGILL, SIGBUS: SA_SIGINFO | SA_ONSTACK |
 *                 SA_NODEFER | SA_RESTORER, as KAVRO installs them
 *   rt_sigprocmask  SIGPIPE and SIGXFSZ blocked: a failed write is a value
 *   the environment strings copied into writable memory (an 8 KiB data
 *   buffer right after the relocated data, as KAVRO's allocator's first
 *   chunk follows its own), as one block
 *   clock_gettime, write(1) of the banner, clock_gettime, write(1) of a
 *   fixed report; both texts put together in a 4096-byte buffer in the
 *   frame first, as KAVRO's output buffer
 *   exit_group(0)
 *
 * The handler writes one line to standard error and exits with status 3.
 * Page faults it takes are part of the work: the page of the relocated
 * data, which a copy that fits shares and a longer one goes beyond, and the
 * stack page of the frame buffer, as for KAVRO. No formatting, no
 * parsing, no allocator: the difference to KAVRO is KAVRO's own code.
 *
 * Built as KAVRO is: position-independent and static, so the kernel places
 * it at random and it first applies its own relative relocations, read from
 * its dynamic section; it keeps the addresses of its texts and of its
 * handler in a table that needs them (four relocations), as KAVRO keeps
 * its virtual tables.
 *
 * Link: -nostdlib -static-pie (entry point _start).
 */

#define SYS_WRITE 1
#define SYS_MMAP 9
#define SYS_MPROTECT 10
#define SYS_RT_SIGACTION 13
#define SYS_RT_SIGPROCMASK 14
#define SYS_RT_SIGRETURN 15
#define SYS_SIGALTSTACK 131
#define SYS_CLOCK_GETTIME 228
#define SYS_EXIT_GROUP 231

#define CLOCK_REALTIME 0
#define STDOUT 1
#define STDERR 2

#define PAGE 4096
#define ALT_STACK (128 * 1024)
#define PROT_NONE 0
#define PROT_READ_WRITE 3
#define MAP_PRIVATE_ANONYMOUS_STACK 0x20022
#define SA_FLAGS 0x4c000004          /* SIGINFO | ONSTACK | RESTORER | NODEFER */
#define SIG_BLOCK 0
#define BLOCKED ((1 << (13 - 1)) | (1 << (25 - 1)))  /* SIGPIPE, SIGXFSZ */
#define SIGSET_BYTES 8
#define ENV_BUFFER 8192

/* The frame, from %rsp up:
 *     0  output buffer (4096 bytes)
 *  4096  struct timespec start
 *  4112  struct timespec end
 *  4128  struct sigaction (handler, flags, restorer, mask) / stack_t
 *  4160  the blocked signal set */
#define OUT 0
#define START 4096
#define END 4112
#define ACTION 4128
#define SIGSET 4160
#define FRAME 4176

        .section .note.GNU-stack, "", @progbits

        /* clock_gettime(CLOCK_REALTIME) into the frame at offset \at. */
        .macro read_clock at
        mov     $SYS_CLOCK_GETTIME, %eax
        mov     $CLOCK_REALTIME, %edi
        lea     \at(%rsp), %rsi
        syscall
        .endm

        /* The text copied into the frame's output buffer, then written from
         * there to standard output. */
        .macro write_through_frame text, length
        lea     OUT(%rsp), %rdi
        mov     \text(%rip), %rsi
        mov     $\length, %ecx
        rep movsb
        mov     $SYS_WRITE, %eax
        mov     $STDOUT, %edi
        lea     OUT(%rsp), %rsi
        mov     $\length, %edx
        syscall
        .endm

        .text
        .globl _start
        .type _start, @function
_start:
        mov     %rsp, %r12              /* argc, argv[], NULL, envp[], NULL */

        /* The relative relocations: each word at offset + bias becomes
         * addend + bias. Linked at 0, so the headers' address is the bias. */
        lea     __ehdr_start(%rip), %r8
        lea     _DYNAMIC(%rip), %rdi
        xor     %esi, %esi              /* DT_RELA */
        xor     %edx, %edx              /* DT_RELASZ */
6:
        mov     (%rdi), %rax
        test    %rax, %rax
        jz      8f
        cmp     $7, %rax
        jne     7f
        mov     8(%rdi), %rsi
        add     %r8, %rsi
7:
        cmp     $8, %rax
        cmovz   8(%rdi), %rdx
        add     $16, %rdi
        jmp     6b
8:
        add     %rsi, %rdx
9:
        cmp     %rdx, %rsi
        jae     10f
        mov     (%rsi), %rax
        mov     16(%rsi), %rcx
        add     %r8, %rcx
        mov     %rcx, (%r8,%rax)
        add     $24, %rsi
        jmp     9b
10:
        sub     $FRAME, %rsp
        and     $-16, %rsp

        /* The handler's stack and its guard page. */
        mov     $SYS_MMAP, %eax
        xor     %edi, %edi
        mov     $(PAGE + ALT_STACK), %esi
        mov     $PROT_READ_WRITE, %edx
        mov     $MAP_PRIVATE_ANONYMOUS_STACK, %r10d
        mov     $-1, %r8
        xor     %r9d, %r9d
        syscall
        mov     %rax, %rbx
        cmp     $-4095, %rax
        jae     1f                      /* no stack of its own: no handler */
        mov     $SYS_MPROTECT, %eax
        mov     %rbx, %rdi
        mov     $PAGE, %esi
        mov     $PROT_NONE, %edx
        syscall

        lea     PAGE(%rbx), %rax        /* stack_t: sp, flags, size */
        mov     %rax, ACTION(%rsp)
        movq    $0, ACTION+8(%rsp)
        movq    $ALT_STACK, ACTION+16(%rsp)
        mov     $SYS_SIGALTSTACK, %eax
        lea     ACTION(%rsp), %rdi
        xor     %esi, %esi
        syscall

        /* The three fault signals. */
        mov     handler(%rip), %rax
        mov     %rax, ACTION(%rsp)
        movq    $SA_FLAGS, ACTION+8(%rsp)
        mov     restorer(%rip), %rax
        mov     %rax, ACTION+16(%rsp)
        movq    $0, ACTION+24(%rsp)
        lea     fault_signals(%rip), %r13
        mov     $3, %r14d
2:
        mov     $SYS_RT_SIGACTION, %eax
        movzbl  (%r13), %edi
        lea     ACTION(%rsp), %rsi
        xor     %edx, %edx
        mov     $SIGSET_BYTES, %r10d
        syscall
        inc     %r13
        dec     %r14d
        jnz     2b
1:
        /* Writes fail with an error, not a signal. */
        movq    $BLOCKED, SIGSET(%rsp)
        mov     $SYS_RT_SIGPROCMASK, %eax
        mov     $SIG_BLOCK, %edi
        lea     SIGSET(%rsp), %rsi
        xor     %edx, %edx
        mov     $SIGSET_BYTES, %r10d
        syscall

        /* The environment strings, which the kernel lays out one after the
         * other, copied as one block (as far as it fits) into the data
         * buffer: from the first string to the end of the last. */
        mov     (%r12), %rax            /* argc */
        lea     16(%r12,%rax,8), %r13   /* envp */
        mov     (%r13), %rsi            /* the first string */
        test    %rsi, %rsi
        jz      5f
3:
        add     $8, %r13
        cmpq    $0, (%r13)
        jnz     3b
        mov     -8(%r13), %rdi          /* the last string: find its end */
        xor     %eax, %eax
        mov     $-1, %rcx
        repne scasb
        mov     %rdi, %rcx
        sub     %rsi, %rcx              /* the block's length */
        mov     $ENV_BUFFER, %edx
        cmp     %rdx, %rcx
        cmova   %rdx, %rcx
        lea     environment(%rip), %rdi
        rep movsb
5:
        read_clock START
        write_through_frame banner_text, banner_len
        read_clock END
        write_through_frame report_text, report_len

        mov     $SYS_EXIT_GROUP, %eax
        xor     %edi, %edi
        syscall
        hlt
        .size _start, . - _start

        /* The fault handler: one line on standard error, status 3. */
        .type on_fault, @function
on_fault:
        mov     $SYS_WRITE, %eax
        mov     $STDERR, %edi
        lea     fault_line(%rip), %rsi
        mov     $fault_line_len, %edx
        syscall
        mov     $SYS_EXIT_GROUP, %eax
        mov     $3, %edi
        syscall
        hlt
        .size on_fault, . - on_fault

        .type signal_return, @function
signal_return:
        mov     $SYS_RT_SIGRETURN, %eax
        syscall
        hlt
        .size signal_return, . - signal_return

        /* Texts and constants in .text, as in floor.S: no page of their own. */
fault_signals:
        .byte   11, 4, 7                /* SIGSEGV, SIGILL, SIGBUS */
banner:
        .ascii "GCC: v12.2.0, KAVRO: v0.0.2\n"
        .set banner_len, . - banner
report:
        .ascii "\nTOTAL EXECUTION TIME: 2.31us\n"
        .set report_len, . - report
fault_line:
        .ascii "error: processor fault\n"
        .set fault_line_len, . - fault_line

        /* The addresses that the start relocates. */
        .section .data.rel.ro, "aw"
        .balign 8
banner_text:
        .quad   banner
report_text:
        .quad   report
handler:
        .quad   on_fault
restorer:
        .quad   signal_return

        /* Written data, not zero-filled: the file maps it. Not on a page of
         * its own: the relocations have touched the page it starts in. */
        .data
        .balign 16
environment:
        .fill   ENV_BUFFER, 1, 0
        .size environment, . - environment
