@ A Thumb-2 function that gives back a frame too large for one immediate in
@ two instructions, with the call-frame information that GCC 12 writes for
@ it: the CFA moves only after the second (run_sequence.cpp's frame on
@ armhf). Its prologue takes the frame in two, each noted.
        .syntax unified
        .thumb
        .cfi_sections .debug_frame
        .text
        .globl split_epilogue
        .type split_epilogue, %function
        .thumb_func
split_epilogue:
        .cfi_startproc
        push    {r4, lr}
        .cfi_def_cfa_offset 8
        .cfi_offset 4, -8
        .cfi_offset 14, -4
        sub.w   sp, sp, #4288
        .cfi_def_cfa_offset 4296
        sub     sp, #24
        .cfi_def_cfa_offset 4320
        nop
        add.w   sp, sp, #4288
        add     sp, #24
        .cfi_def_cfa_offset 8
        pop     {r4, pc}
        .cfi_endproc
        .size split_epilogue, .-split_epilogue
        .section .note.GNU-stack,"",%progbits
