/*
 * The physical floor: the least a program can do and still look like KAVRO
 * from the outside. No C library, no start-up code, no formatting.
 *
 * Build variants (select with -DFLOOR_MODE=N):
 *   0  floor        clock_gettime(CLOCK_REALTIME), write(1, banner, 28),
 *                   clock_gettime(CLOCK_REALTIME), write(1, fixed report, 30),
 *                   exit_group(0). Same system calls as KAVRO.
 *   1  floor_bare   write(1, banner, 28), write(1, fixed report, 30),
 *                   exit_group(0). No clock reads at all.
 *   2  floor_clock  like 0, but the second write reports the measured
 *                   clock-write-clock interval in plain decimal nanoseconds:
 *                   "\nTOTAL EXECUTION TIME: 2310ns\n".
 *
 * The clock is read with the raw system call 228, not through the vDSO.
 *
 * Nothing may touch a page that is not already mapped, or the floor would pay
 * for a page fault inside the measured interval (in a VM that can cost more
 * than the rest of the interval): the texts sit in .text next to the code,
 * whose page is resident once it runs, and the scratch memory is the start of
 * the initial stack at and above %rsp (argc, argv[] and envp[] pointers,
 * which this program never reads), resident because the kernel wrote it.
 * The image has no data, no .rodata and no writable segment.
 *
 * Link: -nostdlib -static (entry point _start; static is never PIE here).
 */

#ifndef FLOOR_MODE
#define FLOOR_MODE 0
#endif

#define SYS_WRITE 1
#define SYS_CLOCK_GETTIME 228
#define SYS_EXIT_GROUP 231
#define CLOCK_REALTIME 0
#define STDOUT 1

/* Scratch memory at the initial stack pointer (argc, argv[], envp[]; at least
 * argc + 2 NULL pointers + the auxiliary vector, always more than 128 bytes):
 *   0(%rsp)  struct timespec start
 *  16(%rsp)  struct timespec end
 *  32(%rsp)  text buffer for the measured report, up to FRAME_SIZE */
#define FRAME_SIZE 128

        .section .note.GNU-stack, "", @progbits

        .text
        .globl _start
        .type _start, @function
_start:
#if FLOOR_MODE != 1
        mov     $SYS_CLOCK_GETTIME, %eax
        mov     $CLOCK_REALTIME, %edi
        lea     0(%rsp), %rsi
        syscall
#endif

        mov     $SYS_WRITE, %eax
        mov     $STDOUT, %edi
        lea     banner(%rip), %rsi
        mov     $banner_len, %edx
        syscall

#if FLOOR_MODE != 1
        mov     $SYS_CLOCK_GETTIME, %eax
        mov     $CLOCK_REALTIME, %edi
        lea     16(%rsp), %rsi
        syscall
#endif

#if FLOOR_MODE == 2
        /* rax = (end.tv_sec - start.tv_sec) * 1e9 + (end.tv_nsec - start.tv_nsec) */
        mov     16(%rsp), %rax
        sub     0(%rsp), %rax
        imul    $1000000000, %rax, %rax
        add     24(%rsp), %rax
        sub     8(%rsp), %rax
        jns     1f
        xor     %eax, %eax              /* the clock stepped back: report 0 */
1:
        /* "ns\n" at the very end of the frame, digits right before it. */
        lea     FRAME_SIZE(%rsp), %rdi
        sub     $3, %rdi
        movw    $0x736e, (%rdi)         /* "ns" */
        movb    $0x0a, 2(%rdi)          /* "\n" */
        mov     $10, %ecx
2:
        xor     %edx, %edx
        div     %rcx
        add     $'0', %dl
        dec     %rdi
        mov     %dl, (%rdi)
        test    %rax, %rax
        jnz     2b
        /* Prefix right before the digits. */
        sub     $report_prefix_len, %rdi
        mov     %rdi, %r8               /* start of the text */
        lea     report_prefix(%rip), %rsi
        mov     $report_prefix_len, %ecx
        rep movsb
        lea     FRAME_SIZE(%rsp), %rdx
        sub     %r8, %rdx               /* length */
        mov     %r8, %rsi
        mov     $SYS_WRITE, %eax
        mov     $STDOUT, %edi
        syscall
#else
        mov     $SYS_WRITE, %eax
        mov     $STDOUT, %edi
        lea     fixed_report(%rip), %rsi
        mov     $fixed_report_len, %edx
        syscall
#endif

        mov     $SYS_EXIT_GROUP, %eax
        xor     %edi, %edi
        syscall
        hlt
        .size _start, . - _start

        /* The texts, in .text: see above. */
banner:
        .ascii "GCC: v12.2.0, KAVRO: v0.0.2\n"
        .set banner_len, . - banner
fixed_report:
        .ascii "\nTOTAL EXECUTION TIME: 2.31us\n"
        .set fixed_report_len, . - fixed_report
report_prefix:
        .ascii "\nTOTAL EXECUTION TIME: "
        .set report_prefix_len, . - report_prefix
